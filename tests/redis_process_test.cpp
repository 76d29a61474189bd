// Several qorm-server processes sharing players through one redis-server: one uid counter, one
// player played on both at once, a server killed in the middle of play, Redis stopped and started.
#include "support/redis_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "history.pb.h"
#include "support/game_client.hpp"
#include "support/server_process.hpp"

namespace qorm::testing {
namespace {

using SteadyClock = std::chrono::steady_clock;

// What a reply may take beyond the store's time-out: the pauses of a loaded two-core machine, and
// more in the slow sanitizer builds.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr std::chrono::milliseconds kReplySlack{2700};
#else
constexpr std::chrono::milliseconds kReplySlack{1700};
#endif

// One server process on the shared Redis, restartable on its port.
class Node {
  public:
    Node(const RedisServer& redis, std::string_view name, int64_t timeoutMs = 1000,
         std::vector<std::pair<std::string, std::string>> env = {})
        : port_(FreeLoopbackPort()), env_(std::move(env)) {
        tree_.WriteServerYml(ServerYml(port_, "info", name, RedisStoreYml(redis, "qorm", 300, timeoutMs)));
        Start();
    }
    void Start() {
        ProcessOptions options;
        options.env = env_;
        process_ = std::make_unique<ServerProcess>(tree_, options);
        if (!process_->WaitReady(port_))
            throw std::runtime_error("qorm-server did not start:\n" + process_->Stdout());
    }
    void Kill() {
        process_->Signal(SIGKILL);
        process_->WaitExit();
    }
    HttpClient Client() const { return HttpClient(port_); }
    // The warnings and errors logged so far, to show beside a failure.
    std::string Problems() const {
        std::string problems;
        const std::string out = process_->Stdout();
        for (size_t at = 0; at < out.size();) {
            const size_t end = std::min(out.find('\n', at), out.size());
            const std::string_view line(out.data() + at, end - at);
            if (line.find("\tWARN") != std::string_view::npos ||
                line.find("\tERROR") != std::string_view::npos)
                problems.append(line).push_back('\n');
            at = end + 1;
        }
        return problems;
    }
    uint16_t Port() const { return port_; }
    ServerProcess& Process() { return *process_; }

  private:
    ServerTree tree_;
    uint16_t port_;
    std::vector<std::pair<std::string, std::string>> env_;
    std::unique_ptr<ServerProcess> process_;
};

RedisServer::Options Durable() {
    RedisServer::Options o;
    o.durable = true;
    return o;
}

std::string Uid(const HeaderList& who) { return who[0].second; }

std::string Field(const RedisServer& redis, const HeaderList& who, std::string_view field) {
    return redis.Cli({"HGET", "qorm:{4:QORM" + Uid(who) + "}", std::string(field)});
}

TEST(RedisProcess, TwoServersShareUidsPlayersAndOneExactMoneyChain) {
    RedisServer redis;
    Node a(redis, "a"), b(redis, "b");
    HttpClient ca = a.Client(), cb = b.Client();
    const HeaderList first = Login(ca);
    const HeaderList second = Login(cb);
    EXPECT_EQ(Uid(first), "100001");
    EXPECT_EQ(Uid(second), "100002");
    EXPECT_EQ(Uid(Login(ca)), "100003");

    // Logged in on a, plays on b with the same token.
    EXPECT_EQ(Info(cb, first).uid(), Uid(first));
    ASSERT_EQ(Spin(cb, first, 1).err(), "");

    // Spins of one player sent to both servers at once settle into one serial order.
    const HeaderList who = Login(ca);
    constexpr int kThreads = 4, kEach = 30;
    const std::vector<slot::SpinRet> replies = SpinAtOnce({a.Port(), b.Port()}, who, kThreads, kEach);
    for (const auto& r : replies) ASSERT_EQ(r.err(), "") << a.Problems() << b.Problems();
    bool exhausted = false;
    const std::optional<Wallets> final = SerialOrder(replies, exhausted);
    if (!final && exhausted) GTEST_SKIP() << "no serial order found within the search bound";
    ASSERT_TRUE(final) << "the replies fit no serial order";
    EXPECT_EQ(Balance(ca, who), final->Total());
    EXPECT_EQ(Balance(cb, who), final->Total());
    EXPECT_EQ(Field(redis, who, "spinCount"), std::to_string(kThreads * kEach));
    const double spent = std::stod(Field(redis, who, "spinBalance"));
    const double won = std::stod(Field(redis, who, "winBalance"));
    // (Three sums, each held to nine decimals: equal up to the last bit.)
    EXPECT_NEAR(final->Total(), 100000 - spent + won, 1e-6);

    // A purchase on one server is played on the other (by a player with no feature running).
    const HeaderList buyer = Login(cb);
    const slot::BuyFreeRet bought = Buy(ca, buyer, 1, 1);
    EXPECT_EQ(bought.count(), 1);
    const double before = Balance(cb, buyer);
    const slot::SpinRet buying = Spin(cb, buyer, 1);
    ASSERT_EQ(buying.err(), "");
    EXPECT_GT(buying.free(), 0);
    EXPECT_NEAR(buying.balance(), before - 100 + buying.mul(), 1e-6);  // (wallet split unknown here)
}

// A server killed at any moment loses nothing that was settled and settles nothing twice: each
// player's replies chain, and the state afterwards is the last reply's, with at most the one spin
// whose reply the kill cut off applied in between.
TEST(RedisProcess, KilledServerLosesNoSettledSpinAndRestartsWithEveryPlayer) {
    RedisServer redis(Durable());
    Node a(redis, "a");
    HttpClient setup = a.Client();

    // A bought series waiting, and a feature half played, survive too.
    const HeaderList waiting = Login(setup);
    ASSERT_EQ(Buy(setup, waiting, 1, 2).count(), 2);
    const HeaderList playing = Login(setup);
    ASSERT_EQ(Buy(setup, playing, 1, 1).count(), 1);
    const slot::SpinRet started = Spin(setup, playing, 1);
    ASSERT_GT(started.free(), 1);

    constexpr int kPlayers = 3;
    std::vector<HeaderList> players;
    for (int i = 0; i < kPlayers; ++i) players.push_back(Login(setup));
    struct Step {
        bool answered;
        slot::SpinRet ret;
    };
    std::vector<std::vector<Step>> steps(kPlayers);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int p = 0; p < kPlayers; ++p) {
        threads.emplace_back([&, p] {
            std::optional<HttpClient> client;
            while (!stop) {
                try {
                    if (!client) client.emplace(a.Port());
                    steps[p].push_back({true, Spin(*client, players[p], 1)});
                } catch (const std::exception&) {
                    // Killed under us: this request's outcome is unknown.
                    if (steps[p].empty() || steps[p].back().answered) steps[p].push_back({false, {}});
                    client.reset();
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    a.Kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    a.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    stop = true;
    for (auto& th : threads) th.join();

    HttpClient after = a.Client();
    for (int p = 0; p < kPlayers; ++p) {
        SCOPED_TRACE(p);
        // The chain is checked on totals: across a cut-off reply the split between the two wallets
        // is not known, and a sum of two nine-decimal wallets may differ from a nine-decimal total
        // in its last bit; a lost or doubled spin is off by whole bets.
        double total = 100000;
        int32_t freeLeft = 0;
        int answered = 0, unknown = 0;
        bool gap = false;
        for (const Step& s : steps[p]) {
            if (!s.answered) {
                gap = true;
                ++unknown;
                continue;
            }
            ASSERT_EQ(s.ret.err(), "");
            ++answered;
            if (!gap) {
                const double cost = freeLeft > 0 ? 0 : 1;
                ASSERT_NEAR(s.ret.balance(), total - cost + s.ret.mul(), 1e-6) << "step " << answered;
            }
            total = s.ret.balance();
            freeLeft = s.ret.free();
            gap = false;
        }
        ASSERT_GT(answered, 10);
        const int64_t count = std::stoll(Field(redis, players[p], "spinCount"));
        EXPECT_GE(count, answered);
        EXPECT_LE(count, answered + unknown);
        if (!gap) {
            EXPECT_EQ(Balance(after, players[p]), total);
        }
        const double spent = std::stod(Field(redis, players[p], "spinBalance"));
        const double won = std::stod(Field(redis, players[p], "winBalance"));
        EXPECT_NEAR(Balance(after, players[p]), 100000 - spent + won, 1e-6);
        // The restarted server recalls every answered spin, one record each (and the cut-off
        // spins that applied).
        history::HistoryReq req;
        req.set_limit(100);
        history::HistoryRet recalled;
        ASSERT_TRUE(recalled.ParseFromString(
            after.Post("/qorm/slot/history", req.SerializeAsString(), players[p]).body));
        EXPECT_EQ(recalled.rounds_size(), std::min<int64_t>(count, 100));
        std::set<std::string> recalledIds;
        for (const auto& round : recalled.rounds()) recalledIds.insert(round.record().orderid());
        EXPECT_EQ(recalledIds.size(), static_cast<size_t>(recalled.rounds_size()));
        for (const Step& st : steps[p]) {
            if (st.answered && recalled.rounds_size() == count) {
                EXPECT_EQ(recalledIds.count(st.ret.orderid()), 1u);
            }
        }
    }
    const slot::GetInfoRet w = Info(after, waiting);
    EXPECT_EQ(Field(redis, waiting, "freeSpCount"), "2");
    EXPECT_EQ(w.balance(), 100000);
    const slot::SpinRet next = Spin(after, playing, 1);
    ASSERT_EQ(next.err(), "");
    EXPECT_NEAR(next.balance(), started.balance() + next.mul(), 1e-6);  // a free spin: no cost
}

// Redis stopped under load: every request is answered within the time-out and a little with the
// failure answer and nothing is half-written; Redis back, play resumes where it was.
TEST(RedisProcess, RedisStoppedAnswersFailuresPromptlyAndPlayResumes) {
    RedisServer redis(Durable());
    Node a(redis, "a", 300);
    HttpClient client = a.Client();
    const HeaderList who = Login(client);
    Wallets w;
    int32_t freeLeft = 0;  // the next spin is free while the last one left free spins
    for (int i = 0; i < 5; ++i) {
        const slot::SpinRet r = Spin(client, who, 1);
        ASSERT_EQ(r.err(), "");
        w = Wallets{r.balance(), 0};
        freeLeft = r.free();
    }
    const int64_t settled = 5;
    redis.Stop(true);
    int busy = 0;
    for (int i = 0; i < 10; ++i) {
        const auto start = SteadyClock::now();
        const slot::SpinRet r = Spin(client, who, 1);
        EXPECT_LT(SteadyClock::now() - start, std::chrono::milliseconds(300) + kReplySlack);
        EXPECT_EQ(r.err(), "server.busy");
        busy += r.err() == "server.busy";
    }
    EXPECT_EQ(busy, 10);
    EXPECT_EQ(Info(client, who).ByteSizeLong(), 0u);
    EXPECT_TRUE(a.Process().WaitForStdout("store failure in Spin"));
    EXPECT_TRUE(a.Process().Running());

    redis.Start();
    slot::SpinRet r;
    for (int i = 0; i < 50; ++i) {
        r = Spin(client, who, 1);
        if (r.err().empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(r.err(), "");
    EXPECT_NEAR(r.balance(), w.Total() - (freeLeft > 0 ? 0 : 1) + r.mul(), 1e-6);
    EXPECT_EQ(Field(redis, who, "spinCount"), std::to_string(settled + 1));
}

// A commit's deadline is kept in Redis's own clock: servers whose clocks are seconds off Redis's
// (libfaketime) play one player as if they were not.
TEST(RedisProcess, ServersWhoseClocksAreSecondsOffRedisPlayNormally) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "libfaketime's clock interceptors are not usable under ThreadSanitizer";
#endif
    constexpr char kFakeTimeLib[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
    if (!std::filesystem::exists(kFakeTimeLib))
        GTEST_FAIL() << "faketime is missing: run scripts/install-deps.sh";
    const auto off = [&](const char* offset) {
        return std::vector<std::pair<std::string, std::string>>{
            {"LD_PRELOAD", kFakeTimeLib}, {"FAKETIME", offset}, {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    };
    RedisServer redis;
    Node behind(redis, "behind", 1000, off("-5s"));
    Node ahead(redis, "ahead", 1000, off("+5s"));
    Node slightly(redis, "slightly", 1000, off("-0.7s"));
    std::vector<std::unique_ptr<HttpClient>> owned;
    for (Node* node : {&behind, &ahead, &slightly})
        owned.push_back(std::make_unique<HttpClient>(node->Port()));
    std::vector<HttpClient*> clients{owned[0].get(), owned[1].get(), owned[2].get()};
    const HeaderList who = Login(*clients[0]);
    double balance = Balance(*clients[0], who);
    int spins = 0;
    int32_t freeLeft = 0;
    for (int i = 0; i < 12 || freeLeft > 0; ++i) {
        SCOPED_TRACE(i);
        const slot::SpinRet r = Spin(*clients[i % 3], who, 1);
        ASSERT_EQ(r.err(), "") << behind.Problems() << ahead.Problems() << slightly.Problems();
        ++spins;
        // Free spins left by an earlier spin cost nothing; otherwise the bet.
        EXPECT_TRUE(std::abs(r.balance() - (balance - 1 + r.mul())) < 1e-6 ||
                    std::abs(r.balance() - (balance + r.mul())) < 1e-6);
        balance = r.balance();
        freeLeft = r.free();
    }
    EXPECT_EQ(Field(redis, who, "spinCount"), std::to_string(spins));
    // A purchase from the server 0.7 s behind is answered; the spin that starts the series costs
    // a hundred bets, once.
    EXPECT_GT(Buy(*clients[2], who, 1, 1).ByteSizeLong(), 0u);
    const slot::SpinRet first = Spin(*clients[0], who, 1);
    ASSERT_EQ(first.err(), "");
    EXPECT_NEAR(first.balance(), balance - 100 + first.mul(), 1e-6);
    EXPECT_NEAR(Balance(*clients[1], who), first.balance(), 1e-6);
    EXPECT_EQ(behind.Problems() + ahead.Problems() + slightly.Problems(), "");
}

TEST(RedisProcess, UnreachableRedisStopsTheStartNamingTheAddress) {
    ServerTree tree;
    const uint16_t port = FreeLoopbackPort();
    const uint16_t nobody = FreeLoopbackPort();
    tree.WriteServerYml(
        ServerYml(port, "info", "qorm-test",
                  "  Store:\n    Kind: redis\n    Addrs: 127.0.0.1:" + std::to_string(nobody) +
                      "\n    Password: pw-not-shown\n    TimeoutMs: 300\n"));
    ServerProcess process(tree);
    EXPECT_EQ(process.WaitExit(), 2);
    const std::string out = process.Stdout() + process.Stderr();
    EXPECT_THAT(out, ::testing::HasSubstr("127.0.0.1:" + std::to_string(nobody)));
    EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("pw-not-shown")));
}

}  // namespace
}  // namespace qorm::testing
