#include "redis/redis_store.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <charconv>
#include <map>

#include "log/log.hpp"
#include "player/registry.hpp"

namespace qorm::redis {
namespace net = boost::asio;

namespace {

constexpr std::string_view kVersionField = "version";
constexpr std::string_view kTurnField = "turn";

// The key goes first, since RunScript routes the batch by its first argument.
std::vector<std::string> ReadArgs(const std::string& key, std::string idleSeconds, std::string heldVersion) {
    std::vector<std::string> args;
    args.reserve(3);
    args.push_back(key);
    args.push_back(std::move(idleSeconds));
    args.push_back(std::move(heldVersion));
    return args;
}

// Built outside the coroutines: GCC 12 cannot keep an initializer list alive across a co_await.
std::vector<Command> TokenBatch(const std::string& key, const std::string& idleSeconds) {
    std::vector<Command> batch(2);
    batch[0] = {"HMGET", key, std::string(player::kTokenKey), std::string(kVersionField)};
    batch[1] = {"EXPIRE", key, idleSeconds, "GT"};
    return batch;
}

std::vector<Command> PingBatch() { return {{"PING"}}; }

// The text of each cell of a new slot. A new player's hash leaves out the cells whose text is
// empty or 0 there (most of an idle player's), and a read takes a field that is not there for its
// text here; the starting credit and the other set values are always written.
const std::array<std::string, player::kCellCount>& DefaultTexts() {
    static const std::array<std::string, player::kCellCount> texts = [] {
        std::array<std::string, player::kCellCount> out;
        const player::SlotCells fresh{player::Dbo({}, {})};
        size_t i = 0;
        fresh.ForEachCell(
            [&](const player::CellKey&, const auto& cell) { player::AppendCellText(cell, out[i++]); });
        return out;
    }();
    return texts;
}

// Whether a new slot's hash leaves out the cell: its text there is empty or 0.
bool LeftOutWhenNew(size_t cell) {
    const std::string& fresh = DefaultTexts()[cell];
    return fresh.empty() || fresh == "0";
}

// The field/value pairs of a new slot's cells, but those left out; the image's stored texts set to
// the cells' (what Redis holds once the slot is made).
std::vector<std::string> FieldsOf(SlotImage& image) {
    std::vector<std::string> out;
    out.reserve(2 * player::kCellCount);
    size_t i = 0;
    std::vector<std::string> none;
    image.cells.ForEachCell([&](const player::CellKey& key, const auto& cell) {
        std::string text;
        player::AppendCellText(cell, text);
        if (!LeftOutWhenNew(i) || text != DefaultTexts()[i])
            AppendPieces(key.k, text, std::nullopt, out, none);
        image.stored[i++] = std::move(text);
    });
    return out;
}

[[noreturn]] void FailReply(const Address& address, const redisReply& reply) {
    throw player::StoreError("redis " + address.Text() + " answered: " + std::string(Text(reply)));
}

// A slot as one operation read it. Its image goes back to the store's cache once a commit made
// the image what Redis holds (or found nothing to change); otherwise it is dropped with the lease.
// An image from the cache is unconfirmed: Redis has not been asked since this process committed it.
class RedisLease final : public player::Lease {
  public:
    // `image` must not be null: the base class takes the address of its cells before image_ takes
    // it over. Moving the unique_ptr leaves the image where it is, so that address stays valid.
    // The cache must outlive the lease.
    RedisLease(std::string key, std::unique_ptr<SlotImage> image, SlotCache& cache, bool confirmed = true)
        : Lease(&image->cells, image->version),
          key_(std::move(key)),
          image_(std::move(image)),
          cache_(cache),
          confirmed_(confirmed) {}
    ~RedisLease() override {
        if (current_) cache_.Put(key_, std::move(image_));
    }

    const std::string& key() const { return key_; }
    SlotImage& image() { return *image_; }
    bool confirmed() const { return confirmed_; }
    // Whether the last commit made the image what Redis holds (a lease is not changed after its
    // commit succeeded; see player::Lease).
    void Settled(bool current) { current_ = current; }

  private:
    std::string key_;
    std::unique_ptr<SlotImage> image_;
    SlotCache& cache_;
    bool confirmed_;
    // False until a commit succeeds, so a lease that was only read, or whose commit threw, drops
    // its image.
    bool current_ = false;
};

// How often a process renews the life of a player's rounds at most; they live that much longer.
constexpr std::chrono::seconds kRoundsRenewal{3600};

// What an applied commit renewed, sent at `sent`.
void NoteRenewals(SlotImage& image, Clock::MonoTime sent, bool slot, bool rounds) {
    if (slot) image.renewedAt = sent;
    if (rounds) image.roundsRenewedAt = sent;
}

// Refuses a malformed address or an empty list here, so the router always has the first seed that
// its address() returns.
NodeRouter::Options RouterOptions(const RedisStore::Options& o) {
    NodeRouter::Options r;
    for (const std::string& text : o.addrs) {
        auto address = ParseAddress(text);
        if (!address) throw player::StoreError("malformed redis address \"" + text + "\"");
        r.seeds.push_back(*address);
    }
    if (r.seeds.empty()) throw player::StoreError("no redis address configured");
    r.password = o.password;
    r.timeout = o.timeout;
    r.cluster = o.cluster;
    return r;
}

}  // namespace

// The cache is given a quarter of the idle time, and at least 1 ms: 60 s gives 15000 ms, and 0
// gives 1. Bad addresses make RouterOptions throw, so no store comes to exist with them. owner_ is
// a text made afresh for this object; Commit sends it, and Parse compares a slot's turn with it.
RedisStore::RedisStore(Options options, const Clock& clock)
    : Store(clock),
      options_(std::move(options)),
      clock_(clock),
      nodes_(RouterOptions(options_)),
      cache_(std::make_unique<SlotCache>(
          clock_, std::chrono::milliseconds(std::max<int64_t>(1, options_.idleSeconds * 1000 / 4)),
          kCachedSlots)),
      waits_(clock_, options_.minReplicas, options_.timeout),
      owner_(ToText(FreshVersion())),
      roundKeys_(options_.keyPrefix, options_.cluster) {}

RedisStore::~RedisStore() = default;

void RedisStore::Start(const std::vector<net::any_io_executor>& executors) { nodes_.Attach(executors); }

void RedisStore::Stop() { nodes_.Close(); }

void RedisStore::Detach() { nodes_.Detach(); }

std::string RedisStore::SlotKeyName(std::string_view gameType, std::string_view uid) const {
    return KeyNameOf(player::SlotKey(gameType, uid));
}

// Redis Cluster hashes only what stands between the braces, so names that share this part share a
// slot. With the prefix "p", the slot key "a{b" gives "p:{a%7Bb}".
std::string RedisStore::KeyNameOf(std::string_view slotKey) const {
    std::string key = options_.keyPrefix;
    // Enough when nothing is escaped; each escape makes the name two characters longer.
    key.reserve(key.size() + slotKey.size() + 4);
    key.append(":{");
    for (char c : slotKey) {
        switch (c) {
            // The escape sign is itself escaped, so that different slot keys never share a name:
            // "a{" gives "a%7B", while "a%7B" gives "a%257B".
            case '%':
                key.append("%25");
                break;
            case '{':
                key.append("%7B");
                break;
            case '}':
                key.append("%7D");
                break;
            default:
                key.push_back(c);
        }
    }
    key.push_back('}');
    return key;
}

void RedisStore::Fail(const redisReply& reply) const { FailReply(address(), reply); }

void RedisStore::Prepare() {
    Scripts scripts;
    RunAlone([&](net::io_context& ctx) -> net::awaitable<void> {
        // Has to come first: until the map is known, Primaries gives just the seeds.
        co_await nodes_.Learn(ctx.get_executor());
        // Every primary gets the scripts; one that lacks them later runs them by EVAL.
        for (const Address& node : nodes_.Primaries()) {
            auto conn = Connection::Make(ctx.get_executor(), nodes_.OptionsFor(node));
            std::vector<Reply> replies;
            try {
                replies = co_await conn->Execute(Scripts::LoadBatch());
            } catch (...) {
                // Closes the connection before the error leaves; RunAlone then turns it into a
                // StoreError if it isn't one.
                conn->Close();
                throw;
            }
            conn->Close();
            for (const Reply& reply : replies) {
                if (IsError(*reply)) FailReply(node, *reply);
            }
            if (!scripts.Loaded(replies)) FailReply(node, *replies.back());
        }
    });
    // Stored only once every primary has taken the scripts, so a failed Prepare leaves scripts_ as
    // it was.
    scripts_ = std::move(scripts);
}

// Pings each known primary in turn over a new connection and gives the first trouble found, or
// nothing when all answer. It blocks the calling thread until then.
std::optional<std::string> RedisStore::Unready() {
    std::optional<std::string> why;
    try {
        RunAlone([&](net::io_context& ctx) -> net::awaitable<void> {
            for (const Address& node : nodes_.Primaries()) {
                auto conn = Connection::Make(ctx.get_executor(), nodes_.OptionsFor(node));
                try {
                    std::vector<Reply> replies = co_await conn->Execute(PingBatch());
                    if (IsError(*replies.front()))
                        why = "redis " + node.Text() + ": " + std::string(Text(*replies.front()));
                } catch (const Error& e) {
                    const std::string_view what = e.what();
                    // Some messages already name the node; the address is put in front only of
                    // those that don't.
                    why = what.find(node.Text()) != std::string_view::npos
                              ? std::string(what)
                              : "redis " + node.Text() + ": " + e.what();
                }
                conn->Close();
                if (why) co_return;
            }
        });
    } catch (const std::exception& e) {
        why = std::string("redis: ") + e.what();
    }
    return why;
}

net::awaitable<std::vector<Reply>> RedisStore::Send(const std::string& key, const Batch& batch,
                                                    bool idempotent) {
    // Every request's time, failed ones too, for the store's latency metric.
    struct Timed {
        const RedisStore& store;
        Clock::MonoTime start = store.clock_.Tick();
        ~Timed() { store.NoteRequest(std::chrono::duration<double>(store.clock_.Tick() - start).count()); }
    } const timed{*this};
    co_return co_await nodes_.Send(key, batch, idempotent);
}

net::awaitable<std::vector<Reply>> RedisStore::Send(const std::string& key,
                                                    const std::vector<Command>& commands, bool idempotent) {
    const Batch batch(commands);
    co_return co_await Send(key, batch, idempotent);
}

net::awaitable<std::vector<Reply>> RedisStore::RunScript(Script script, std::vector<std::string> keysAndArgs,
                                                         std::optional<Command> after, bool idempotent) {
    const std::string key = keysAndArgs.front();
    Batch batch;
    scripts_.Run(batch, script, keysAndArgs);
    if (after) batch.Add(*after);
    co_return co_await RunScript(script, key, batch, idempotent);
}

net::awaitable<std::vector<Reply>> RedisStore::RunScript(Script script, const std::string& key, Batch& batch,
                                                         bool idempotent) {
    std::vector<Reply> replies = co_await Send(key, batch, idempotent);
    if (IsNoScript(*replies.front()) && Scripts::ToSource(script, batch)) {
        // Redis restarted (or a replica took over) without the scripts: EVAL runs the script and
        // loads it again.
        replies = co_await Send(key, batch, idempotent);
    }
    if (IsError(*replies.front())) Fail(*replies.front());
    co_return replies;
}

std::unique_ptr<SlotImage> RedisStore::Parse(const std::string& key, std::string gameType, std::string uid,
                                             const redisReply& all) const {
    if (all.type != REDIS_REPLY_ARRAY || all.elements % 2 != 0) Fail(all);
    // Fields come back in the order they were written; look further only when one is not there.
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    fields.reserve(all.elements / 2);
    // The second and later pieces of long texts (commit_protocol.hpp), few when any.
    std::vector<std::pair<std::string_view, std::string_view>> pieces;
    auto image = std::make_unique<SlotImage>(std::move(gameType), std::move(uid));
    for (size_t i = 0; i < all.elements; i += 2) {
        const redisReply& name = *all.element[i];
        const redisReply& value = *all.element[i + 1];
        if (name.type != REDIS_REPLY_STRING || value.type != REDIS_REPLY_STRING) Fail(all);
        const std::string_view field = Text(name);
        if (field == kVersionField) {
            image->versionText = std::string(Text(value));
        } else if (field == kTurnField) {
            image->turnHeld = TurnOf(Text(value), owner_);
        } else if (field.find(kPieceMark) != std::string_view::npos) {
            pieces.emplace_back(field, Text(value));
        } else {
            fields.emplace_back(field, Text(value));
        }
    }
    std::from_chars(image->versionText.data(), image->versionText.data() + image->versionText.size(),
                    image->version);
    size_t next = 0;
    size_t index = 0;
    std::string bad;
    image->cells.ForEachCell([&](const player::CellKey& cellKey, auto& cell) {
        std::optional<size_t> at;
        if (next < fields.size() && fields[next].first == cellKey.k) {
            at = next;
        } else {
            for (size_t j = 0; j < fields.size(); ++j) {
                if (fields[j].first == cellKey.k) at = j;
            }
        }
        if (at) {
            next = *at + 1;
            std::string text(fields[*at].second);
            // Its further pieces in order, each under its own name; none may be missing.
            size_t own = 0;
            if (!pieces.empty()) {
                const std::string mark = std::string(cellKey.k) + kPieceMark;
                own = static_cast<size_t>(std::count_if(
                    pieces.begin(), pieces.end(), [&](const auto& p) { return p.first.starts_with(mark); }));
            }
            for (size_t piece = 1; piece <= own; ++piece) {
                const std::string name = PieceName(cellKey.k, piece);
                const auto it = std::find_if(pieces.begin(), pieces.end(),
                                             [&](const auto& p) { return p.first == name; });
                if (it == pieces.end() || text.size() != piece * kPieceBytes) {
                    bad = cellKey.k;
                    break;
                }
                text.append(it->second);
            }
            if (!player::RestoreCell(cell, text)) bad = cellKey.k;
            // A text longer than a piece under the cell's name alone that is not to be kept whole
            // was written whole (before pieces): the next commit writes it again, in pieces.
            const bool rewrite = own == 0 && text.size() > kPieceBytes && !KeptWhole(text.size());
            if (!rewrite) image->stored[index] = std::move(text);
        } else {
            // Left out: the cell holds what a new slot's does, as the image's cells do.
            if (LeftOutWhenNew(index)) image->stored[index] = DefaultTexts()[index];
        }
        ++index;
    });
    if (!bad.empty()) throw player::StoreError("redis slot " + log::Clip(key) + " holds a malformed " + bad);
    return image;
}

net::awaitable<std::unique_ptr<player::Lease>> RedisStore::Read(std::string gameType, std::string uid) {
    std::string key = SlotKeyName(gameType, uid);
    co_await SettleKept(key);
    std::unique_ptr<SlotImage> held = cache_->Take(key);
    std::string heldVersion;
    if (held) heldVersion = held->versionText;
    const Clock::MonoTime asked = clock_.Tick();
    std::vector<Reply> replies = co_await RunScript(
        Script::kRead, ReadArgs(key, ToText(LifeSeconds()), std::move(heldVersion)), std::nullopt, true);
    const redisReply& answer = *replies[0];
    if (answer.type == REDIS_REPLY_NIL) co_return nullptr;
    if (answer.type == REDIS_REPLY_INTEGER && answer.integer == 1 && held) {
        held->renewedAt = asked;
        co_return std::make_unique<RedisLease>(std::move(key), std::move(held), *cache_);
    }
    std::unique_ptr<SlotImage> image = Parse(key, std::move(gameType), std::move(uid), answer);
    image->renewedAt = asked;
    co_return std::make_unique<RedisLease>(std::move(key), std::move(image), *cache_);
}

net::awaitable<std::unique_ptr<player::Lease>> RedisStore::ReadToCommit(std::string gameType,
                                                                        std::string uid) {
    std::string key = SlotKeyName(gameType, uid);
    co_await SettleKept(key);
    // A cached image is handed out without asking Redis. Should another process have written the
    // slot since, the commit is answered as changed and Commit returns false.
    if (std::unique_ptr<SlotImage> held = cache_->Take(key)) {
        co_return std::make_unique<RedisLease>(std::move(key), std::move(held), *cache_, false);
    }
    co_return co_await Read(std::move(gameType), std::move(uid));
}

net::awaitable<std::optional<std::string>> RedisStore::ReadToken(std::string gameType, std::string uid) {
    std::string key = SlotKeyName(gameType, uid);
    co_await SettleKept(key);
    const std::vector<Command> batch = TokenBatch(key, ToText(LifeSeconds()));
    std::vector<Reply> replies = co_await Send(key, batch, true);
    const redisReply& both = *replies[0];
    if (both.type != REDIS_REPLY_ARRAY || both.elements != 2) Fail(both);
    if (both.element[1]->type == REDIS_REPLY_NIL) co_return std::nullopt;
    if (both.element[0]->type == REDIS_REPLY_NIL) co_return std::string();
    co_return std::string(Text(*both.element[0]));
}

net::awaitable<std::optional<std::string>> RedisStore::RenewToken(std::string gameType, std::string uid) {
    const std::string key = SlotKeyName(gameType, uid);
    co_await SettleKept(key);
    // Its deadline is still more than the idle time away: the heartbeat need not move it.
    const Clock::MonoTime asked = clock_.Tick();
    if (std::optional<std::string> token = cache_->TokenRenewedSince(key, asked - RenewalSlack()))
        co_return token;
    std::optional<std::string> token = co_await ReadToken(std::move(gameType), std::move(uid));
    if (token) cache_->Renewed(key, asked);
    co_return token;
}

net::awaitable<bool> RedisStore::MayHoldToken(std::string gameType, std::string uid, std::string token) {
    // A yes from the cache is taken as the answer without a request; a no proves nothing, and the
    // base class goes on to find out.
    if (cache_->HoldsToken(SlotKeyName(gameType, uid), token)) co_return true;
    co_return co_await Store::MayHoldToken(std::move(gameType), std::move(uid), std::move(token));
}

net::awaitable<bool> RedisStore::Commit(player::Lease& base) {
    auto& lease = static_cast<RedisLease&>(base);
    lease.Settled(false);
    SlotImage& image = lease.image();
    Changes changes = Diff(image);
    // Nothing changed on a slot just read: confirmed, unless the turn held on it is to be handed back.
    if (changes.empty() && lease.confirmed() && !image.turnHeld && !lease.owedDue()) {
        lease.Settled(true);
        co_return true;
    }
    const int64_t next = FreshVersion();
    const Outbox& outbox = roundKeys_.OutboxOf(lease.key());
    // An operator's player keeps what it owes and what it bought for as long as its rounds. A
    // demo player's deadline that this process moved within the slack is still more than the idle
    // time away, and the rounds' within the hour more than their keeping time: both left as they
    // are (negative), which spares Redis two commands on most commits.
    const Clock::MonoTime sent = clock_.Tick();
    const bool demo = lease.cells().Ops.Get().empty();
    const bool renewSlot = !demo || sent - image.renewedAt >= RenewalSlack();
    const int64_t life = demo ? LifeSeconds() : std::max(LifeSeconds(), RoundsPolicy().keepSeconds);
    const bool renewRounds = !image.roundsRenewedAt || sent - *image.roundsRenewedAt >= kRoundsRenewal;
    const int64_t roundsLife = RoundsPolicy().keepSeconds + kRoundsRenewal.count();
    // The script's arguments are written as they are worked out (scripts.hpp), into a buffer made
    // once at about their size.
    Batch batch;
    size_t bytes = 1024;
    for (const player::SettledRound& round : lease.rounds())
        bytes += round.id.size() + round.record.size() + 32;
    for (const std::string& text : changes.texts) bytes += text.size() + 32 * PieceCount(text.size());
    batch.Reserve(bytes);
    scripts_.Begin(batch, Script::kCommit, 5);
    batch.Arg(lease.key());
    batch.Arg(RoundKeys::RoundsOf(lease.key()));
    batch.Arg(outbox.times);
    batch.Arg(outbox.rounds);
    batch.Arg(outbox.owed);
    batch.Arg(image.versionText);
    batch.Arg(renewSlot ? life : -life);
    // Half the time-out, so that a commit Redis runs in time is answered in time; the rest is for
    // the reply's way back. The connection writes it in Redis's clock (connection.hpp).
    batch.DeadlineArg(options_.timeout / 2);
    batch.Arg(next);
    batch.Arg(owner_);
    batch.Arg(TurnMilliseconds(options_.timeout));
    batch.Arg(static_cast<int64_t>(RoundsPolicy().kept));
    batch.Arg(renewRounds ? roundsLife : -roundsLife);
    batch.Arg(RoundsPolicy().outboxMost);
    batch.Arg(static_cast<int64_t>(lease.rounds().size()));
    if (lease.owedDue()) {
        batch.Arg(*lease.owedDue());
        batch.Arg(RoundKeys::OwedMember(lease.cells().GetGameType(), lease.cells().dbo.Uid()));
    } else {
        batch.Arg(std::string_view());
        batch.Arg(std::string_view());
    }
    batch.Arg(Fingerprint(next));
    for (const player::SettledRound& round : lease.rounds()) {
        batch.Arg(round.id);
        batch.Arg(round.record);
    }
    std::vector<std::string> gone;
    AppendChanges(image, changes, batch, gone);
    for (const std::string& field : gone) batch.Arg(field);
    batch.Arg(static_cast<int64_t>(gone.size()));
    batch.End();
    // What Redis now holds, once the commit is known to have applied.
    const auto applied = [&] {
        image.turnHeld = false;
        Apply(image, std::move(changes), next);
        NoteRenewals(image, sent, renewSlot, renewRounds && !lease.rounds().empty());
        lease.Settled(true);
    };
    // Only a write waits for replicas: confirming a version writes nothing.
    ReplicaWaits::After after;
    const std::pair<std::string, std::optional<int64_t>> node = nodes_.NodeFor(lease.key());
    if (!changes.empty()) after = waits_.Next(node.first, node.second);
    if (after.command) batch.Add(*after.command);
    std::vector<Reply> replies;
    std::optional<std::string> unanswered;
    bool shortWait = false;
    try {
        replies = co_await RunScript(Script::kCommit, lease.key(), batch, false);
        if (after.kind != ReplicaWaits::After::kNone) {
            shortWait = waits_.Check(node.first, after.kind, *replies.back());
        }
    } catch (const Unanswered& e) {
        unanswered = e.what();
    }
    if (waits_.TakeMapStale()) co_await nodes_.Refresh();
    if (!unanswered && shortWait && CommitAnswerOf(*replies.front()) == CommitAnswer::kApplied &&
        !co_await LoneAfterShortWait(lease.key(), node.first)) {
        // On the primary, not on the replica it still lists: a failover now would drop it (a
        // replica cut off from its primary is promoted without what it missed). Not answered as
        // applied until it is known to stay: settled on the player's next request.
        const SentCommit commit{image.versionText, next};
        KeepUnsettled(lease.key(), commit,
                      "a write of " + log::Clip(lease.key()) + " to " + log::Clip(node.first) +
                          " was not confirmed by its replicas");
    }
    if (unanswered) {
        // Throws unless it applied. (Named: GCC 12 destroys a temporary in a co_await twice.)
        const SentCommit commit{image.versionText, next};
        co_await Settle(lease.key(), commit, *unanswered);
        applied();
        co_return true;
    }
    const std::optional<CommitAnswer> answer = CommitAnswerOf(*replies.front());
    if (!answer) Fail(*replies.front());
    switch (*answer) {
        case CommitAnswer::kLate:
            throw player::StoreError("redis ran the commit of " + log::Clip(lease.key()) +
                                     " too late: not applied");
        case CommitAnswer::kRefused:
        case CommitAnswer::kChanged:
            co_return false;
        case CommitAnswer::kApplied:
            break;
    }
    applied();
    co_return true;
}

namespace {

Batch RoleBatch() {
    Batch batch;
    batch.Add({"ROLE"});
    return batch;
}

}  // namespace

net::awaitable<bool> RedisStore::LoneAfterShortWait(const std::string& key, const std::string& node) {
    std::vector<Reply> replies;
    try {
        replies = co_await nodes_.SendAlone(key, RoleBatch(),
                                            std::max(std::chrono::milliseconds(1), options_.timeout / 4));
    } catch (const player::StoreError&) {
        co_return false;
    }
    const redisReply& role = *replies.front();
    // ROLE of a primary: "master", its offset, then one entry per connected replica.
    if (role.type != REDIS_REPLY_ARRAY || role.elements < 3 || Text(*role.element[0]) != "master" ||
        role.element[2]->type != REDIS_REPLY_ARRAY) {
        co_return false;
    }
    const auto replicas = static_cast<int64_t>(role.element[2]->elements);
    if (replicas >= waits_.MinReplicas()) co_return false;
    waits_.Lone(
        node, "a write of " + log::Clip(key) + " reached too few, and it lists " + std::to_string(replicas));
    co_return true;
}

void RedisStore::KeepUnsettled(const std::string& key, const SentCommit& commit, const std::string& why,
                               const std::string& more) {
    {
        std::lock_guard lock(unsettledMu_);
        if (unsettled_.insert_or_assign(key, commit).second) unsettledCount_.fetch_add(1);
    }
    NoteUnanswered(UnansweredCommit::kUnsettled);
    QLOG_WARNF(
        "redis commit of {} unsettled ({}{}): answered as failed, settled on the player's next request",
        log::Clip(key), why, more);
    throw player::StoreError(why);
}

net::awaitable<std::optional<bool>> RedisStore::Resolve(const std::string& key, const SentCommit& commit,
                                                        bool* inDoubt) {
    std::vector<std::string> args{key, commit.read, ToText(commit.wrote), ToText(FreshVersion()), owner_};
    Batch batch;
    scripts_.Run(batch, Script::kResolve, args);
    // The script writes whatever it finds (the fence, or the version found applied), so the wait for
    // replicas that follows covers the commit too: a commit answered as applied has reached its
    // replicas like any other, and a fence cannot be lost to a failover.
    const std::pair<std::string, std::optional<int64_t>> node = nodes_.NodeFor(key);
    ReplicaWaits::After after = waits_.Next(node.first, node.second);
    if (after.command) batch.Add(*after.command);
    const auto within = std::max(std::chrono::milliseconds(1), options_.timeout / 2);
    std::vector<Reply> replies = co_await nodes_.SendAlone(key, batch, within);
    if (IsNoScript(*replies.front()) && Scripts::ToSource(Script::kResolve, batch)) {
        replies = co_await nodes_.SendAlone(key, batch, within);
    }
    const redisReply& answer = *replies.front();
    if (answer.type != REDIS_REPLY_INTEGER) Fail(answer);
    bool shortWait = false;
    if (after.kind != ReplicaWaits::After::kNone && replies.size() == batch.size()) {
        shortWait = waits_.Check(node.first, after.kind, *replies.back());
    }
    if (waits_.TakeMapStale()) co_await nodes_.Refresh();
    if (answer.integer == -2) co_return std::nullopt;
    if (answer.integer == 1 && shortWait && inDoubt != nullptr &&
        !co_await LoneAfterShortWait(key, node.first)) {
        *inDoubt = true;
        co_return std::nullopt;
    }
    co_return answer.integer == 1;
}

net::awaitable<bool> RedisStore::Settle(const std::string& key, const SentCommit& commit,
                                        const std::string& why) {
    std::optional<bool> applied;
    std::optional<std::string> unreachable;
    bool inDoubt = false;
    try {
        applied = co_await Resolve(key, commit, &inDoubt);
    } catch (const player::StoreError& e) {
        unreachable = e.what();
    }
    if (inDoubt) KeepUnsettled(key, commit, why, "; found applied, and not confirmed by the replicas");
    if (unreachable) KeepUnsettled(key, commit, why, "; asking whether it applied: " + *unreachable);
    if (!applied) {
        // More writes than Redis keeps a record of came after it: only the balance can tell now.
        NoteUnanswered(UnansweredCommit::kUnsettled);
        QLOG_ERRORF(
            "redis commit of {} unanswered ({}) and followed by too many writes to tell whether it "
            "applied: answered as failed",
            log::Clip(key), why);
        throw player::StoreError(why);
    }
    NoteUnanswered(*applied ? UnansweredCommit::kApplied : UnansweredCommit::kNotApplied);
    QLOG_INFOF("redis commit of {} unanswered ({}): {}", log::Clip(key), why,
               *applied ? "it applied" : "it did not apply, and never will");
    if (!*applied) throw player::StoreError(why);
    co_return true;
}

net::awaitable<void> RedisStore::SettleKept(const std::string& key) {
    if (unsettledCount_.load(std::memory_order_relaxed) == 0) co_return;
    std::optional<SentCommit> commit;
    {
        std::lock_guard lock(unsettledMu_);
        if (auto it = unsettled_.find(key); it != unsettled_.end()) commit = it->second;
    }
    if (!commit) co_return;
    bool inDoubt = false;
    const std::optional<bool> applied = co_await Resolve(key, *commit, &inDoubt);
    // Still only on the primary: nothing is built on it until it is known to stay.
    if (inDoubt)
        throw player::StoreError("an earlier write of " + log::Clip(key) + " is not on its replicas yet");
    {
        std::lock_guard lock(unsettledMu_);
        if (auto it = unsettled_.find(key); it != unsettled_.end() && it->second.wrote == commit->wrote) {
            unsettled_.erase(it);
            unsettledCount_.fetch_sub(1);
        }
    }
    if (!applied) {
        NoteUnanswered(UnansweredCommit::kSettledNotApplied);
        QLOG_ERRORF(
            "redis commit of {} unsettled, and followed by too many writes to tell whether it applied",
            log::Clip(key));
        co_return;
    }
    NoteUnanswered(*applied ? UnansweredCommit::kSettledApplied : UnansweredCommit::kSettledNotApplied);
    QLOG_WARNF("redis commit of {} settled: {}", log::Clip(key), *applied ? "applied" : "not applied");
}

std::optional<player::Store::Shared> RedisStore::SharedState() const {
    return Shared{unsettledCount_.load(std::memory_order_relaxed), waits_.Degraded(), waits_.Short()};
}

net::awaitable<std::optional<std::vector<std::string>>> RedisStore::Rounds(std::string gameType,
                                                                           std::string uid) {
    const std::string key = SlotKeyName(gameType, uid);
    std::vector<Command> batch(2);
    batch[0] = {"EXISTS", key};
    // Oldest first, and a few more than are kept (it is trimmed now and then): the last `kept`.
    batch[1] = {"LRANGE", RoundKeys::RoundsOf(key), "-" + ToText(static_cast<int64_t>(RoundsPolicy().kept)),
                "-1"};
    std::vector<Reply> replies = co_await Send(key, batch, true);
    const redisReply& exists = *replies[0];
    const redisReply& list = *replies[1];
    if (exists.type != REDIS_REPLY_INTEGER) Fail(exists);
    if (list.type != REDIS_REPLY_ARRAY) Fail(list);
    // A player whose slot went idle and expired still has its rounds for their own time to live.
    if (exists.integer == 0 && list.elements == 0) co_return std::nullopt;
    std::vector<std::string> rounds;
    rounds.reserve(list.elements);
    for (size_t i = list.elements; i > 0; --i) rounds.emplace_back(Text(*list.element[i - 1]));
    co_return rounds;
}

std::map<std::string, std::vector<const Outbox*>> RedisStore::OutboxesByNode() const {
    // An outbox's keys share its hash tag, so one serves for the node of all three.
    std::map<std::string, std::vector<const Outbox*>> byNode;
    for (const Outbox& outbox : roundKeys_.Outboxes())
        byNode[nodes_.NodeFor(outbox.times).first].push_back(&outbox);
    return byNode;
}

net::awaitable<player::Store::OutboxPage> RedisStore::Unpublished(std::chrono::milliseconds olderThan,
                                                                  size_t most) {
    OutboxPage page;
    // One batch a node, Redis's own clock first.
    for (const auto& [node, outboxes] : OutboxesByNode()) {
        std::vector<Command> batch;
        batch.reserve(1 + 2 * outboxes.size());
        batch.push_back({"TIME"});
        for (const Outbox* outbox : outboxes) {
            batch.push_back({"ZCARD", outbox->times});
            batch.push_back(
                {"ZRANGE", outbox->times, "0", ToText(static_cast<int64_t>(most) - 1), "WITHSCORES"});
        }
        std::vector<Reply> replies;
        try {
            replies = co_await Send(outboxes.front()->times, batch, true);
        } catch (const player::StoreError& e) {
            LogFailure("the round stream's outbox", e);
            continue;
        }
        const redisReply& time = *replies[0];
        if (time.type != REDIS_REPLY_ARRAY || time.elements != 2) continue;
        int64_t seconds = 0;
        const std::string_view secondsText = Text(*time.element[0]);
        std::from_chars(secondsText.data(), secondsText.data() + secondsText.size(), seconds);
        const int64_t dueBy = seconds * 1000 - olderThan.count();
        for (size_t i = 0; i < outboxes.size(); ++i) {
            const redisReply& count = *replies[1 + 2 * i];
            const redisReply& oldest = *replies[2 + 2 * i];
            if (count.type == REDIS_REPLY_INTEGER) page.depth += count.integer;
            if (oldest.type != REDIS_REPLY_ARRAY || oldest.elements == 0) continue;
            std::vector<std::string> ids;
            for (size_t j = 0; j + 1 < oldest.elements && page.due.size() + ids.size() < most; j += 2) {
                int64_t added = 0;
                const std::string_view score = Text(*oldest.element[j + 1]);
                std::from_chars(score.data(), score.data() + score.size(), added);
                if (added <= dueBy) ids.emplace_back(Text(*oldest.element[j]));
            }
            if (ids.empty()) continue;
            Command get{"HMGET", outboxes[i]->rounds};
            get.insert(get.end(), ids.begin(), ids.end());
            std::vector<Command> fetch{std::move(get)};
            std::vector<Reply> records;
            try {
                records = co_await Send(outboxes[i]->rounds, fetch, true);
            } catch (const player::StoreError& e) {
                LogFailure("the round stream's outbox", e);
                continue;
            }
            const redisReply& values = *records[0];
            if (values.type != REDIS_REPLY_ARRAY || values.elements != ids.size()) continue;
            for (size_t j = 0; j < ids.size(); ++j) {
                if (values.element[j]->type != REDIS_REPLY_STRING) continue;
                page.due.push_back({std::move(ids[j]), std::string(Text(*values.element[j]))});
            }
        }
    }
    co_return page;
}

net::awaitable<void> RedisStore::Published(std::vector<std::string> ids) {
    std::map<const Outbox*, std::vector<std::string>> byOutbox;
    for (std::string& id : ids) {
        const size_t slash = id.rfind('/');
        if (slash == std::string::npos) continue;
        byOutbox[&roundKeys_.OutboxOf(KeyNameOf(std::string_view(id).substr(0, slash)))].push_back(
            std::move(id));
    }
    for (auto& [outbox, taken] : byOutbox) {
        std::vector<Command> batch(2);
        batch[0] = {"ZREM", outbox->times};
        batch[0].insert(batch[0].end(), taken.begin(), taken.end());
        batch[1] = {"HDEL", outbox->rounds};
        batch[1].insert(batch[1].end(), taken.begin(), taken.end());
        try {
            co_await Send(outbox->times, batch, true);
        } catch (const player::StoreError& e) {
            // Published again later: consumers take a round once by its order id.
            LogFailure("the round stream's outbox", e);
        }
    }
}

net::awaitable<bool> RedisStore::Create(std::string gameType, std::string uid, std::string token) {
    auto image = std::make_unique<SlotImage>(gameType, uid);
    image->cells.Token.Set(std::move(token));
    image->version = FreshVersion();
    image->versionText = ToText(image->version);
    std::vector<std::string> args{SlotKeyName(gameType, uid), ToText(LifeSeconds()), image->versionText};
    std::vector<std::string> fields = FieldsOf(*image);
    args.insert(args.end(), std::make_move_iterator(fields.begin()), std::make_move_iterator(fields.end()));
    const std::string key = args.front();
    const std::pair<std::string, std::optional<int64_t>> node = nodes_.NodeFor(key);
    ReplicaWaits::After after = waits_.Next(node.first, node.second);
    image->renewedAt = clock_.Tick();
    std::vector<Reply> replies =
        co_await RunScript(Script::kCreate, std::move(args), std::move(after.command));
    const redisReply& made = *replies.front();
    if (made.type != REDIS_REPLY_INTEGER) Fail(made);
    if (after.kind != ReplicaWaits::After::kNone) waits_.Check(node.first, after.kind, *replies.back());
    // Kept as a commit's image is: the player's first request starts from it.
    if (made.integer == 1) cache_->Put(key, std::move(image));
    co_return made.integer == 1;
}

net::awaitable<int64_t> RedisStore::NextUid() {
    std::vector<std::string> args(2);
    args[0] = UidKeyName();
    args[1] = ToText(player::kUidBase);
    const std::pair<std::string, std::optional<int64_t>> node = nodes_.NodeFor(args[0]);
    ReplicaWaits::After after = waits_.Next(node.first, node.second);
    std::vector<Reply> replies = co_await RunScript(Script::kUid, args, std::move(after.command));
    if (replies.front()->type != REDIS_REPLY_INTEGER) Fail(*replies.front());
    if (after.kind != ReplicaWaits::After::kNone) waits_.Check(node.first, after.kind, *replies.back());
    co_return replies.front()->integer;
}

namespace {

std::vector<Command> GetBatch(const std::string& key) { return {{"GET", key}}; }

}  // namespace

net::awaitable<std::optional<std::string>> RedisStore::OperatorUid(std::string ops, std::string user) {
    const std::string key = OperatorKeyName(ops, user);
    std::vector<Reply> replies = co_await Send(key, GetBatch(key), true);
    const redisReply& r = *replies.front();
    if (r.type == REDIS_REPLY_NIL) co_return std::nullopt;
    if (r.type != REDIS_REPLY_STRING) Fail(r);
    co_return std::string(Text(r));
}

net::awaitable<std::string> RedisStore::BindOperatorUid(std::string ops, std::string user, std::string uid) {
    const std::string key = OperatorKeyName(ops, user);
    const std::pair<std::string, std::optional<int64_t>> node = nodes_.NodeFor(key);
    ReplicaWaits::After after = waits_.Next(node.first, node.second);
    std::vector<Command> batch;
    batch.push_back({"SET", key, uid, "NX", "GET"});
    if (after.command) batch.push_back(std::move(*after.command));
    // Safe to send again: a second SET NX finds the first and answers its uid.
    std::vector<Reply> replies = co_await Send(key, batch, true);
    const redisReply& r = *replies.front();
    if (after.kind != ReplicaWaits::After::kNone && replies.size() == batch.size()) {
        waits_.Check(node.first, after.kind, *replies.back());
    }
    if (r.type == REDIS_REPLY_NIL) co_return uid;
    if (r.type != REDIS_REPLY_STRING) Fail(r);
    co_return std::string(Text(r));
}

net::awaitable<std::vector<player::Store::Owing>> RedisStore::OwingBy(int64_t nowMs, size_t most) {
    std::vector<Owing> due;
    const std::string dueBy = ToText(nowMs);
    const std::string limit = ToText(static_cast<int64_t>(most));
    // One batch a node.
    for (const auto& [node, outboxes] : OutboxesByNode()) {
        if (due.size() >= most) break;
        std::vector<Command> batch;
        batch.reserve(outboxes.size());
        for (const Outbox* outbox : outboxes) {
            batch.push_back({"ZRANGEBYSCORE", outbox->owed, "-inf", dueBy, "LIMIT", "0", limit});
        }
        std::vector<Reply> replies;
        try {
            replies = co_await Send(outboxes.front()->owed, batch, true);
        } catch (const player::StoreError& e) {
            LogFailure("the players owing their operators", e);
            continue;
        }
        for (const Reply& reply : replies) {
            if (reply->type != REDIS_REPLY_ARRAY) continue;
            for (size_t j = 0; j < reply->elements && due.size() < most; ++j) {
                if (auto who = RoundKeys::OwedPlayer(Text(*reply->element[j]))) {
                    due.push_back({std::move(who->first), std::move(who->second)});
                }
            }
        }
    }
    co_return due;
}

}  // namespace qorm::redis
