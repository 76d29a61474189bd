// The Redis store's parts that need no Redis: the kept-slot cache's turnover and the waits for
// replicas of degraded nodes, both on a manual clock; the protocol bytes of a batch.
#include <gtest/gtest.h>

#include <cstring>

#include "redis/commit_protocol.hpp"
#include "redis/scripts.hpp"
#include "redis/slot_cache.hpp"

namespace qorm::redis {
namespace {

std::unique_ptr<SlotImage> Image(int64_t version) {
    auto image = std::make_unique<SlotImage>("QORM", "7");
    image->version = version;
    return image;
}

// Keys that fall in the same shard of a cache (of 64 shards).
std::vector<std::string> SameShard(size_t count) {
    std::vector<std::string> keys;
    const size_t shard = std::hash<std::string>{}("k0") % 64;
    for (int i = 0; keys.size() < count; ++i) {
        std::string key = "k" + std::to_string(i);
        if (std::hash<std::string>{}(key) % 64 == shard) keys.push_back(std::move(key));
    }
    return keys;
}

TEST(SlotCache, KeepsAnImageUntilTwoTurnoversAndHandsItOutOnce) {
    ManualClock clock;
    SlotCache cache(clock, std::chrono::milliseconds(100), 1024);
    const std::vector<std::string> keys = SameShard(2);
    cache.Put(keys[0], Image(1));
    clock.Advance(std::chrono::milliseconds(150));  // one turnover: kept, in the older generation
    auto taken = cache.Take(keys[0]);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->version, 1);
    EXPECT_EQ(cache.Take(keys[0]), nullptr);  // taken out for one lease only

    cache.Put(keys[0], std::move(taken));
    clock.Advance(std::chrono::milliseconds(99));
    EXPECT_EQ(cache.Take(keys[1]), nullptr);  // within the period: no turnover
    clock.Advance(std::chrono::milliseconds(1));
    EXPECT_EQ(cache.Take(keys[1]), nullptr);  // a period on: the image moves to the older generation
    clock.Advance(std::chrono::milliseconds(100));
    EXPECT_EQ(cache.Take(keys[0]), nullptr);  // and at the next turnover it is gone
}

TEST(SlotCache, AFullShardTurnsOverEarly) {
    ManualClock clock;
    // One image per shard: the second image put into a shard pushes the first into the older
    // generation, the third drops it.
    SlotCache cache(clock, std::chrono::hours(1), 64);
    const std::vector<std::string> keys = SameShard(3);
    for (size_t i = 0; i < keys.size(); ++i) cache.Put(keys[i], Image(static_cast<int64_t>(i)));
    EXPECT_EQ(cache.Take(keys[0]), nullptr);
    EXPECT_NE(cache.Take(keys[1]), nullptr);
    EXPECT_NE(cache.Take(keys[2]), nullptr);
}

Reply Integer(long long v) {
    auto* r = static_cast<redisReply*>(calloc(1, sizeof(redisReply)));
    r->type = REDIS_REPLY_INTEGER;
    r->integer = v;
    return Reply(r);
}

// ROLE's answer on a primary with `replicas` connected replicas.
Reply Role(size_t replicas) {
    auto make = [](int type) {
        auto* r = static_cast<redisReply*>(calloc(1, sizeof(redisReply)));
        r->type = type;
        return r;
    };
    redisReply* role = make(REDIS_REPLY_ARRAY);
    role->elements = 3;
    role->element = static_cast<redisReply**>(calloc(3, sizeof(redisReply*)));
    role->element[0] = make(REDIS_REPLY_STRING);
    role->element[0]->str = strdup("master");
    role->element[0]->len = 6;
    role->element[1] = make(REDIS_REPLY_INTEGER);
    role->element[2] = make(REDIS_REPLY_ARRAY);
    role->element[2]->elements = replicas;
    role->element[2]->element = static_cast<redisReply**>(calloc(replicas + 1, sizeof(redisReply*)));
    for (size_t i = 0; i < replicas; ++i) role->element[2]->element[i] = make(REDIS_REPLY_ARRAY);
    return Reply(role);
}

using After = ReplicaWaits::After;

TEST(ReplicaWaits, ADegradedNodeStopsWaitingAndAsksItsRoleOnceASecondUntilItsReplicasAreBack) {
    ManualClock clock;
    EXPECT_EQ(ReplicaWaits(clock, 0, std::chrono::milliseconds(1000)).Next("a:1", std::nullopt).kind,
              After::kNone);  // none wanted

    ReplicaWaits waits(clock, 2, std::chrono::milliseconds(1000));
    After after = waits.Next("a:1", std::nullopt);
    ASSERT_EQ(after.kind, After::kWait);
    EXPECT_EQ(*after.command, (Command{"WAIT", "2", "250"}));  // a quarter of the time-out
    waits.Check("a:1", after.kind, *Integer(2));
    EXPECT_EQ(waits.Short(), 0);
    EXPECT_EQ(waits.Degraded(), 0);

    // Fell short: not degraded by that alone (a replica cut off from its primary is still listed,
    // and could be promoted without the write) ...
    EXPECT_TRUE(waits.Check("a:1", After::kWait, *Integer(1)));
    EXPECT_EQ(waits.Short(), 1);
    EXPECT_EQ(waits.Degraded(), 0);
    EXPECT_EQ(waits.Next("a:1", std::nullopt).kind, After::kWait);
    // ... but once its ROLE lists too few replicas to take over.
    waits.Lone("a:1", "its ROLE lists 1");
    EXPECT_EQ(waits.Degraded(), 1);
    EXPECT_EQ(waits.Next("a:1", std::nullopt).kind, After::kNone);  // no WAIT to stack up
    EXPECT_EQ(waits.Next("b:1", std::nullopt).kind, After::kWait);  // another node is not held back
    clock.Advance(std::chrono::milliseconds(999));
    EXPECT_EQ(waits.Next("a:1", std::nullopt).kind, After::kNone);
    EXPECT_EQ(waits.Short(), 3);  // the writes that did not wait count as short
    clock.Advance(std::chrono::milliseconds(1));
    after = waits.Next("a:1", std::nullopt);
    ASSERT_EQ(after.kind, After::kRole);
    EXPECT_EQ(*after.command, Command{"ROLE"});
    EXPECT_EQ(waits.Next("a:1", std::nullopt).kind, After::kNone);  // one ROLE a second
    waits.Check("a:1", after.kind, *Role(1));                       // still short of replicas
    EXPECT_EQ(waits.Degraded(), 1);
    clock.Advance(std::chrono::seconds(1));
    after = waits.Next("a:1", std::nullopt);
    ASSERT_EQ(after.kind, After::kRole);
    waits.Check("a:1", after.kind, *Role(2));
    EXPECT_EQ(waits.Degraded(), 0);
    EXPECT_EQ(waits.Next("a:1", std::nullopt).kind, After::kWait);
}

TEST(ReplicaWaits, ANodeTheClusterMapListsWithoutReplicasIsDegradedBeforeAnyWait) {
    ManualClock clock;
    ReplicaWaits waits(clock, 1, std::chrono::milliseconds(1000));
    EXPECT_EQ(waits.Next("a:1", 1).kind, After::kWait);
    EXPECT_EQ(waits.Next("b:1", 0).kind, After::kNone);
    EXPECT_EQ(waits.Degraded(), 1);
    EXPECT_EQ(waits.Short(), 1);
}

TEST(CommitProtocol, TurnsAndAnswers) {
    EXPECT_TRUE(TurnOf("123:456", "123"));
    for (const char* other : {"1234:456", "12:456", "123", "", "x123:456"}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(TurnOf(other, "123"));
    }
    EXPECT_EQ(CommitAnswerOf(*Integer(1)), CommitAnswer::kApplied);
    EXPECT_EQ(CommitAnswerOf(*Integer(0)), CommitAnswer::kRefused);
    EXPECT_EQ(CommitAnswerOf(*Integer(2)), CommitAnswer::kChanged);
    EXPECT_EQ(CommitAnswerOf(*Integer(-1)), CommitAnswer::kLate);
    EXPECT_EQ(CommitAnswerOf(*Integer(7)), std::nullopt);
    EXPECT_EQ(TurnMilliseconds(std::chrono::milliseconds(1000)), 50);
    EXPECT_EQ(TurnMilliseconds(std::chrono::milliseconds(10)), 1);
}

// A commit sends only the pieces of a long text that changed, and names those it no longer needs.
TEST(Pieces, ACommitSendsTheChangedPiecesAndDropsTheSurplus) {
    const std::string a(64, 'a'), b(64, 'b');
    const std::string huge(kMostPieces * kPieceBytes + 1, 'h');
    struct Case {
        const char* name;
        std::optional<std::string> was;
        std::string text;
        std::vector<std::string> pairs, gone;
    };
    const std::vector<Case> cases = {
        {"short, new", std::nullopt, "x", {"Data", "x"}, {}},
        {"empty", std::string("x"), "", {"Data", ""}, {}},
        {"long, new", std::nullopt, a + b + "c", {"Data", a, "Data~1", b, "Data~2", "c"}, {}},
        {"last piece changed", a + b + "c", a + b + "d", {"Data~2", "d"}, {}},
        {"grew", a, a + "z", {"Data~1", "z"}, {}},
        {"shrank within a piece", a + b + "c", a + "q", {"Data~1", "q"}, {"Data~2"}},
        {"cut at a piece's end", a + b + "c", a, {}, {"Data~1", "Data~2"}},
        {"too long for pieces: whole", a + b, huge, {"Data", huge}, {"Data~1"}},
        {"whole before: every piece", huge, a + b, {"Data", a, "Data~1", b}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> pairs, gone;
        AppendPieces("Data", c.text, c.was, pairs, gone);
        EXPECT_EQ(pairs, c.pairs);
        EXPECT_EQ(gone, c.gone);
    }
    EXPECT_EQ(PieceCount(0), 1U);
    EXPECT_EQ(PieceCount(64), 1U);
    EXPECT_EQ(PieceCount(65), 2U);
    EXPECT_EQ(PieceCount(huge.size()), 1U);
}

// A batch is the protocol's bytes as they are written, with the deadline's place known; the
// cluster's ASKING and the fall-back to a script's text keep both whole.
TEST(Batch, FormatsItsCommandsAndKeepsTheDeadlineInPlace) {
    const std::string zeros(kStampWidth, '0');
    const std::string stamp = "$16\r\n" + zeros + "\r\n";
    const std::string wait = "*3\r\n$4\r\nWAIT\r\n$1\r\n1\r\n$3\r\n250\r\n";
    const std::string asking = "*1\r\n$6\r\nASKING\r\n";
    Batch batch;
    batch.Begin();
    batch.Arg("EVALSHA");
    batch.Arg("abc");
    batch.Arg(int64_t{1});
    batch.Arg("k");
    batch.DeadlineArg(std::chrono::milliseconds(500));
    batch.Arg(int64_t{-7});
    batch.Arg("");
    batch.End();
    batch.Add({"WAIT", "1", "250"});
    const std::string script =
        "*7\r\n$7\r\nEVALSHA\r\n$3\r\nabc\r\n$1\r\n1\r\n$1\r\nk\r\n" + stamp + "$2\r\n-7\r\n$0\r\n\r\n";
    EXPECT_EQ(batch.bytes(), script + wait);
    EXPECT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch.within(), std::chrono::milliseconds(500));
    // The deadline's digits, wherever the bytes went.
    const auto stampedAt = [&stamp](const Batch& b) {
        return b.bytes().substr(b.stampAt() - 5, stamp.size());
    };
    EXPECT_EQ(stampedAt(batch), stamp);

    const Batch asked = batch.WithAsking();
    EXPECT_EQ(asked.bytes(), asking + script + asking + wait);
    EXPECT_EQ(asked.size(), 4u);
    EXPECT_EQ(stampedAt(asked), stamp);
    EXPECT_EQ(asked.within(), batch.within());
    // A deadline in a later command stays in place as that command is ended.
    Batch later;
    later.Add({"PING"});
    later.Begin();
    later.Arg("EVALSHA");
    later.DeadlineArg(std::chrono::milliseconds(1));
    later.End();
    EXPECT_EQ(later.bytes(), "*1\r\n$4\r\nPING\r\n*2\r\n$7\r\nEVALSHA\r\n" + stamp);
    EXPECT_EQ(stampedAt(later), stamp);

    EXPECT_TRUE(batch.ReplaceHead("EVALSHA", "EVAL", "return 1"));
    const std::string source =
        "*7\r\n$4\r\nEVAL\r\n$8\r\nreturn 1\r\n$1\r\n1\r\n$1\r\nk\r\n" + stamp + "$2\r\n-7\r\n$0\r\n\r\n";
    EXPECT_EQ(batch.bytes(), source + wait);
    EXPECT_EQ(stampedAt(batch), stamp);
    EXPECT_EQ(batch.WithAsking().bytes(), asking + source + asking + wait);
    EXPECT_EQ(stampedAt(batch.WithAsking()), stamp);
    EXPECT_FALSE(batch.ReplaceHead("EVALSHA", "EVAL", "return 1"));
    EXPECT_EQ(Batch().stampAt(), SIZE_MAX);
    EXPECT_EQ(Batch(std::vector<Command>{{"GET", "k"}}).bytes(), "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n");
}

// The fingerprint a commit brings is the one the scripts compute: the last nine digits in base 36.
TEST(Fingerprint, IsTheLastNineDigitsInSixBase36Digits) {
    EXPECT_EQ(Fingerprint(2046747334290707769), "4t2vjt");
    EXPECT_EQ(Fingerprint(1), "000001");
    EXPECT_EQ(Fingerprint(999'999'999), "gjdgxr");
    EXPECT_EQ(Fingerprint(1'000'000'000), "000000");
}

}  // namespace
}  // namespace qorm::redis
