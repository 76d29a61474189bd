// The logger's Kafka output against a real Kafka-protocol broker on loopback (librdkafka's mock
// cluster in the qorm-kafka-mock process): start-up, byte-for-byte delivery, levels per output,
// a broker that goes away and comes back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "log/log_core.hpp"
#include "log/log_test_util.hpp"
#include "mock_broker_process.hpp"

namespace qorm::log {
namespace {

using qorm::testing::ConsumeValues;
using qorm::testing::MockBroker;
using ::testing::HasSubstr;
using testing::ScratchDir;
using ::testing::StartsWith;
using testing::StreamFile;

constexpr char kTopic[] = "qorm-log";
constexpr auto kReadLimit = std::chrono::seconds(20);  // upper bound; reads end as soon as all arrived

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

class KafkaOutputTest : public ::testing::Test {
  protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        // librdkafka starts its threads with C11 thrd_create, which this ThreadSanitizer does not
        // intercept: the first allocation on such a thread crashes inside the sanitizer.
        GTEST_SKIP() << "librdkafka cannot run under ThreadSanitizer (thrd_create is not intercepted)";
#endif
    }

    LogConfig Config(const std::string& bootstrap, int32_t partition, const std::string& kafka_level) {
        LogConfig cfg;
        cfg.Stdout = "stdout";
        cfg.Level = "debug";
        cfg.LogKafkaConfig.Enable = true;
        cfg.LogKafkaConfig.Topic = kTopic;
        cfg.LogKafkaConfig.Partition = partition;
        cfg.LogKafkaConfig.Addrs = {bootstrap};
        cfg.LogKafkaConfig.Level = kafka_level;
        return cfg;
    }
    LoggerOptions Options() {
        LoggerOptions o;
        o.working_dir = "/srv/game/bin";
        o.stdout_fd = out_.fd();
        o.stderr_fd = err_.fd();
        return o;
    }

    ScratchDir dir_;
    StreamFile out_{dir_ / "stdout"};
    StreamFile err_{dir_ / "stderr"};
};

TEST_F(KafkaOutputTest, UnreachableBrokersFailTheStart) {
    LoggerOptions o = Options();
    o.kafka.connect_timeout = std::chrono::seconds(2);
    struct Case {
        const char* name;
        std::vector<std::string> addrs;
        const char* detail;
    } cases[] = {
        {"nothing listens", {"127.0.0.1:1"}, "(brokers 127.0.0.1:1)"},
        {"no address", {}, "no broker address configured"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogConfig cfg = Config("", 0, "info");
        cfg.LogKafkaConfig.Addrs = c.addrs;
        Logger* before = CurrentLogger();
        try {
            InitLoggerWithConfig(cfg, o);
            ADD_FAILURE() << "start-up succeeded";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            EXPECT_THAT(what, StartsWith("connect kafka failed: "));
            EXPECT_THAT(what, HasSubstr(c.detail));
            EXPECT_EQ(what.back(), '\n');
        }
        EXPECT_EQ(CurrentLogger(), before);  // nothing installed
    }
}

TEST_F(KafkaOutputTest, EntriesArriveByteForByteFilteredByTheKafkaLevel) {
    MockBroker broker({"--topic", std::string(kTopic) + ":3"});
    auto logger = NewLogger(Config(broker.Bootstrap(), 2, "warn"), Options());
    logger->Log(Level::Debug, Site{"/a.cpp", 1}, "调试");
    logger->Log(Level::Info, Site{"/a.cpp", 2}, "信息");
    logger->Log(Level::Warn, Site{"/a.cpp", 3}, "警告 100%");
    logger->Log(Level::Error, QLOG_SITE_, "错误");  // carries its call stack
    logger->Log(Level::Warn, Site{"/a.cpp", 5}, "last");

    // The console (debug) has all five; Kafka (warn) the last three, each exactly as printed.
    std::string console_warn_and_above;
    int entries = 0;
    for (const auto& line : Lines(out_.Text())) {
        if (line.find("\tDEBUG\t") != std::string::npos || line.find("\tINFO\t") != std::string::npos) {
            ++entries;
            continue;
        }
        console_warn_and_above += line + "\n";
    }
    EXPECT_EQ(entries, 2);
    const auto values = ConsumeValues(broker.Bootstrap(), kTopic, 2, 3, kReadLimit);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_THAT(values[0], HasSubstr("\tWARN\t"));
    EXPECT_THAT(values[1], HasSubstr("KafkaOutputTest_EntriesArriveByteForByteFilteredByTheKafkaLevel_Test"));
    EXPECT_EQ(values[0] + values[1] + values[2], console_warn_and_above);
    EXPECT_EQ(err_.Text(), "");
    EXPECT_TRUE(ConsumeValues(broker.Bootstrap(), kTopic, 0, 1, std::chrono::seconds(1)).empty());
}

TEST_F(KafkaOutputTest, ConcurrentSendsEachWaitForTheirOwnMessage) {
    MockBroker broker({"--topic", std::string(kTopic) + ":1"});
    auto logger = NewLogger(Config(broker.Bootstrap(), 0, "info"), Options());
    constexpr int kThreads = 4, kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                logger->Log(Level::Info, Site{"/a.cpp", t}, std::to_string(t * 100 + i));
        });
    }
    for (auto& th : threads) th.join();
    auto values = ConsumeValues(broker.Bootstrap(), kTopic, 0, kThreads * kEach, kReadLimit);
    auto console = Lines(out_.Text());
    ASSERT_EQ(values.size(), static_cast<size_t>(kThreads * kEach));
    for (auto& v : values) v.pop_back();  // the line break
    std::sort(values.begin(), values.end());
    std::sort(console.begin(), console.end());
    EXPECT_EQ(values, console);
}

TEST_F(KafkaOutputTest, BrokerGoneBoundsTheCallAndEntriesFlowAgainWhenItIsBack) {
    MockBroker broker({"--topic", std::string(kTopic) + ":1"});
    auto logger = NewLogger(Config(broker.Bootstrap(), 0, "info"), Options());
    logger->Log(Level::Info, Site{"/a.cpp", 1}, "before");

    broker.SetDown();
    const auto start = std::chrono::steady_clock::now();
    logger->Log(Level::Info, Site{"/a.cpp", 2}, "while down");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(10));  // the send gives up after about 5 s, or sooner
    // The failure is told once the send has given up: at once, or by its late report.
    for (int i = 0; i < 200 && Lines(err_.Text()).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto err_lines = Lines(err_.Text());
    ASSERT_EQ(err_lines.size(), 1u);
    EXPECT_THAT(err_lines[0], HasSubstr(" write error: kafka: "));
    const auto console = Lines(out_.Text());
    ASSERT_EQ(console.size(), 2u);                                    // the console still got the entry
    EXPECT_GE(err_lines[0].substr(0, 23), console[1].substr(0, 23));  // stamped when it was known

    broker.SetUp();
    logger->Log(Level::Info, Site{"/a.cpp", 3}, "after");
    EXPECT_EQ(Lines(err_.Text()).size(), 1u);
    const auto values = ConsumeValues(broker.Bootstrap(), kTopic, 0, 2, kReadLimit);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_THAT(values[0], HasSubstr("\tbefore\n"));
    EXPECT_THAT(values[1], HasSubstr("\tafter\n"));
}

// While the brokers are away, entries do not each wait out the send time-out: the serving thread
// they run on is held for a moment, not for seconds per entry; each failure is still told.
TEST_F(KafkaOutputTest, AnOutageHoldsLoggingCallsOnlyBriefly) {
    MockBroker broker({"--topic", std::string(kTopic) + ":1"});
    auto logger = NewLogger(Config(broker.Bootstrap(), 0, "info"), Options());
    logger->Log(Level::Info, Site{"/a.cpp", 1}, "before");
    broker.SetDown();
    for (int i = 0; i < 5; ++i) logger->Log(Level::Info, Site{"/a.cpp", 2}, "first while down");
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) logger->Log(Level::Info, Site{"/a.cpp", 3}, "while down");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));  // not 20 x 5 s
    for (int i = 0; i < 400 && Lines(err_.Text()).size() < 25; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Lines(err_.Text()).size(), 25u);  // every entry's failure told
    broker.SetUp();
    logger->Log(Level::Info, Site{"/a.cpp", 4}, "after");
    const auto values = ConsumeValues(broker.Bootstrap(), kTopic, 0, 2, kReadLimit);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_THAT(values[1], HasSubstr("\tafter\n"));
}

TEST_F(KafkaOutputTest, BrokerProcessKilledBoundsTheCall) {
    auto broker =
        std::make_unique<MockBroker>(std::vector<std::string>{"--topic", std::string(kTopic) + ":1"});
    auto logger = NewLogger(Config(broker->Bootstrap(), 0, "info"), Options());
    logger->Log(Level::Info, Site{"/a.cpp", 1}, "before");
    broker->Kill();
    const auto start = std::chrono::steady_clock::now();
    logger->Log(Level::Error, Site{"/a.cpp", 2}, "broker gone");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    for (int i = 0; i < 200 && err_.Text().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_THAT(err_.Text(), HasSubstr(" write error: kafka: "));
    EXPECT_THAT(out_.Text(), HasSubstr("\tbroker gone\n"));
}

}  // namespace
}  // namespace qorm::log
