/*
 * Keeps players, their recent rounds, the outbox of rounds to stream and the operators' player
 * bindings in the memory of the process. A lease points at the slot's own cells, so a change made
 * through it is in the slot at once; Commit only brings the records around the cells up to date.
 * One mutex guards the outbox, another the operator maps, and each slot has its own for its
 * rounds. No operation here awaits anything, so none suspends while holding a lock.
 */
#include "player/memory_store.hpp"

#include "log/log.hpp"

namespace qorm::player {
namespace {

// Holds the slot alive while an operation works on it; the cells are the slot's own.
class MemoryLease final : public Lease {
  public:
    // The base is built first, so it takes the cells' address before `slot` is moved from.
    explicit MemoryLease(std::shared_ptr<Slot> slot) : Lease(&slot->cells, 0), slot_(std::move(slot)) {}
    Slot& slot() { return *slot_; }

  private:
    std::shared_ptr<Slot> slot_;
};

}  // namespace

boost::asio::awaitable<std::unique_ptr<Lease>> MemoryStore::Read(std::string gameType, std::string uid) {
    std::shared_ptr<Slot> slot = registry_.GetSlot(gameType, uid);
    if (!slot) co_return nullptr;
    co_return std::make_unique<MemoryLease>(std::move(slot));
}

// The heartbeat's read: no lease, and the slot is not held beyond the look-up.
boost::asio::awaitable<std::optional<std::string>> MemoryStore::ReadToken(std::string gameType,
                                                                          std::string uid) {
    // Gives the token by value, so the caller needs no lease to keep it.
    co_return registry_.TokenOf(gameType, uid);
}

boost::asio::awaitable<bool> MemoryStore::MayHoldToken(std::string gameType, std::string uid,
                                                       std::string token) {
    co_return registry_.HoldsToken(gameType, uid, token);
}

boost::asio::awaitable<bool> MemoryStore::Commit(Lease& base) {
    // The cast is unchecked: the lease must be one that Read of this store made.
    auto& lease = static_cast<MemoryLease&>(base);
    if (!lease.cells().Ops.Get().empty()) lease.slot().kept.store(true, std::memory_order_relaxed);
    // Without a due time the index stays as it was; 0 means nothing is owed any more and drops the
    // player; any other value replaces the time held.
    if (lease.owedDue()) {
        std::lock_guard lock(operatorsMu_);
        std::pair<std::string, std::string> who{lease.cells().GetGameType(), lease.cells().dbo.Uid()};
        if (*lease.owedDue() == 0) {
            owing_.erase(who);
        } else {
            owing_.insert_or_assign(std::move(who), *lease.owedDue());
        }
    }
    // A commit without settled rounds ends here, leaving outbox and history alone.
    if (lease.rounds().empty()) co_return true;
    const int64_t outboxMost = RoundsPolicy().outboxMost;
    if (outboxMost > 0) {
        std::lock_guard lock(outboxMu_);
        for (const SettledRound& round : lease.rounds()) {
            // The limit is checked for each round, so a commit can have its first rounds queued
            // and its last ones not. A round left out still enters the player's history below, and
            // the commit still succeeds.
            if (static_cast<int64_t>(outbox_.size()) < outboxMost) {
                outbox_.emplace(round.id, Waiting{clock_.Tick(), round.record});
            } else {
                QLOG_ERRORF("round {} not streamed: the outbox holds {} rounds already", log::Clip(round.id),
                            outboxMost);
            }
        }
    }
    Slot& slot = lease.slot();
    const size_t kept = RoundsPolicy().kept;
    // The outbox lock was released with its block, so the two are never held together.
    std::lock_guard lock(slot.roundsMu);
    if (!slot.rounds) slot.rounds = std::make_unique<std::deque<std::string>>();
    // The ids stay with the lease: the stream is told of them once the commit is done.
    for (SettledRound& round : lease.rounds()) {
        // With the outbox on, the record is copied so that the lease keeps it for the stream;
        // otherwise it can be moved. New rounds go to the back, so trimming from the front drops
        // the oldest.
        slot.rounds->push_back(outboxMost > 0 ? round.record : std::move(round.record));
    }
    while (slot.rounds->size() > kept) slot.rounds->pop_front();
    co_return true;
}

boost::asio::awaitable<Store::OutboxPage> MemoryStore::Unpublished(std::chrono::milliseconds olderThan,
                                                                   size_t most) {
    OutboxPage page;
    // The latest queueing time that counts as old enough: at tick 10 s with `olderThan` 2 s,
    // rounds queued at 8 s or before are due.
    const Clock::MonoTime due = clock_.Tick() - olderThan;
    std::lock_guard lock(outboxMu_);
    // Counts every waiting round, also those too young or beyond `most`.
    page.depth = static_cast<int64_t>(outbox_.size());
    for (const auto& [id, waiting] : outbox_) {
        if (page.due.size() >= most) break;
        // The round stays in the outbox until Published names it, so a later call can return it
        // again.
        if (waiting.since <= due) page.due.push_back({id, waiting.record});
    }
    co_return page;
}

boost::asio::awaitable<void> MemoryStore::Published(std::vector<std::string> ids) {
    std::lock_guard lock(outboxMu_);
    // An id no longer in the outbox is passed over, so reporting one twice does no harm.
    for (const std::string& id : ids) outbox_.erase(id);
    co_return;
}

boost::asio::awaitable<std::optional<std::vector<std::string>>> MemoryStore::Rounds(std::string gameType,
                                                                                    std::string uid) {
    std::shared_ptr<Slot> slot = registry_.GetSlot(gameType, uid);
    if (!slot) co_return std::nullopt;
    std::vector<std::string> newestFirst;
    std::lock_guard lock(slot->roundsMu);
    // A player who has no rounds yet gets an empty list, unlike an unknown player, who gets
    // nothing.
    if (slot->rounds) newestFirst.assign(slot->rounds->rbegin(), slot->rounds->rend());
    co_return newestFirst;
}

boost::asio::awaitable<bool> MemoryStore::Create(std::string gameType, std::string uid, std::string token) {
    // Uids come from this store's own counter, one login each: the look-up and the put cannot be
    // raced for one key.
    if (registry_.HasSlot(gameType, uid)) co_return false;
    auto slot = std::make_shared<Slot>(gameType, uid);
    // The token is set before the slot is put in the registry, so nobody can find the player
    // without it.
    slot->cells.Token.Set(std::move(token));
    registry_.PutSlot(std::move(slot));
    co_return true;
}

// fetch_add returns the value before the addition, hence the + 1; concurrent logins each get their
// own number.
boost::asio::awaitable<int64_t> MemoryStore::NextUid() { co_return lastUid_.fetch_add(1) + 1; }

boost::asio::awaitable<std::optional<std::string>> MemoryStore::OperatorUid(std::string ops,
                                                                            std::string user) {
    std::lock_guard lock(operatorsMu_);
    // The line break keeps pairs apart that would otherwise join alike, such as "ab" with "c" and
    // "a" with "bc".
    auto it = operatorUids_.find(ops + '\n' + user);
    if (it == operatorUids_.end()) co_return std::nullopt;
    co_return it->second;
}

boost::asio::awaitable<std::string> MemoryStore::BindOperatorUid(std::string ops, std::string user,
                                                                 std::string uid) {
    std::lock_guard lock(operatorsMu_);
    // The first binding wins: a later call for the same user changes nothing and gets the uid
    // already bound, so the caller must go on with the returned one.
    co_return operatorUids_.try_emplace(ops + '\n' + user, std::move(uid)).first->second;
}

boost::asio::awaitable<std::vector<Store::Owing>> MemoryStore::OwingBy(int64_t nowMs, size_t most) {
    std::vector<Owing> due;
    std::lock_guard lock(operatorsMu_);
    for (const auto& [who, at] : owing_) {
        if (due.size() >= most) break;
        // Listing a player does not remove the entry; it stays due until a commit changes its time
        // or clears it.
        if (at <= nowMs) due.push_back({who.first, who.second});
    }
    co_return due;
}

}  // namespace qorm::player
