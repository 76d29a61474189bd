#pragma once
// Where player slots live: one interface, a store in memory (memory_store.hpp) and one in Redis
// (redis/redis_store.hpp).
//
// An operation reads its player's slot (`Read`: the cells and the version they were read at),
// changes the cells of what it read, and commits them (`Commit`) against that version. A commit
// fails when the slot changed (or went away) since the read; the operation then drops what it
// read and starts again from its read. Only login makes slots (`Create`); a read of a missing slot
// creates nothing.
//
// Failures of the store itself (unreachable, timed out, an error reply) throw `StoreError`, and
// leave the slot as it was: a commit is applied whole or not at all.
//
// Thread-safety: every member may be called from any thread, by any number of coroutines at once.
// A player's operations in one process are kept apart by `Locks()`; within one lease, the cells are
// the lease's own.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/coro.hpp"
#include "base/observer.hpp"
#include "log/rate_limit.hpp"
#include "player/keyed_locks.hpp"
#include "player/slot.hpp"

namespace qorm::player {

// The store failed; what() names the cause (never a password).
class StoreError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A round an operation settled: its id ("<slot key>/<order id>", registry.hpp's SlotKey: unique)
// and its record (a serialized history.Round).
struct SettledRound {
    std::string id;
    std::string record;
};

// A slot as one operation read it. Once its commit succeeded a lease is done with: the store may
// keep its cells as the slot's current state (changes made after that would be applied nowhere and
// could mislead the store's next read).
class Lease {
  public:
    virtual ~Lease() = default;
    // The cells, to read and to change; the changes take effect at the commit.
    SlotCells& cells() { return *cells_; }
    int64_t version() const { return version_; }
    // The rounds the operation settled, oldest first: the commit keeps them with the cells, or
    // neither.
    std::vector<SettledRound>& rounds() { return rounds_; }
    // What the commit does to the index of players who owe calls to an operator's wallet (see
    // Store::Owing): nothing (unset), take the player out (0), or put it in, due at that Unix
    // millisecond.
    std::optional<int64_t>& owedDue() { return owedDue_; }

  protected:
    Lease(SlotCells* cells, int64_t version) : cells_(cells), version_(version) {}

  private:
    SlotCells* cells_;
    int64_t version_;
    std::vector<SettledRound> rounds_;
    std::optional<int64_t> owedDue_;
};

class Store {
  public:
    // `clock` paces the store's failure log entries; it must outlive the store.
    explicit Store(const Clock& clock = SystemClock()) : failures_(clock) {}
    virtual ~Store() = default;

    // Serving begins on the contexts of `executors` (the serving threads): a store with
    // connections gives each its own. Before serving.
    virtual void Start(const std::vector<boost::asio::any_io_executor>& /*executors*/) {}
    // Serving has drained: closes the store's connections (later requests fail). Called while the
    // serving contexts still exist, from any thread.
    virtual void Stop() {}
    // Serving has ended: lets go of everything bound to the serving contexts, before they are
    // destroyed.
    virtual void Detach() {}

    // The slot of (gameType, uid), its idle deadline moved forward; null when there is none.
    virtual boost::asio::awaitable<std::unique_ptr<Lease>> Read(std::string gameType, std::string uid) = 0;
    // As Read, for an operation that commits whatever it decides, a refusal too (Commit of an
    // unchanged lease). What it answers may be stale (a store may answer with the slot as this
    // process last committed it, without asking): only a commit that succeeds confirms it, and the
    // operation starts again from this read when it fails.
    virtual boost::asio::awaitable<std::unique_ptr<Lease>> ReadToCommit(std::string gameType,
                                                                        std::string uid) {
        return Read(std::move(gameType), std::move(uid));
    }
    // The login token of (gameType, uid)'s slot, its idle deadline moved forward as by Read;
    // nothing when there is no slot. For a caller that needs no more of the slot (the heartbeat).
    virtual boost::asio::awaitable<std::optional<std::string>> ReadToken(std::string gameType,
                                                                         std::string uid);
    // As ReadToken, for the heartbeat, which answers alike whatever the token: a store may answer
    // from a slot whose deadline this process moved lately, without asking.
    virtual boost::asio::awaitable<std::optional<std::string>> RenewToken(std::string gameType,
                                                                          std::string uid) {
        return ReadToken(std::move(gameType), std::move(uid));
    }
    // Whether `token` may be the login token of (gameType, uid)'s slot: false when the store knows
    // it is not (or there is no slot). A store may answer true from what this process holds, without
    // asking (the operation's own read and commit follow); false is always the store's word, with
    // the slot's idle deadline moved as by ReadToken.
    virtual boost::asio::awaitable<bool> MayHoldToken(std::string gameType, std::string uid,
                                                      std::string token);
    // Applies the changes made to `lease`'s cells if the slot is still at the version read: true.
    // False when it changed or went away meanwhile (nothing applied). For an unverified lease,
    // asks the store even when nothing changed.
    virtual boost::asio::awaitable<bool> Commit(Lease& lease) = 0;
    // Writes a fresh slot with starting values and `token` under (gameType, uid) when there is none:
    // true. False when a slot is there already (a counter set back, as by a failover that lost its
    // last increments): nothing written, the existing player kept whole.
    virtual boost::asio::awaitable<bool> Create(std::string gameType, std::string uid, std::string token) = 0;
    // The next login uid: 100001 for the first login a store ever sees, then one more each time.
    virtual boost::asio::awaitable<int64_t> NextUid() = 0;

    // The records of the slot's last rounds (serialized history.Round), newest first; nothing when
    // there is no slot. A commit keeps its lease's rounds with its cells (Lease::rounds): the last
    // `kept` of a player, for `keepSeconds` after the latest (a store that keeps slots in the
    // process keeps them while the slot lives).
    virtual boost::asio::awaitable<std::optional<std::vector<std::string>>> Rounds(std::string gameType,
                                                                                   std::string uid) = 0;
    struct RoundsKept {
        size_t kept = 100;
        int64_t keepSeconds = int64_t{30} * 24 * 3600;
        // With a round stream: the outbox that keeps the committed rounds until they are
        // published holds at most so many (per outbox); 0: no outbox.
        int64_t outboxMost = 0;
    };
    // Before serving.
    virtual void KeepRounds(RoundsKept policy) { roundsKept_ = policy; }
    const RoundsKept& RoundsPolicy() const { return roundsKept_; }

    // The round stream's outbox: rounds committed with the commit that settled them, until the
    // stream has them. What waits there since at least `olderThan` (at most `most` of them), and
    // how many wait in all.
    struct OutboxPage {
        std::vector<SettledRound> due;
        int64_t depth = 0;
    };
    virtual boost::asio::awaitable<OutboxPage> Unpublished(std::chrono::milliseconds /*olderThan*/,
                                                           size_t /*most*/) {
        co_return OutboxPage{};
    }
    // Takes published rounds (by id) out of the outbox.
    virtual boost::asio::awaitable<void> Published(std::vector<std::string> /*ids*/) { co_return; }
    // Who is told of the rounds of every successful commit (the stream); none when null. Before
    // serving.
    class RoundSink {
      public:
        virtual ~RoundSink() = default;
        virtual void Settled(const std::vector<SettledRound>& rounds) noexcept = 0;
    };
    void SinkRounds(RoundSink* sink) { sink_ = sink; }
    void NoteSettled(const std::vector<SettledRound>& rounds) const noexcept {
        if (sink_ != nullptr && !rounds.empty()) sink_->Settled(rounds);
    }

    // Operators' players. One uid per (operator, the operator's user): the uid bound to it,
    // nothing when none is.
    virtual boost::asio::awaitable<std::optional<std::string>> OperatorUid(std::string ops, std::string user);
    // Binds `uid` to (operator, user) unless a uid is bound already: the uid bound after the call.
    virtual boost::asio::awaitable<std::string> BindOperatorUid(std::string ops, std::string user,
                                                                std::string uid);
    // Players whose slots owe calls to an operator's wallet due by `nowMs` (Unix milliseconds), as
    // their commits left them (Lease::owedDue), at most `most`: any process may deliver them.
    struct Owing {
        std::string gameType;
        std::string uid;
    };
    virtual boost::asio::awaitable<std::vector<Owing>> OwingBy(int64_t /*nowMs*/, size_t /*most*/) {
        co_return std::vector<Owing>{};
    }

    // The per-player locks of this process, and how long an operation waits for one before it
    // gives up (a share of the store's time-out).
    KeyedLocks& Locks() { return locks_; }
    std::chrono::milliseconds LockWait() const { return lockWait_; }
    void SetLockWait(std::chrono::milliseconds wait) { lockWait_ = wait; }

    // Why the store cannot serve now, in one line; nothing when it can. May block for a bounded
    // time (a probe of the store's servers): not for the request path.
    virtual std::optional<std::string> Unready() { return std::nullopt; }
    // The player slots this process holds, for a store that keeps them in the process.
    virtual std::optional<int64_t> Held() const { return std::nullopt; }
    // A shared store's state as this process sees it: commits whose outcome it has not learnt yet,
    // nodes that lack replicas, writes that reached too few replicas.
    struct Shared {
        int64_t unsettled = 0;
        int64_t degradedNodes = 0;
        int64_t shortWrites = 0;
    };
    virtual std::optional<Shared> SharedState() const { return std::nullopt; }

    // Sets the observer told of commits and request times (none when null). Before serving.
    void Observe(Observer* observer) { observer_ = observer; }
    void NoteCommit(CommitResult result) const noexcept {
        if (observer_ != nullptr) observer_->Committed(result);
    }
    void NoteRequest(double seconds) const noexcept {
        if (observer_ != nullptr) observer_->StoreRequest(seconds);
    }
    void NoteUnanswered(UnansweredCommit outcome) const noexcept {
        if (observer_ != nullptr) observer_->CommitUnanswered(outcome);
    }

    // Logs a failure of this store met by `operation` at error level with its cause: at most one
    // entry a second, the next one counting those left out.
    void LogFailure(std::string_view operation, const StoreError& failure);

  private:
    RoundsKept roundsKept_;
    RoundSink* sink_ = nullptr;
    KeyedLocks locks_;
    std::chrono::milliseconds lockWait_{500};
    Observer* observer_ = nullptr;
    log::RateLimit failures_;
};

// The uid before the first one handed out.
inline constexpr int64_t kUidBase = 100000;

}  // namespace qorm::player
