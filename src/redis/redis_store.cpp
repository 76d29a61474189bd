#include "redis/redis_store.hpp"

#include <array>
#include <boost/asio/io_context.hpp>
#include <charconv>
#include <optional>

#include "base/coro.hpp"
#include "player/registry.hpp"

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

// KEYS[1] slot; ARGV[1] version read, ARGV[2] idle seconds, then field, value pairs.
// 1: applied; 0: the slot changed or went away.
constexpr std::string_view kCommitSource = R"lua(
local v = redis.call('HGET', KEYS[1], 'version')
if (not v) or v ~= ARGV[1] then return 0 end
if #ARGV > 2 then redis.call('HSET', KEYS[1], unpack(ARGV, 3)) end
redis.call('HINCRBY', KEYS[1], 'version', 1)
redis.call('EXPIRE', KEYS[1], ARGV[2])
return 1
)lua";

// KEYS[1] slot; ARGV[1] idle seconds, then field, value pairs. A replaced slot's version goes on
// counting, so that no commit read from the old slot can match the new one.
constexpr std::string_view kCreateSource = R"lua(
local old = tonumber(redis.call('HGET', KEYS[1], 'version') or '0') or 0
redis.call('DEL', KEYS[1])
redis.call('HSET', KEYS[1], 'version', tostring(old + 1), unpack(ARGV, 2))
redis.call('EXPIRE', KEYS[1], ARGV[1])
return old + 1
)lua";

// KEYS[1] uid counter; ARGV[1] the uid before the first.
constexpr std::string_view kUidSource = R"lua(
redis.call('SET', KEYS[1], ARGV[1], 'NX')
return redis.call('INCR', KEYS[1])
)lua";

}  // namespace

namespace {

// The scripts, in the order Prepare loads them.
enum ScriptIndex : size_t { kCommit, kCreate, kUid, kScriptCount };
constexpr std::string_view kSources[kScriptCount] = {kCommitSource, kCreateSource, kUidSource};

// Built outside the coroutines: GCC 12 cannot keep an initializer list alive across a co_await.
std::vector<Command> Batch(Command command) {
    std::vector<Command> batch;
    batch.push_back(std::move(command));
    return batch;
}

std::vector<Command> ReadBatch(const std::string& key, const std::string& idleSeconds) {
    std::vector<Command> batch(2);
    batch[0] = {"HGETALL", key};
    batch[1] = {"EXPIRE", key, idleSeconds};
    return batch;
}

std::vector<Command> PrepareBatch() {
    std::vector<Command> batch{{"PING"}};
    for (std::string_view source : kSources) batch.push_back({"SCRIPT", "LOAD", std::string(source)});
    return batch;
}

std::string ToText(int64_t v) {
    char buf[24];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// A slot as read from Redis: its own cells, and each cell's text as read, to find what changed.
class RedisLease final : public player::Lease {
  public:
    RedisLease(std::string key, std::string gameType, std::string uid, std::string versionText,
               int64_t version)
        : Lease(&cells_, version),
          key_(std::move(key)),
          versionText_(std::move(versionText)),
          cells_(player::Dbo(std::move(gameType), std::move(uid))) {}

    const std::string& key() const { return key_; }
    const std::string& versionText() const { return versionText_; }
    player::SlotCells& own() { return cells_; }
    std::array<std::optional<std::string>, player::kCellCount>& read() { return read_; }

  private:
    std::string key_;
    std::string versionText_;
    player::SlotCells cells_;
    std::array<std::optional<std::string>, player::kCellCount> read_;
};

// The field/value pairs of every cell.
std::vector<std::string> AllFields(const player::SlotCells& cells) {
    std::vector<std::string> out;
    out.reserve(2 * player::kCellCount);
    cells.ForEachCell([&](const auto& cell) {
        out.emplace_back(cell.Key());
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
    if (options_.addrs.empty()) throw player::StoreError("no redis address configured");
    auto address = ParseAddress(options_.addrs.front());
    if (!address) throw player::StoreError("malformed redis address \"" + options_.addrs.front() + "\"");
    address_ = *address;
    connectionOptions_ = ConnectionOptions{address_, options_.password, options_.timeout};
}

RedisStore::~RedisStore() { Close(); }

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

void RedisStore::Prepare() {
    net::io_context ctx(1);
    auto conn = Connection::Make(ctx.get_executor(), connectionOptions_);
    std::exception_ptr failure;
    std::vector<std::string> shas;
    net::co_spawn(
        ctx,
        [&]() -> net::awaitable<void> {
            std::vector<Reply> replies = co_await conn->Execute(PrepareBatch());
            for (size_t i = 0; i < replies.size(); ++i) {
                if (IsError(*replies[i])) FailReply(address_, *replies[i]);
                if (i > 0) shas.emplace_back(Text(*replies[i]));
            }
        },
        [&](std::exception_ptr e) {
            failure = e;
            conn->Close();
        });
    ctx.run();
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const player::StoreError&) {
            throw;
        } catch (const std::exception& e) {
            throw player::StoreError(e.what());
        }
    }
    shas_ = std::move(shas);
}

void RedisStore::Attach(const std::vector<net::any_io_executor>& executors) {
    for (const auto& ex : executors) attached_.push_back(Connection::Make(ex, connectionOptions_));
}

void RedisStore::Close() {
    for (auto& c : attached_) c->Close();
    std::lock_guard lock(othersMu_);
    for (auto& c : others_) c->Close();
}

net::awaitable<std::shared_ptr<Connection>> RedisStore::ConnectionHere() {
    const net::any_io_executor here = co_await net::this_coro::executor;
    for (const auto& c : attached_) {
        if (c->executor() == here) co_return c;
    }
    std::lock_guard lock(othersMu_);
    for (const auto& c : others_) {
        if (c->executor() == here) co_return c;
    }
    others_.push_back(Connection::Make(here, connectionOptions_));
    co_return others_.back();
}

net::awaitable<Reply> RedisStore::RunScript(Connection& conn, size_t script,
                                            std::vector<std::string> keysAndArgs) {
    const std::string_view source = kSources[script];
    const bool known = script < shas_.size();
    Command command;
    command.reserve(3 + keysAndArgs.size());
    command.emplace_back(known ? kEvalSha : kEval);
    command.emplace_back(known ? shas_[script] : std::string(source));
    command.emplace_back(kOneKey);
    command.insert(command.end(), std::make_move_iterator(keysAndArgs.begin()),
                   std::make_move_iterator(keysAndArgs.end()));
    std::vector<Reply> replies = co_await conn.Execute(Batch(command));
    if (known && IsError(*replies.front()) && Text(*replies.front()).starts_with(kNoScript)) {
        // Redis restarted and lost its scripts: EVAL runs the script and loads it again.
        command[0] = std::string(kEval);
        command[1] = std::string(source);
        replies = co_await conn.Execute(Batch(std::move(command)));
    }
    if (IsError(*replies.front())) FailReply(address_, *replies.front());
    co_return std::move(replies.front());
}

net::awaitable<std::unique_ptr<player::Lease>> RedisStore::Read(std::string gameType, std::string uid) {
    std::shared_ptr<Connection> conn = co_await ConnectionHere();
    std::string key = SlotKeyName(gameType, uid);
    std::vector<Reply> replies;
    try {
        replies = co_await conn->Execute(ReadBatch(key, ToText(options_.idleSeconds)));
    } catch (const Error& e) {
        throw player::StoreError(e.what());
    }
    const redisReply& all = *replies[0];
    if (all.type != REDIS_REPLY_ARRAY) FailReply(address_, all);
    if (all.elements == 0) co_return nullptr;

    // Fields come back in the order they were written; look further only when one is not there.
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    fields.reserve(all.elements / 2);
    std::string_view versionText;
    for (size_t i = 0; i + 1 < all.elements; i += 2) {
        const std::string_view field = Text(*all.element[i]);
        const std::string_view value = Text(*all.element[i + 1]);
        if (field == kVersionField) {
            versionText = value;
        } else {
            fields.emplace_back(field, value);
        }
    }
    int64_t version = 0;
    std::from_chars(versionText.data(), versionText.data() + versionText.size(), version);
    auto lease = std::make_unique<RedisLease>(key, std::move(gameType), std::move(uid),
                                              std::string(versionText), version);
    size_t next = 0;
    size_t index = 0;
    std::string bad;
    lease->own().ForEachCell([&](auto& cell) {
        std::optional<size_t> at;
        if (next < fields.size() && fields[next].first == cell.Key()) {
            at = next;
        } else {
            for (size_t j = 0; j < fields.size(); ++j) {
                if (fields[j].first == cell.Key()) at = j;
            }
        }
        if (at) {
            next = *at + 1;
            if (!player::RestoreCell(cell, fields[*at].second)) bad = cell.Key();
            lease->read()[index] = std::string(fields[*at].second);
        }
        ++index;
    });
    if (!bad.empty()) throw player::StoreError("redis slot " + key + " holds a malformed " + bad);
    co_return lease;
}

net::awaitable<bool> RedisStore::Commit(player::Lease& base) {
    auto& lease = static_cast<RedisLease&>(base);
    std::vector<std::string> args{lease.key(), lease.versionText(), ToText(options_.idleSeconds)};
    size_t index = 0;
    std::string text;
    lease.own().ForEachCell([&](const auto& cell) {
        text.clear();
        player::AppendCellText(cell, text);
        const auto& was = lease.read()[index++];
        if (was && *was == text) return;
        args.emplace_back(cell.Key());
        args.push_back(text);
    });
    if (args.size() == 3) co_return true;  // nothing changed
    std::shared_ptr<Connection> conn = co_await ConnectionHere();
    Reply reply;
    try {
        reply = co_await RunScript(*conn, kCommit, std::move(args));
    } catch (const Error& e) {
        throw player::StoreError(e.what());
    }
    if (reply->type != REDIS_REPLY_INTEGER) FailReply(address_, *reply);
    co_return reply->integer == 1;
}

net::awaitable<void> RedisStore::Create(std::string gameType, std::string uid, std::string token) {
    player::Slot fresh(gameType, uid);
    fresh.cells.Token.Set(std::move(token));
    std::vector<std::string> args{SlotKeyName(gameType, uid), ToText(options_.idleSeconds)};
    std::vector<std::string> fields = AllFields(fresh.cells);
    args.insert(args.end(), std::make_move_iterator(fields.begin()), std::make_move_iterator(fields.end()));
    std::shared_ptr<Connection> conn = co_await ConnectionHere();
    try {
        co_await RunScript(*conn, kCreate, std::move(args));
    } catch (const Error& e) {
        throw player::StoreError(e.what());
    }
}

std::vector<std::string> RedisStore::UidArgs() const {
    std::vector<std::string> args(2);
    args[0] = UidKeyName();
    args[1] = ToText(player::kUidBase);
    return args;
}

net::awaitable<int64_t> RedisStore::NextUid() {
    std::shared_ptr<Connection> conn = co_await ConnectionHere();
    Reply reply;
    try {
        reply = co_await RunScript(*conn, kUid, UidArgs());
    } catch (const Error& e) {
        throw player::StoreError(e.what());
    }
    if (reply->type != REDIS_REPLY_INTEGER) FailReply(address_, *reply);
    co_return reply->integer;
}

}  // namespace qorm::redis
