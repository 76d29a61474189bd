// The Redis store's parts that need no Redis: the kept-slot cache's turnover and the spell without
// replica waits, both on a manual clock.
#include <gtest/gtest.h>

#include "redis/commit_protocol.hpp"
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

TEST(ReplicaWaits, AShortWaitStopsWaitsForASecondAndCountsTheWritesMeanwhile) {
    ManualClock clock;
    EXPECT_FALSE(ReplicaWaits(clock, 0, std::chrono::milliseconds(1000)).Next());  // none wanted

    ReplicaWaits waits(clock, 2, std::chrono::milliseconds(1000));
    const std::optional<Command> wait = waits.Next();
    ASSERT_TRUE(wait);
    EXPECT_EQ(*wait, (Command{"WAIT", "2", "250"}));  // a quarter of the time-out
    waits.Check("k", *Integer(2));
    EXPECT_EQ(waits.Short(), 0);

    waits.Check("k", *Integer(1));  // fell short
    EXPECT_EQ(waits.Short(), 1);
    EXPECT_FALSE(waits.Next());
    clock.Advance(std::chrono::milliseconds(999));
    EXPECT_FALSE(waits.Next());
    EXPECT_EQ(waits.Short(), 3);  // the writes that did not wait count as short
    clock.Advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(waits.Next());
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

}  // namespace
}  // namespace qorm::redis
