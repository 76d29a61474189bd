/*
 * Holds the Lua scripts that change or read a slot atomically, and builds the commands that run
 * them. LoadBatch's replies go to Loaded, which keeps the hashes; from then on Begin names a
 * script by its hash, and before that it sends the whole source. If a node answers NOSCRIPT,
 * ToSource rewrites the same batch to carry the source. The commit and the resolve work as a pair:
 * the commit leaves fingerprints of versions applied and refused in the slot's hash, and the
 * resolve reads them to tell what became of a commit.
 */
#include "redis/scripts.hpp"

namespace qorm::redis {
namespace {

// A version's fingerprint (scripts.hpp, Fingerprint), for the scripts that keep or look for one.
constexpr std::string_view kFingerprintSource = R"lua(
local function fp(x)
  local n = tonumber(string.sub(x, -9)) or 0
  local out = ''
  for _ = 1, 6 do
    local d = n % 36
    out = string.sub('0123456789abcdefghijklmnopqrstuvwxyz', d + 1, d + 1) .. out
    n = (n - d) / 36
  end
  return out
end
)lua";

// Answers 1 applied, 0 no slot or another owner's turn, 2 version moved on (the caller then gets
// the turn, if no valid one stands), -1 past the deadline. From ARGV[14] come id and round pairs,
// field and value pairs, names to delete, and their count last: with 2 rounds, 1 deletion and 23
// arguments, the fields are 18 to 21 and the deleted name is 22. With no field changed the version
// stays, but expiry and rounds are still handled. `recent` keeps 8 fingerprints (8 * 6 + 7 spaces
// = 55), `refused` 4 (27). A full outbox only counts the round as unstreamed.
constexpr std::string_view kCommitSource = R"lua(
local function refuse(answer, known)
  local r = known or redis.call('HGET', KEYS[1], 'refused') or ''
  redis.call('HSET', KEYS[1], 'refused', string.sub(ARGV[13] .. ' ' .. r, 1, 27))
  return answer
end
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
if now > tonumber(ARGV[3]) then
  if redis.call('EXISTS', KEYS[1]) == 0 then return -1 end
  return refuse(-1)
end
local s = redis.call('HMGET', KEYS[1], 'version', 'turn', 'recent')
local v = s[1]
if not v then return 0 end
local held = false
if s[2] then
  local owner, untilMs = string.match(s[2], '^(%d+):(%d+)$')
  if owner and now < tonumber(untilMs) and tonumber(untilMs) - now <= tonumber(ARGV[6]) then
    if owner ~= ARGV[5] then return refuse(0) end
    held = true
  end
end
if v ~= ARGV[1] then
  if not held then redis.call('HSET', KEYS[1], 'turn', ARGV[5] .. ':' .. (now + tonumber(ARGV[6]))) end
  return refuse(2)
end
if s[2] then redis.call('HDEL', KEYS[1], 'turn') end
local n = tonumber(ARGV[10])
local gone = tonumber(ARGV[#ARGV])
local first = 14
local from = first + 2 * n
local last = #ARGV - 1 - gone
if last >= from or gone > 0 then
  local recent = string.sub(ARGV[13] .. ' ' .. (s[3] or fp(v)), 1, 55)
  redis.call('HSET', KEYS[1], 'version', ARGV[4], 'recent', recent, 'w:' .. ARGV[5], ARGV[4] .. ':' .. ARGV[3],
    unpack(ARGV, from, last))
  if gone > 0 then redis.call('HDEL', KEYS[1], unpack(ARGV, last + 1, #ARGV - 1)) end
  -- Now and then, the fields of processes that wrote nothing for a day go (servers come and go).
  if now % 32 == 0 then
    local all = redis.call('HGETALL', KEYS[1])
    local old = {}
    for i = 1, #all, 2 do
      if string.sub(all[i], 1, 2) == 'w:' then
        local at = tonumber(string.match(all[i + 1], ':(%d+)$') or '')
        if at and at < now - 86400000 then old[#old + 1] = all[i] end
      end
    end
    if #old > 0 then
      redis.call('HDEL', KEYS[1], unpack(old))
      redis.call('HSET', KEYS[1], 'wpruned', now)
    end
  end
end
local life = tonumber(ARGV[2])
if life > 0 then redis.call('EXPIRE', KEYS[1], life) end
if ARGV[11] == '0' then
  redis.call('ZREM', KEYS[5], ARGV[12])
elseif ARGV[11] ~= '' then
  redis.call('ZADD', KEYS[5], ARGV[11], ARGV[12])
end
if n > 0 then
  local max = tonumber(ARGV[9])
  local length = 0
  for i = 0, n - 1 do
    local id, round = ARGV[first + 2 * i], ARGV[first + 1 + 2 * i]
    length = redis.call('RPUSH', KEYS[2], round)
    if max > 0 then
      if redis.call('ZCARD', KEYS[3]) < max then
        redis.call('ZADD', KEYS[3], now, id)
        redis.call('HSET', KEYS[4], id, round)
      else
        redis.call('HINCRBY', KEYS[1], 'unstreamed', 1)
      end
    end
  end
  local kept = tonumber(ARGV[7])
  if length > kept + 15 then redis.call('LTRIM', KEYS[2], -kept, -1) end
  local keep = tonumber(ARGV[8])
  if keep > 0 or length == n then redis.call('EXPIRE', KEYS[2], math.abs(keep)) end
end
return 1
)lua";

// Answers 1 applied, 0 not applied, -2 unknown. If the slot is still at the version read, it moves
// to ARGV[3], so that the commit, arriving late, no longer matches. Otherwise the evidence is
// searched in order: `recent` from its second entry (the first is the current version's), then
// `refused`. A `recent` below 55 characters has dropped nothing, and one that still lists the
// version read would list its successor too, so absence there means no. Last comes the owner's own
// "w:" field, whose absence proves nothing once `wpruned` is set.
constexpr std::string_view kResolveSource = R"lua(
local function has(list, f, from)
  for i = from, #list, 7 do
    if string.sub(list, i, i + 5) == f then return true end
  end
  return false
end
local s = redis.call('HMGET', KEYS[1], 'version', 'recent', 'refused')
local v = s[1]
if not v then return 0 end
-- Found applied: write (the same version) so that a WAIT after this script covers the commit too.
local function applied()
  redis.call('HSET', KEYS[1], 'version', v)
  return 1
end
if v == ARGV[2] then return applied() end
local r = s[2] or fp(v)
if v == ARGV[1] then
  redis.call('HSET', KEYS[1], 'version', ARGV[3], 'recent', string.sub(fp(ARGV[3]) .. ' ' .. r, 1, 55))
  return 0
end
local m = fp(ARGV[2])
if has(r, m, 8) then return applied() end
if s[3] and has(s[3], m, 1) then return 0 end
if #r < 55 or has(r, fp(ARGV[1]), 8) then return 0 end
local w = redis.call('HMGET', KEYS[1], 'w:' .. ARGV[4], 'wpruned')
if w[1] and string.match(w[1], '^[^:]*') == ARGV[2] then return applied() end
if w[1] or (ARGV[4] ~= '' and not w[2]) then return 0 end
return -2
)lua";

// ARGV is the life in seconds, the version, then field and value pairs. An existing slot is left
// untouched, its expiry included, and the answer is 0.
constexpr std::string_view kCreateSource = R"lua(
if redis.call('EXISTS', KEYS[1]) == 1 then return 0 end
redis.call('HSET', KEYS[1], 'version', ARGV[2], unpack(ARGV, 3))
redis.call('EXPIRE', KEYS[1], ARGV[1])
return 1
)lua";

// The seed is set only when the counter is missing, and INCR runs after it, so a seed of 100000
// hands out 100001 first.
constexpr std::string_view kUidSource = R"lua(
redis.call('SET', KEYS[1], ARGV[1], 'NX')
return redis.call('INCR', KEYS[1])
)lua";

// Three answers: nil when there is no version, 1 when the caller's version in ARGV[2] is current,
// else the whole hash. GT lets a read lengthen the expiry but never shorten it.
constexpr std::string_view kReadSource = R"lua(
local v = redis.call('HGET', KEYS[1], 'version')
if not v then return false end
redis.call('EXPIRE', KEYS[1], ARGV[1], 'GT')
if v == ARGV[2] then return 1 end
return redis.call('HGETALL', KEYS[1])
)lua";

// The order must follow the values of Script: SourceOf, and the hashes that Loaded keeps, are
// indexed by them.
constexpr std::array<std::string_view, kScriptCount> kSources = {kCommitSource, kCreateSource, kUidSource,
                                                                 kReadSource, kResolveSource};

// A script's whole text: the commit and the resolve begin with the fingerprint's function.
std::string SourceOf(size_t index) {
    const bool fingerprints =
        index == static_cast<size_t>(Script::kCommit) || index == static_cast<size_t>(Script::kResolve);
    std::string text;
    if (fingerprints) text.append(kFingerprintSource);
    text.append(kSources[index]);
    return text;
}

// (Named: GCC 12 miscompiles some string literals inside coroutines.)
constexpr std::string_view kEvalSha = "EVALSHA";
constexpr std::string_view kEval = "EVAL";
// Counts as text, indexed by the number of keys, so a script can take at most five, as many as the
// commit uses.
constexpr std::array<std::string_view, 6> kKeyCounts = {"0", "1", "2", "3", "4", "5"};
constexpr std::string_view kNoScript = "NOSCRIPT";

}  // namespace

std::vector<Command> Scripts::LoadBatch() {
    // PING's reply comes first, so script i answers at index i + 1, which is where Loaded looks.
    std::vector<Command> batch{{"PING"}};
    for (size_t i = 0; i < kScriptCount; ++i) batch.push_back({"SCRIPT", "LOAD", SourceOf(i)});
    return batch;
}

bool Scripts::Loaded(const std::vector<Reply>& replies) {
    if (replies.size() != 1 + kScriptCount) return false;
    std::vector<std::string> shas;
    for (size_t i = 1; i < replies.size(); ++i) {
        if (replies[i]->type != REDIS_REPLY_STRING) return false;
        shas.emplace_back(Text(*replies[i]));
    }
    // Replaced only after each reply proved to be a string, so a failed load leaves the former
    // hashes in use.
    shas_ = std::move(shas);
    return true;
}

void Scripts::Run(Batch& batch, Script script, const std::vector<std::string>& keysAndArgs,
                  size_t keys) const {
    Begin(batch, script, keys);
    for (const std::string& arg : keysAndArgs) batch.Arg(arg);
    batch.End();
}

// Writes only the head of the command: the caller must add exactly `keys` keys, then the
// arguments, and end it, as Run does.
void Scripts::Begin(Batch& batch, Script script, size_t keys) const {
    const auto index = static_cast<size_t>(script);
    const bool known = index < shas_.size();
    batch.Begin();
    batch.Arg(known ? kEvalSha : kEval);
    if (known) {
        batch.Arg(shas_[index]);
    } else {
        batch.Arg(SourceOf(index));
    }
    batch.Arg(kKeyCounts[keys]);
}

// The keys and arguments already in the batch stay as they are, so it can be sent again without
// being rebuilt.
bool Scripts::ToSource(Script script, Batch& batch) {
    return batch.ReplaceHead(kEvalSha, kEval, SourceOf(static_cast<size_t>(script)));
}

// Must give the same text as `fp` in the Lua source, or the resolve would miss commits that
// applied. Only the last nine decimal digits count, and six base-36 digits hold them (36^6 is
// above 2 billion): 1000000037 becomes 37, written "000011".
std::string Fingerprint(int64_t version) {
    constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
    auto n = static_cast<uint64_t>(version < 0 ? 0 : version) % 1'000'000'000;
    std::string out(6, '0');
    for (size_t i = out.size(); i-- > 0;) {
        out[i] = kDigits[n % 36];
        n /= 36;
    }
    return out;
}

// Matches the error's leading code only, as the wording after it is not fixed.
bool IsNoScript(const redisReply& reply) { return IsError(reply) && Text(reply).starts_with(kNoScript); }

}  // namespace qorm::redis
