#include "redis/redis_store.hpp"

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <functional>
#include <optional>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "base/coro.hpp"
#include "log/log.hpp"
#include "player/registry.hpp"
#include "redis/cluster.hpp"

namespace qorm::redis {
namespace net = boost::asio;

namespace {

constexpr std::string_view kVersionField = "version";
// (Named: GCC 12 miscompiles some string literals inside coroutines.)
constexpr std::string_view kEvalSha = "EVALSHA";
constexpr std::string_view kEval = "EVAL";
constexpr std::string_view kOneKey = "1";
constexpr std::string_view kNoScript = "NOSCRIPT";

}  // namespace

namespace {

// Every write gives the slot a version of its own, drawn at random by the writer (63 bits), not
// the next number: a process that kept a slot at some version can then never meet that version on a
// state it did not see, whether a login replaced the slot, the slot expired and was made again, or a
// failover lost the write that made it (a counter would hand the same number to the next write).

// Two processes playing one player at once take turns: the one whose commit found the slot changed
// claims the next turn (the slot's field "turn": the process and until when, in Redis's Unix
// milliseconds), and until it commits, the other's commits are answered as if the slot had
// changed. Without turns a process that commits straight from the slot it kept could win every
// time, and the other, which has to read first, would run out of attempts. A turn that would last
// longer from now than a turn lasts (the clock of a replica that took over runs behind) has lapsed.
// (A field, not a key of its own: a script of two keys is refused while its slot moves between
// cluster nodes.)

// KEYS[1] slot; ARGV[1] version read, ARGV[2] idle seconds, ARGV[3] the sender's deadline (Unix
// milliseconds), ARGV[4] the new version, ARGV[5] the sending process, ARGV[6] how long a claimed
// turn lasts (milliseconds), then field, value pairs (none: only confirms the version). 1: applied
// (and the turn, if the sender held it, over); 0: the slot went away, or it is another process's
// turn; 2: the slot changed, and the next turn is the sender's; -1: it ran after the deadline, when
// the sender had already answered that the operation failed (Redis was held up and ran it late):
// not applied, so that a failure answer never hides a spin played.
constexpr std::string_view kCommitSource = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
if now > tonumber(ARGV[3]) then return -1 end
local s = redis.call('HMGET', KEYS[1], 'version', 'turn')
local v = s[1]
if not v then return 0 end
local held = false
if s[2] then
  local owner, untilMs = string.match(s[2], '^(%d+):(%d+)$')
  if owner and now < tonumber(untilMs) and tonumber(untilMs) - now <= tonumber(ARGV[6]) then
    if owner ~= ARGV[5] then return 0 end
    held = true
  end
end
if v ~= ARGV[1] then
  if not held then redis.call('HSET', KEYS[1], 'turn', ARGV[5] .. ':' .. (now + tonumber(ARGV[6]))) end
  return 2
end
if s[2] then redis.call('HDEL', KEYS[1], 'turn') end
if #ARGV > 6 then redis.call('HSET', KEYS[1], 'version', ARGV[4], unpack(ARGV, 7)) end
redis.call('EXPIRE', KEYS[1], ARGV[2])
return 1
)lua";

// KEYS[1] slot; ARGV[1] idle seconds, ARGV[2] the new version, then field, value pairs.
constexpr std::string_view kCreateSource = R"lua(
redis.call('DEL', KEYS[1])
redis.call('HSET', KEYS[1], 'version', ARGV[2], unpack(ARGV, 3))
redis.call('EXPIRE', KEYS[1], ARGV[1])
return 1
)lua";

// KEYS[1] slot; ARGV[1] idle seconds, ARGV[2] the version the reader holds the slot at ("" for
// none). The slot's idle deadline moved, and: 1 when it is still at ARGV[2]; else the whole slot as
// one MessagePack array of its field and value texts (one reply, where HGETALL answers two a
// field); nil when there is no slot.
constexpr std::string_view kReadSource = R"lua(
local v = redis.call('HGET', KEYS[1], 'version')
if not v then return false end
redis.call('EXPIRE', KEYS[1], ARGV[1])
if v == ARGV[2] then return 1 end
return cmsgpack.pack(redis.call('HGETALL', KEYS[1]))
)lua";

// KEYS[1] uid counter; ARGV[1] the uid before the first.
constexpr std::string_view kUidSource = R"lua(
redis.call('SET', KEYS[1], ARGV[1], 'NX')
return redis.call('INCR', KEYS[1])
)lua";

}  // namespace

namespace {

// The scripts, in the order Prepare loads them.
enum ScriptIndex : size_t { kCommit, kCreate, kUid, kRead, kScriptCount };
constexpr std::string_view kSources[kScriptCount] = {kCommitSource, kCreateSource, kUidSource, kReadSource};

// Built outside the coroutines: GCC 12 cannot keep an initializer list alive across a co_await.
std::vector<Command> Batch(Command command, std::optional<Command> after = std::nullopt) {
    std::vector<Command> batch;
    batch.push_back(std::move(command));
    if (after) batch.push_back(std::move(*after));
    return batch;
}

std::vector<Command> ClusterSlotsBatch() {
    std::vector<Command> batch(1);
    batch[0] = {"CLUSTER", "SLOTS"};
    return batch;
}

// ASKING holds for the one command after it: one before each.
std::vector<Command> Asking(const std::vector<Command>& batch) {
    std::vector<Command> asked;
    for (const Command& c : batch) {
        asked.push_back(Command{"ASKING"});
        asked.push_back(c);
    }
    return asked;
}

// The replies of an Asking batch without the ASKING ones.
std::vector<Reply> Unasked(std::vector<Reply> replies) {
    std::vector<Reply> kept;
    for (size_t i = 1; i < replies.size(); i += 2) kept.push_back(std::move(replies[i]));
    return kept;
}

net::awaitable<void> Sleep(std::chrono::milliseconds pause) {
    net::steady_timer timer(co_await net::this_coro::executor, pause);
    co_await timer.async_wait(net::use_awaitable);
}

constexpr auto kRefreshGap = std::chrono::milliseconds(50);  // between two fetches of the cluster map
constexpr auto kNoWaitSpell = std::chrono::seconds(1);       // writes without WAIT after one fell short

std::vector<std::string> ReadArgs(const std::string& key, std::string idleSeconds, std::string heldVersion) {
    std::vector<std::string> args;
    args.reserve(3);
    args.push_back(key);
    args.push_back(std::move(idleSeconds));
    args.push_back(std::move(heldVersion));
    return args;
}

// The texts of the MessagePack array the read script answers (views into `in`); false when `in`
// is not such an array, whole.
bool UnpackTexts(std::string_view in, std::vector<std::string_view>& out) {
    size_t at = 0;
    const auto number = [&](size_t bytes, uint64_t& v) {
        if (in.size() - at < bytes) return false;
        v = 0;
        for (size_t i = 0; i < bytes; ++i) v = v << 8 | static_cast<uint8_t>(in[at++]);
        return true;
    };
    uint64_t count = 0;
    if (at == in.size()) return false;
    const auto head = static_cast<uint8_t>(in[at++]);
    if ((head & 0xf0) == 0x90) {
        count = head & 0x0f;
    } else if (head == 0xdc || head == 0xdd) {
        if (!number(head == 0xdc ? 2 : 4, count)) return false;
    } else {
        return false;
    }
    out.clear();
    out.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        if (at == in.size()) return false;
        const auto tag = static_cast<uint8_t>(in[at++]);
        uint64_t size = 0;
        if ((tag & 0xe0) == 0xa0) {
            size = tag & 0x1f;
        } else if (tag == 0xd9 || tag == 0xc4) {
            if (!number(1, size)) return false;
        } else if (tag == 0xda || tag == 0xc5) {
            if (!number(2, size)) return false;
        } else if (tag == 0xdb || tag == 0xc6) {
            if (!number(4, size)) return false;
        } else {
            return false;
        }
        if (in.size() - at < size) return false;
        out.push_back(in.substr(at, size));
        at += size;
    }
    return at == in.size();
}

std::vector<Command> TokenBatch(const std::string& key, const std::string& idleSeconds) {
    std::vector<Command> batch(2);
    batch[0] = {"HMGET", key, std::string(player::kTokenKey), std::string(kVersionField)};
    batch[1] = {"EXPIRE", key, idleSeconds};
    return batch;
}

std::vector<Command> PingBatch() { return {{"PING"}}; }

std::vector<Command> PrepareBatch() {
    std::vector<Command> batch{{"PING"}};
    for (std::string_view source : kSources) batch.push_back({"SCRIPT", "LOAD", std::string(source)});
    return batch;
}

std::string ToText(int64_t v) {
    char buf[24];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// A new version for a write (see the scripts): 63 random bits, from a generator each thread seeds
// from the system's randomness.
int64_t FreshVersion() {
    thread_local uint64_t state = [] {
        std::random_device device;
        return (uint64_t{device()} << 32) ^ device();
    }();
    // splitmix64
    uint64_t z = (state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return static_cast<int64_t>((z ^ (z >> 31)) >> 1);
}

}  // namespace

// A slot's cells as they stand in Redis at `versionText`, with the text of each cell as stored
// (what a commit compares with to find what changed).
struct SlotImage {
    SlotImage(std::string gameType, std::string uid)
        : cells(player::Dbo(std::move(gameType), std::move(uid))) {}
    std::string versionText;
    int64_t version = 0;
    player::SlotCells cells;
    std::array<std::optional<std::string>, player::kCellCount> stored;
};

// The slots this process committed lately, each at the version it committed, so that its next
// read of one asks Redis only whether the slot is still at that version (and moves its deadline)
// instead of fetching and parsing it whole. An image is taken out for one lease and comes back
// only after that lease's commit succeeded: what is here always matches Redis at its version.
//
// Images are kept in two generations per shard that turn over every `period` (or when one grows
// past its share of `capacity`): an image unused for two periods is gone. The store picks the
// period well below the slots' idle time, so an image never outlives its slot; versions that never
// repeat (see the scripts) make a stale image harmless anyway.
class SlotCache {
  public:
    SlotCache(std::chrono::milliseconds period, size_t capacity)
        : period_(period), shardCapacity_(std::max<size_t>(1, capacity / kShards)) {}

    std::unique_ptr<SlotImage> Take(const std::string& key) {
        Shard& shard = ShardOf(key);
        std::lock_guard lock(shard.mu);
        Turn(shard);
        for (auto* generation : {&shard.now, &shard.before}) {
            if (auto it = generation->find(key); it != generation->end()) {
                std::unique_ptr<SlotImage> image = std::move(it->second);
                generation->erase(it);
                return image;
            }
        }
        return nullptr;
    }

    void Put(const std::string& key, std::unique_ptr<SlotImage> image) {
        Shard& shard = ShardOf(key);
        std::unique_ptr<SlotImage> replaced;  // freed outside the lock
        std::lock_guard lock(shard.mu);
        Turn(shard);
        if (shard.now.size() >= shardCapacity_) Turn(shard, true);
        auto& held = shard.now[key];
        replaced = std::exchange(held, std::move(image));
    }

  private:
    static constexpr size_t kShards = 64;
    using Generation = std::unordered_map<std::string, std::unique_ptr<SlotImage>>;
    struct Shard {
        std::mutex mu;
        Generation now, before;  // guarded by mu
        std::chrono::steady_clock::time_point turnedAt = std::chrono::steady_clock::now();
    };

    Shard& ShardOf(const std::string& key) { return shards_[std::hash<std::string>{}(key) % kShards]; }

    void Turn(Shard& shard, bool now = false) {
        const auto at = std::chrono::steady_clock::now();
        if (!now && at - shard.turnedAt < period_) return;
        shard.before = std::move(shard.now);
        shard.now = Generation();
        shard.turnedAt = at;
    }

    const std::chrono::milliseconds period_;
    const size_t shardCapacity_;
    std::array<Shard, kShards> shards_;
};

namespace {

// A slot as one operation read it. Its image goes back to the store's cache once a commit made
// the image what Redis holds (or found nothing to change); otherwise it is dropped with the lease.
class RedisLease final : public player::Lease {
  public:
    RedisLease(std::string key, std::unique_ptr<SlotImage> image, SlotCache& cache, bool verified = true)
        : Lease(&image->cells, image->version, verified),
          key_(std::move(key)),
          image_(std::move(image)),
          cache_(cache) {}
    ~RedisLease() override {
        if (current_) cache_.Put(key_, std::move(image_));
    }

    const std::string& key() const { return key_; }
    SlotImage& image() { return *image_; }
    // Whether the last commit made the image what Redis holds (a lease is not changed after its
    // commit succeeded; see player::Lease).
    void Settled(bool current) { current_ = current; }

  private:
    std::string key_;
    std::unique_ptr<SlotImage> image_;
    SlotCache& cache_;
    bool current_ = false;
};

// The field/value pairs of every cell.
std::vector<std::string> AllFields(const player::SlotCells& cells) {
    std::vector<std::string> out;
    out.reserve(2 * player::kCellCount);
    cells.ForEachCell([&](const player::CellKey& key, const auto& cell) {
        out.emplace_back(key.k);
        std::string text;
        player::AppendCellText(cell, text);
        out.push_back(std::move(text));
    });
    return out;
}

[[noreturn]] void FailReply(const Address& address, const redisReply& reply) {
    throw player::StoreError("redis " + address.Text() + " answered: " + std::string(Text(reply)));
}

}  // namespace

RedisStore::RedisStore(Options options) : options_(std::move(options)) {
    for (const std::string& text : options_.addrs) {
        auto address = ParseAddress(text);
        if (!address) throw player::StoreError("malformed redis address \"" + text + "\"");
        seeds_.push_back(*address);
    }
    if (seeds_.empty()) throw player::StoreError("no redis address configured");
    address_ = seeds_.front();
    owner_ = ToText(FreshVersion());
    const auto period = std::chrono::milliseconds(std::max<int64_t>(1, options_.idleSeconds * 1000 / 4));
    cache_ = std::make_unique<SlotCache>(period, kCachedSlots);
}

RedisStore::~RedisStore() = default;

void RedisStore::Detach() {
    attached_.clear();
    std::lock_guard lock(othersMu_);
    others_.clear();
}

std::string RedisStore::SlotKeyName(std::string_view gameType, std::string_view uid) const {
    const std::string slotKey = player::SlotKey(gameType, uid);
    std::string key = options_.keyPrefix;
    key.reserve(key.size() + slotKey.size() + 4);
    key.append(":{");
    for (char c : slotKey) {
        switch (c) {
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

namespace {

// Runs `task(ctx)` on a context of its own until it ends; its failure as a StoreError.
template <typename Task>
void RunAlone(Task&& task) {
    net::io_context ctx(1);
    std::exception_ptr failure;
    net::co_spawn(ctx, task(ctx), [&](std::exception_ptr e) { failure = e; });
    ctx.run();
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const player::StoreError&) {
        throw;
    } catch (const std::exception& e) {
        throw player::StoreError(e.what());
    }
}

}  // namespace

void RedisStore::Prepare() {
    std::vector<std::string> shas;
    RunAlone([&](net::io_context& ctx) -> net::awaitable<void> {
        std::vector<Address> nodes{address_};
        if (options_.cluster) {
            auto map = co_await FetchMap(ctx.get_executor());
            if (!map) throw player::StoreError("no cluster map from the seed nodes " + SeedsText());
            std::lock_guard lock(mapMu_);
            map_ = std::make_shared<const SlotMap>(*map);
            refreshedAt_ = std::chrono::steady_clock::now();
            nodes = map->Primaries();
        }
        // Every primary gets the scripts; one that lacks them later runs them by EVAL.
        for (const Address& node : nodes) {
            auto conn = Connection::Make(ctx.get_executor(),
                                         ConnectionOptions{node, options_.password, options_.timeout});
            std::vector<Reply> replies;
            try {
                replies = co_await conn->Execute(PrepareBatch());
            } catch (...) {
                conn->Close();
                throw;
            }
            conn->Close();
            shas.clear();
            for (size_t i = 0; i < replies.size(); ++i) {
                if (IsError(*replies[i])) FailReply(node, *replies[i]);
                if (i > 0) shas.emplace_back(Text(*replies[i]));
            }
        }
    });
    shas_ = std::move(shas);
}

std::optional<std::string> RedisStore::Unready() {
    std::optional<std::string> why;
    try {
        RunAlone([&](net::io_context& ctx) -> net::awaitable<void> {
            std::vector<Address> nodes{address_};
            if (options_.cluster) {
                const auto map = Map();
                nodes = map ? map->Primaries() : seeds_;
            }
            for (const Address& node : nodes) {
                auto conn = Connection::Make(ctx.get_executor(),
                                             ConnectionOptions{node, options_.password, options_.timeout});
                try {
                    std::vector<Reply> replies = co_await conn->Execute(PingBatch());
                    if (IsError(*replies.front()))
                        why = "redis " + node.Text() + ": " + std::string(Text(*replies.front()));
                } catch (const Error& e) {
                    const std::string_view what = e.what();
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

std::string RedisStore::SeedsText() const {
    std::string text;
    for (const Address& a : seeds_) text += (text.empty() ? "" : ",") + a.Text();
    return text;
}

net::awaitable<std::optional<SlotMap>> RedisStore::FetchMap(net::any_io_executor executor) {
    std::vector<Address> candidates;
    if (auto map = Map()) candidates = map->Primaries();
    candidates.insert(candidates.end(), seeds_.begin(), seeds_.end());
    for (const Address& node : candidates) {
        auto conn = Connection::Make(executor, ConnectionOptions{node, options_.password, options_.timeout});
        std::vector<Reply> replies;
        try {
            replies = co_await conn->Execute(ClusterSlotsBatch());
        } catch (const Error&) {
            conn->Close();
            continue;
        }
        conn->Close();
        if (auto map = SlotMap::FromClusterSlots(*replies.front(), node); map && !map->Primaries().empty()) {
            co_return map;
        }
    }
    co_return std::nullopt;
}

net::awaitable<void> RedisStore::Refresh() {
    {
        std::lock_guard lock(mapMu_);
        const auto now = std::chrono::steady_clock::now();
        if (now - refreshedAt_ < kRefreshGap) co_return;
        refreshedAt_ = now;
    }
    auto map = co_await FetchMap(co_await net::this_coro::executor);
    if (!map) co_return;
    std::lock_guard lock(mapMu_);
    map_ = std::make_shared<const SlotMap>(std::move(*map));
}

std::shared_ptr<const SlotMap> RedisStore::Map() const {
    std::lock_guard lock(mapMu_);
    return map_;
}

void RedisStore::Attach(const std::vector<net::any_io_executor>& executors) {
    for (const auto& ex : executors) attached_.push_back(std::make_unique<Links>(ex));
}

void RedisStore::Close() {
    auto close = [](Links& links) {
        std::lock_guard lock(links.mu);
        for (auto& conn : links.byNode) conn->Close();
    };
    for (auto& links : attached_) close(*links);
    std::lock_guard lock(othersMu_);
    for (auto& links : others_) close(*links);
}

net::awaitable<RedisStore::Links*> RedisStore::LinksHere() {
    const net::any_io_executor here = co_await net::this_coro::executor;
    for (const auto& links : attached_) {
        if (links->executor == here) co_return links.get();
    }
    std::lock_guard lock(othersMu_);
    for (const auto& links : others_) {
        if (links->executor == here) co_return links.get();
    }
    others_.push_back(std::make_unique<Links>(here));
    co_return others_.back().get();
}

std::shared_ptr<Connection> RedisStore::ConnectionTo(Links& links, const Address& node) {
    std::lock_guard lock(links.mu);
    // A handful of nodes: looked through, no name built.
    for (const auto& conn : links.byNode) {
        if (conn->address().host == node.host && conn->address().port == node.port) return conn;
    }
    links.byNode.push_back(
        Connection::Make(links.executor, ConnectionOptions{node, options_.password, options_.timeout}));
    return links.byNode.back();
}

net::awaitable<std::vector<Reply>> RedisStore::Send(std::string key, const std::vector<Command>& batch,
                                                    bool idempotent) {
    // Every request's time, failed ones too, for the store's latency metric.
    struct Timed {
        const RedisStore& store;
        std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
        ~Timed() {
            store.NoteRequest(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    } const timed{*this};
    Links& links = *co_await LinksHere();
    if (!options_.cluster) {
        try {
            co_return co_await ConnectionTo(links, address_)->Execute(batch);
        } catch (const Error& e) {
            throw player::StoreError(e.what());
        }
    }
    // The cluster: to the primary of the key's slot, following redirections within the time-out.
    const uint16_t slot = KeySlot(key);
    const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
    std::optional<Address> asking;
    std::chrono::milliseconds pause{5};
    for (;;) {
        std::shared_ptr<const SlotMap> map = Map();
        const Address* primary = map ? map->PrimaryOf(slot) : nullptr;
        if (asking == std::nullopt && primary == nullptr) {
            co_await Refresh();
            map = Map();
            primary = map ? map->PrimaryOf(slot) : nullptr;
            if (primary == nullptr)
                throw player::StoreError("no cluster node serves slot " + std::to_string(slot));
        }
        const Address node = asking ? *asking : *primary;
        std::vector<Command> asked;
        if (asking) asked = Asking(batch);
        std::vector<Reply> replies;
        std::optional<std::string> failed;
        try {
            replies = co_await ConnectionTo(links, node)->Execute(asking ? asked : batch);
        } catch (const Error& e) {
            failed = e.what();
        }
        if (failed) {
            // The node is gone or silent. A read may go on to whichever node serves the slot once the
            // map says so; a write whose outcome is unknown may not be sent again.
            co_await Refresh();
            if (!idempotent || std::chrono::steady_clock::now() + pause >= deadline) {
                throw player::StoreError(*failed);
            }
            co_await Sleep(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(100));
            asking.reset();
            continue;
        }
        if (asking) replies = Unasked(std::move(replies));
        asking.reset();
        std::optional<Redirect> redirect;
        std::string_view why;
        for (const Reply& r : replies) {
            if ((redirect = RedirectOf(*r))) {
                why = Text(*r);
                break;
            }
        }
        if (!redirect) co_return replies;
        if (redirect->node.host.empty()) redirect->node.host = node.host;
        if (std::chrono::steady_clock::now() >= deadline) {
            throw player::StoreError("redis cluster still redirecting slot " + std::to_string(slot) +
                                     " after " + std::to_string(options_.timeout.count()) +
                                     " ms: " + node.Text() + " answered " + std::string(why));
        }
        switch (redirect->kind) {
            case Redirect::kMoved: {
                std::lock_guard lock(mapMu_);
                map_ = std::make_shared<const SlotMap>(map_ ? map_->With(redirect->slot, redirect->node)
                                                            : SlotMap().With(redirect->slot, redirect->node));
            }
                co_await Refresh();
                break;
            case Redirect::kAsk:
                asking = redirect->node;
                break;
            case Redirect::kTryAgain:
            case Redirect::kDown:
                co_await Sleep(pause);
                pause = std::min(pause * 2, std::chrono::milliseconds(100));
                co_await Refresh();
                break;
        }
    }
}

net::awaitable<std::vector<Reply>> RedisStore::RunScript(size_t script, std::vector<std::string> keysAndArgs,
                                                         std::optional<Command> after, bool idempotent) {
    const std::string_view source = kSources[script];
    const bool known = script < shas_.size();
    std::string key = keysAndArgs.front();
    Command command;
    command.reserve(3 + keysAndArgs.size());
    command.emplace_back(known ? kEvalSha : kEval);
    command.emplace_back(known ? shas_[script] : std::string(source));
    command.emplace_back(kOneKey);
    command.insert(command.end(), std::make_move_iterator(keysAndArgs.begin()),
                   std::make_move_iterator(keysAndArgs.end()));
    std::vector<Command> batch = Batch(std::move(command), std::move(after));
    std::vector<Reply> replies = co_await Send(key, batch, idempotent);
    if (known && IsError(*replies.front()) && Text(*replies.front()).starts_with(kNoScript)) {
        // Redis restarted (or a replica took over) without the scripts: EVAL runs the script and
        // loads it again.
        batch[0][0] = std::string(kEval);
        batch[0][1] = std::string(source);
        replies = co_await Send(key, batch, idempotent);
    }
    if (IsError(*replies.front())) FailReply(address_, *replies.front());
    co_return replies;
}

net::awaitable<std::unique_ptr<player::Lease>> RedisStore::Read(std::string gameType, std::string uid) {
    std::string key = SlotKeyName(gameType, uid);
    std::unique_ptr<SlotImage> held = cache_->Take(key);
    std::string heldVersion;
    if (held) heldVersion = held->versionText;
    std::vector<Reply> replies = co_await RunScript(
        kRead, ReadArgs(key, ToText(options_.idleSeconds), std::move(heldVersion)), std::nullopt, true);
    const redisReply& packed = *replies[0];
    if (packed.type == REDIS_REPLY_NIL) co_return nullptr;
    if (packed.type == REDIS_REPLY_INTEGER && packed.integer == 1 && held) {
        co_return std::make_unique<RedisLease>(std::move(key), std::move(held), *cache_);
    }
    std::vector<std::string_view> texts;
    if (packed.type != REDIS_REPLY_STRING || !UnpackTexts(Text(packed), texts) || texts.size() % 2 != 0) {
        FailReply(address_, packed);
    }

    // Fields come back in the order they were written; look further only when one is not there.
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    fields.reserve(texts.size() / 2);
    std::string_view versionText;
    for (size_t i = 0; i < texts.size(); i += 2) {
        if (texts[i] == kVersionField) {
            versionText = texts[i + 1];
        } else {
            fields.emplace_back(texts[i], texts[i + 1]);
        }
    }
    auto image = std::make_unique<SlotImage>(std::move(gameType), std::move(uid));
    image->versionText = std::string(versionText);
    std::from_chars(versionText.data(), versionText.data() + versionText.size(), image->version);
    size_t next = 0;
    size_t index = 0;
    std::string bad;
    image->cells.ForEachCell([&](const player::CellKey& key, auto& cell) {
        std::optional<size_t> at;
        if (next < fields.size() && fields[next].first == key.k) {
            at = next;
        } else {
            for (size_t j = 0; j < fields.size(); ++j) {
                if (fields[j].first == key.k) at = j;
            }
        }
        if (at) {
            next = *at + 1;
            if (!player::RestoreCell(cell, fields[*at].second)) bad = key.k;
            image->stored[index] = std::string(fields[*at].second);
        }
        ++index;
    });
    if (!bad.empty()) throw player::StoreError("redis slot " + key + " holds a malformed " + bad);
    co_return std::make_unique<RedisLease>(std::move(key), std::move(image), *cache_);
}

net::awaitable<std::unique_ptr<player::Lease>> RedisStore::ReadToCommit(std::string gameType,
                                                                        std::string uid) {
    std::string key = SlotKeyName(gameType, uid);
    if (std::unique_ptr<SlotImage> held = cache_->Take(key)) {
        co_return std::make_unique<RedisLease>(std::move(key), std::move(held), *cache_, false);
    }
    co_return co_await Read(std::move(gameType), std::move(uid));
}

net::awaitable<std::optional<std::string>> RedisStore::ReadToken(std::string gameType, std::string uid) {
    std::string key = SlotKeyName(gameType, uid);
    const std::vector<Command> batch = TokenBatch(key, ToText(options_.idleSeconds));
    std::vector<Reply> replies = co_await Send(key, batch, true);
    const redisReply& both = *replies[0];
    if (both.type != REDIS_REPLY_ARRAY || both.elements != 2) FailReply(address_, both);
    if (both.element[1]->type == REDIS_REPLY_NIL) co_return std::nullopt;
    if (both.element[0]->type == REDIS_REPLY_NIL) co_return std::string();
    co_return std::string(Text(*both.element[0]));
}

net::awaitable<bool> RedisStore::Commit(player::Lease& base) {
    auto& lease = static_cast<RedisLease&>(base);
    lease.Settled(false);
    SlotImage& image = lease.image();
    // Half the time-out, so that a commit Redis runs in time is answered in time; the rest allows
    // for the reply's way back and for the clocks of this host and Redis's to differ a little.
    const auto deadline = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch() + options_.timeout / 2)
                              .count();
    const int64_t next = FreshVersion();
    std::vector<std::string> args{
        lease.key(), image.versionText,         ToText(options_.idleSeconds), ToText(deadline), ToText(next),
        owner_,      ToText(TurnMilliseconds())};
    // Each changed cell's index and text, kept for the image (the command's copies are gone once
    // sent).
    std::vector<size_t> changed;
    std::vector<std::string> written;
    size_t index = 0;
    std::string text;
    image.cells.ForEachCell([&](const player::CellKey& key, const auto& cell) {
        text.clear();
        player::AppendCellText(cell, text);
        const auto& was = image.stored[index++];
        if (was && *was == text) return;
        changed.push_back(index - 1);
        args.emplace_back(key.k);
        args.push_back(text);
        written.push_back(text);
    });
    // Nothing changed on a slot just read: confirmed, unless the turn held on it is to be handed back.
    const bool turn = HoldsTurn(lease.key());
    if (changed.empty() && lease.verified() && !turn) {
        lease.Settled(true);
        co_return true;
    }
    // Only a write waits for replicas: confirming a version writes nothing.
    std::optional<Command> wait;
    if (!changed.empty() && WaitNow()) wait = WaitCommand();
    const bool waited = wait.has_value();
    std::vector<Reply> replies = co_await RunScript(kCommit, std::move(args), std::move(wait));
    const redisReply& applied = *replies.front();
    if (applied.type != REDIS_REPLY_INTEGER) FailReply(address_, applied);
    if (applied.integer < 0)
        throw player::StoreError("redis ran the commit of " + lease.key() + " too late: not applied");
    if (applied.integer != 1) {
        if (applied.integer == 2 || turn) NoteTurn(lease.key(), applied.integer == 2);
        co_return false;
    }
    if (turn) NoteTurn(lease.key(), false);
    if (waited) CheckReplicas(lease.key(), *replies.back());
    if (!changed.empty()) {
        for (size_t i = 0; i < changed.size(); ++i) image.stored[changed[i]] = std::move(written[i]);
        image.version = next;
        image.versionText = ToText(next);
    }
    lease.Settled(true);
    co_return true;
}

int64_t RedisStore::TurnMilliseconds() const { return std::max<int64_t>(1, options_.timeout.count() / 20); }

bool RedisStore::HoldsTurn(const std::string& key) {
    if (turnsHeld_.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard lock(turnsMu_);
    return turns_.contains(key);
}

void RedisStore::NoteTurn(const std::string& key, bool held) {
    std::lock_guard lock(turnsMu_);
    if (held) {
        // A slot left after a conflict keeps its entry; the turn itself expired in Redis long
        // since. Forgetting every entry at once only costs a confirmation the odd commit needs.
        if (turns_.size() >= kTurnsKept) turns_.clear();
        turns_.insert(key);
    } else {
        turns_.erase(key);
    }
    turnsHeld_.store(turns_.size(), std::memory_order_release);
}

int64_t RedisStore::WaitMilliseconds() const { return std::max<int64_t>(1, options_.timeout.count() / 4); }

bool RedisStore::WaitNow() {
    if (options_.minReplicas <= 0) return false;
    std::lock_guard lock(waitMu_);
    if (std::chrono::steady_clock::now() >= noWaitUntil_) return true;
    ++unwaited_;
    shortCommits_.fetch_add(1, std::memory_order_relaxed);
    return false;
}

Command RedisStore::WaitCommand() const {
    Command wait(3);
    wait[0] = "WAIT";
    wait[1] = ToText(options_.minReplicas);
    wait[2] = ToText(WaitMilliseconds());
    return wait;
}

net::awaitable<void> RedisStore::Create(std::string gameType, std::string uid, std::string token) {
    player::Slot fresh(gameType, uid);
    fresh.cells.Token.Set(std::move(token));
    std::vector<std::string> args{SlotKeyName(gameType, uid), ToText(options_.idleSeconds),
                                  ToText(FreshVersion())};
    std::vector<std::string> fields = AllFields(fresh.cells);
    args.insert(args.end(), std::make_move_iterator(fields.begin()), std::make_move_iterator(fields.end()));
    const std::string key = args.front();
    std::optional<Command> wait;
    if (WaitNow()) wait = WaitCommand();
    const bool waited = wait.has_value();
    std::vector<Reply> replies = co_await RunScript(kCreate, std::move(args), std::move(wait));
    if (waited) CheckReplicas(key, *replies.back());
}

void RedisStore::CheckReplicas(const std::string& key, const redisReply& acks) {
    // Applied on the primary whatever the replicas say: neither undone nor played again.
    if (acks.type == REDIS_REPLY_INTEGER && acks.integer >= options_.minReplicas) return;
    shortCommits_.fetch_add(1, std::memory_order_relaxed);
    int64_t unwaited = 0;
    {
        // A WAIT holds up every command behind it on its connection: while replicas are missing
        // (a failover has just promoted one), writes go on for a second without waiting for them.
        std::lock_guard lock(waitMu_);
        noWaitUntil_ = std::chrono::steady_clock::now() + kNoWaitSpell;
        unwaited = std::exchange(unwaited_, 0);
    }
    QLOG_WARNF("write of {} reached {} of {} replicas within {} ms; {} writes before it did not wait", key,
               acks.type == REDIS_REPLY_INTEGER ? acks.integer : 0, options_.minReplicas, WaitMilliseconds(),
               unwaited);
}

std::vector<std::string> RedisStore::UidArgs() const {
    std::vector<std::string> args(2);
    args[0] = UidKeyName();
    args[1] = ToText(player::kUidBase);
    return args;
}

net::awaitable<int64_t> RedisStore::NextUid() {
    std::vector<Reply> replies = co_await RunScript(kUid, UidArgs());
    if (replies.front()->type != REDIS_REPLY_INTEGER) FailReply(address_, *replies.front());
    co_return replies.front()->integer;
}

}  // namespace qorm::redis
