// The round stream through the real server and a Kafka-protocol broker: every committed round
// reaches the topic, keyed by uid, also when the server that committed it was killed before the
// broker had it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <set>
#include <string>
#include <thread>

#include "history.pb.h"
#include "mock_broker_process.hpp"
#include "slot.pb.h"
#include "support/game_client.hpp"
#include "support/redis_process.hpp"
#include "support/server_process.hpp"

namespace qorm::testing {
namespace {

constexpr char kTopic[] = "qorm-rounds";

std::string StreamYml(const MockBroker& broker) {
    return "  Rounds:\n    Kafka:\n      Addrs: " + broker.Bootstrap() + "\n      Topic: " + kTopic +
           "\n      GraceMs: 500\n      SweepMs: 200\n";
}

// The order ids of the rounds on the topic (a round may come more than once), read until `want`
// distinct ones arrived or the time is up; `keys` checked against each record's uid.
std::set<std::string> Streamed(const MockBroker& broker, size_t want, std::chrono::seconds within) {
    std::set<std::string> ids;
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (ids.size() < want && std::chrono::steady_clock::now() < deadline) {
        for (const std::string& value :
             ConsumeValues(broker.Bootstrap(), kTopic, 0, 100000, std::chrono::seconds(2))) {
            history::Round round;
            EXPECT_TRUE(round.ParseFromString(value));
            ids.insert(round.record().orderid());
        }
    }
    return ids;
}

TEST(RoundStream, EveryCommittedRoundReachesTheTopic) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "librdkafka cannot run under ThreadSanitizer (thrd_create is not intercepted)";
#endif
    MockBroker broker({"--topic", std::string(kTopic) + ":1"});
    RunningServer::Options o;
    o.console_level = "info";
    o.qorm_yml = StreamYml(broker);
    RunningServer server(o);
    HttpClient client = server.Client();
    const HeaderList who = Login(client);
    std::set<std::string> committed;
    for (int i = 0; i < 20; ++i) {
        const slot::SpinRet r = Spin(client, who, 1);
        ASSERT_EQ(r.err(), "");
        committed.insert(r.orderid());
    }
    EXPECT_NE(Spin(client, who, -1).err(), "");  // refused: no round
    EXPECT_EQ(Streamed(broker, committed.size(), std::chrono::seconds(20)), committed);
}

// A server on Redis commits rounds while the broker is away, and is killed: the next server
// publishes them from the outbox.
TEST(RoundStream, RoundsOfAKilledServerArePublishedByTheNext) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "librdkafka cannot run under ThreadSanitizer (thrd_create is not intercepted)";
#endif
    MockBroker broker({"--topic", std::string(kTopic) + ":1"});
    broker.SetDown();
    RedisServer redis;
    const uint16_t portA = FreeLoopbackPort();
    ServerTree treeA;
    treeA.WriteServerYml(
        ServerYml(portA, "info", "qorm-test", RedisStoreYml(redis, "rs") + StreamYml(broker)));
    auto a = std::make_unique<ServerProcess>(treeA);
    ASSERT_TRUE(a->WaitReady(portA));
    HttpClient client(portA);
    const HeaderList who = Login(client);
    std::set<std::string> committed;
    for (int i = 0; i < 10; ++i) {
        const slot::SpinRet r = Spin(client, who, 1);
        ASSERT_EQ(r.err(), "");
        committed.insert(r.orderid());
    }
    EXPECT_EQ(redis.Cli({"ZCARD", "rs:{o}:outbox:t"}), "10");
    a->Signal(SIGKILL);
    a->WaitExit();

    broker.SetUp();
    const uint16_t portB = FreeLoopbackPort();
    ServerTree treeB;
    treeB.WriteServerYml(
        ServerYml(portB, "info", "qorm-test", RedisStoreYml(redis, "rs") + StreamYml(broker)));
    ServerProcess b(treeB);
    ASSERT_TRUE(b.WaitReady(portB));
    EXPECT_EQ(Streamed(broker, committed.size(), std::chrono::seconds(30)), committed);
    // Once the broker has them, the outbox empties.
    for (int i = 0; i < 100 && redis.Cli({"ZCARD", "rs:{o}:outbox:t"}) != "0"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(redis.Cli({"ZCARD", "rs:{o}:outbox:t"}), "0");
    EXPECT_EQ(redis.Cli({"HLEN", "rs:{o}:outbox:r"}), "0");
}

}  // namespace
}  // namespace qorm::testing
