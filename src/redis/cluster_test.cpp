/*
 * Checks key hashing, slot maps and redirect parsing without a server. Parse feeds handwritten
 * protocol text to hiredis, so the code under test gets replies of the same form as from a
 * connection. Besides good input, the cases cover gaps in the slot range, missing hosts and text
 * that must be refused.
 */
#include "redis/cluster.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace qorm::redis {
namespace {

// A reply parsed by hiredis from protocol text.
Reply Parse(std::string_view resp) {
    redisReader* reader = redisReaderCreate();
    redisReaderFeed(reader, resp.data(), resp.size());
    void* reply = nullptr;
    // Text cut short also gives REDIS_OK, but with a null reply, so the counts and lengths written
    // in the test data must match their contents. A finished reply is handed over by the reader
    // and outlives it.
    EXPECT_EQ(redisReaderGetReply(reader, &reply), REDIS_OK);
    redisReaderFree(reader);
    return Reply(static_cast<redisReply*>(reply));
}

TEST(KeySlot, MatchesRedisClusterHashing) {
    struct Case {
        const char* key;
        uint16_t slot;
    };
    // Values as Redis's CLUSTER KEYSLOT gives them.
    for (const Case c : {Case{"foo", 12182}, Case{"bar", 5061}, Case{"", 0}}) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(KeySlot(c.key), c.slot);
    }
    // Only the first non-empty {...} counts.
    EXPECT_EQ(KeySlot("{user1000}.following"), KeySlot("user1000"));
    EXPECT_EQ(KeySlot("foo{bar}{zap}"), KeySlot("bar"));
    // The tag runs from the first '{' to the first '}', so the second '{' is part of it.
    EXPECT_EQ(KeySlot("foo{{bar}}zap"), KeySlot("{bar"));
    EXPECT_EQ(KeySlot("foo{}{bar}"), KeySlot("foo{}{bar}"));
    // An empty first pair ends the search for a tag; the later {bar} is not used in its place.
    EXPECT_NE(KeySlot("foo{}{bar}"), KeySlot("bar"));
    EXPECT_EQ(KeySlot("qorm:{4:QORM100001}"), KeySlot("4:QORM100001"));
}

TEST(SlotMap, ReadsClusterSlotsAndMovedAnswers) {
    // Two ranges cover all the slots. The first lists a primary on port 7000 and a replica on
    // 7003; the second has a primary with an empty host and no replica.
    const Reply slots = Parse(
        "*2\r\n"
        "*4\r\n:0\r\n:8191\r\n*3\r\n$9\r\n127.0.0.1\r\n:7000\r\n$2\r\nid\r\n*3\r\n$9\r\n127.0.0.1\r\n:"
        "7003\r\n$"
        "2\r\nid\r\n"
        "*3\r\n:8192\r\n:16383\r\n*3\r\n$0\r\n\r\n:7001\r\n$2\r\nid\r\n");
    const auto map = SlotMap::FromClusterSlots(*slots, Address{"10.0.0.9", "7005"});
    ASSERT_TRUE(map);
    // Two, not three: the replica is counted but not listed as a primary.
    ASSERT_EQ(map->Primaries().size(), 2u);
    EXPECT_EQ(map->PrimaryOf(0)->Text(), "127.0.0.1:7000");
    EXPECT_EQ(map->PrimaryOf(8191)->Text(), "127.0.0.1:7000");
    EXPECT_EQ(map->PrimaryOf(8192)->Text(), "10.0.0.9:7001");  // no host: the node asked
    const SlotMap moved = map->With(5, Address{"127.0.0.1", "7001"});
    EXPECT_EQ(moved.PrimaryOf(5)->Text(), "127.0.0.1:7001");
    EXPECT_EQ(moved.PrimaryOf(6)->Text(), "127.0.0.1:7000");
    // The map that With was called on still gives the old owner.
    EXPECT_EQ(map->PrimaryOf(5)->Text(), "127.0.0.1:7000");

    // This range stops at 99, so 100 is the first slot without an owner. Its primary has just a
    // host and a port, which is enough.
    const Reply partial = Parse("*1\r\n*3\r\n:0\r\n:99\r\n*2\r\n$1\r\nh\r\n:1\r\n");
    const auto holes = SlotMap::FromClusterSlots(*partial, Address{"x", "1"});
    ASSERT_TRUE(holes);
    EXPECT_EQ(holes->PrimaryOf(100), nullptr);
    EXPECT_FALSE(SlotMap::FromClusterSlots(*Parse("+OK\r\n"), Address{"x", "1"}));
    // The last slot, 99999, is beyond 16383, so the reply is refused rather than cut to fit.
    EXPECT_FALSE(SlotMap::FromClusterSlots(*Parse("*1\r\n*3\r\n:5\r\n:99999\r\n*2\r\n$1\r\nh\r\n:1\r\n"),
                                           Address{"x", "1"}));
}

TEST(Redirect, ParsesTheClusterErrors) {
    const auto moved = RedirectOf(*Parse("-MOVED 3999 127.0.0.1:6381\r\n"));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->kind, Redirect::kMoved);
    EXPECT_EQ(moved->slot, 3999);
    EXPECT_EQ(moved->node.Text(), "127.0.0.1:6381");
    // Nothing stands before the colon, so the host comes back empty, which leaves the caller to
    // use the node that answered.
    const auto ask = RedirectOf(*Parse("-ASK 1 :7002\r\n"));
    ASSERT_TRUE(ask);
    EXPECT_EQ(ask->kind, Redirect::kAsk);
    EXPECT_EQ(ask->node.host, "");
    EXPECT_EQ(ask->node.port, "7002");
    EXPECT_EQ(RedirectOf(*Parse("-TRYAGAIN Multiple keys request during rehashing of slot\r\n"))->kind,
              Redirect::kTryAgain);
    EXPECT_EQ(RedirectOf(*Parse("-CLUSTERDOWN The cluster is down\r\n"))->kind, Redirect::kDown);
    // The host has colons of its own; splitting at the last one leaves "fe80::1" whole.
    EXPECT_EQ(RedirectOf(*Parse("-MOVED 7 fe80::1:6381\r\n"))->node.host, "fe80::1");
    EXPECT_EQ(RedirectOf(*Parse("-MOVED 7 fe80::1:6381\r\n"))->node.port, "6381");
    EXPECT_FALSE(RedirectOf(*Parse("-ERR wrong\r\n")));
    EXPECT_FALSE(RedirectOf(*Parse("-MOVED x 1:2\r\n")));
    // A bulk string is not an error reply, so its text is not looked at.
    EXPECT_FALSE(RedirectOf(*Parse("$5\r\nMOVED\r\n")));
}

}  // namespace
}  // namespace qorm::redis
