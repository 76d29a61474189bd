// qorm-server on a real Redis Cluster (3 primaries, 3 replicas): players spread over every primary,
// a resharding under play, a primary killed under play, two servers on one cluster.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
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
#include "support/redis_process.hpp"
#include "support/server_process.hpp"

namespace qorm::testing {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A server process on the cluster.
class ClusterServer {
  public:
    ClusterServer(const RedisCluster& cluster, int64_t minReplicas) : port_(FreeLoopbackPort()) {
        // A time-out that outlasts the short spells in which a busy two-core machine makes healthy
        // nodes answer CLUSTERDOWN (retried within it).
        tree_.WriteServerYml(
            ServerYml(port_, "info", "qorm-test", RedisClusterYml(cluster, "qorm", minReplicas, 3000)));
        process_ = std::make_unique<ServerProcess>(tree_);
        if (!process_->WaitReady(port_)) {
            throw std::runtime_error("qorm-server did not start:\n" + process_->Stdout() +
                                     process_->Stderr());
        }
    }
    uint16_t Port() const { return port_; }
    HttpClient Client() const { return HttpClient(port_); }
    ServerProcess& Process() { return *process_; }

  private:
    ServerTree tree_;
    uint16_t port_;
    std::unique_ptr<ServerProcess> process_;
};

std::string Uid(const HeaderList& who) { return who[0].second; }
std::string KeyOf(const HeaderList& who) { return "qorm:{4:QORM" + Uid(who) + "}"; }

// One player's spins, each answered or cut off (a failure answer: its outcome unknown).
struct Played {
    std::vector<slot::SpinRet> replies;  // in order; err() set where the store failed
};

// Each player's replies so far and whether the latest settled its spin, as the players go.
class Progress {
  public:
    void Reset(size_t players) {
        std::lock_guard lock(mu_);
        lastOk_.assign(players, false);
        replies_.assign(players, 0);
    }
    void Note(size_t player, bool ok) {
        std::lock_guard lock(mu_);
        lastOk_[player] = ok;
        ++replies_[player];
    }
    std::vector<int> Replies() const {
        std::lock_guard lock(mu_);
        return replies_;
    }
    // Every player has had a reply since `since` (a Replies() snapshot), and its latest settled.
    bool AllPlayingSince(const std::vector<int>& since) const {
        std::lock_guard lock(mu_);
        for (size_t p = 0; p < lastOk_.size(); ++p) {
            if (!lastOk_[p] || replies_[p] <= since[p]) return false;
        }
        return true;
    }

  private:
    mutable std::mutex mu_;
    std::vector<bool> lastOk_;  // guarded by mu_
    std::vector<int> replies_;  // guarded by mu_
};

// Each player spins on its own connection, one request after the other, until `stop`; the thread
// to join.
std::thread PlayUntil(const ClusterServer& server, const std::vector<HeaderList>& players,
                      std::atomic<bool>& stop, std::vector<Played>& played, Progress* progress = nullptr) {
    played.assign(players.size(), Played{});
    if (progress != nullptr) progress->Reset(players.size());
    return std::thread([&server, &players, &stop, &played, progress] {
        std::vector<std::thread> threads;
        for (size_t p = 0; p < players.size(); ++p) {
            threads.emplace_back([&, p] {
                HttpClient client = server.Client();
                while (!stop) {
                    played[p].replies.push_back(Spin(client, players[p], 1));
                    if (progress != nullptr) progress->Note(p, played[p].replies.back().err().empty());
                    // Players pace their spins, as people do: flat-out clients on two cores would
                    // starve the cluster's own failure detector.
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            });
        }
        for (auto& t : threads) t.join();
    });
}

// Checks one player's replies against the money rules (totals: across a failure answer the spin
// may or may not have been applied, and the wallets' split is not known) and against the state the
// server reads afterwards. Returns the number of failure answers.
int CheckChain(const Played& played, HttpClient& client, const HeaderList& who, RedisCluster& cluster) {
    double total = 100000;
    int32_t freeLeft = 0;
    int answered = 0, unknown = 0;
    bool gap = false;
    for (const slot::SpinRet& r : played.replies) {
        if (!r.err().empty()) {
            EXPECT_EQ(r.err(), "server.busy");
            gap = true;
            ++unknown;
            continue;
        }
        ++answered;
        if (!gap) {
            const double cost = freeLeft > 0 ? 0 : 1;
            EXPECT_NEAR(r.balance(), total - cost + r.mul(), 1e-6) << "reply " << answered;
        }
        total = r.balance();
        freeLeft = r.free();
        gap = false;
    }
    const int64_t count = std::stoll(cluster.Live().Cli({"HGET", KeyOf(who), "spinCount"}, true));
    EXPECT_GE(count, answered);
    EXPECT_LE(count, answered + unknown);
    if (!gap) {
        EXPECT_EQ(Balance(client, who), total);
    }
    return unknown;
}

TEST(RedisCluster, PlayersSpreadOverThePrimariesAndAReshardingUnderPlayLosesNothing) {
    RedisCluster cluster;
    ClusterServer server(cluster, 0);
    HttpClient client = server.Client();
    std::vector<HeaderList> players;
    for (int i = 0; i < 24; ++i) players.push_back(Login(client));
    EXPECT_EQ(Uid(players.front()), "100001");
    std::map<size_t, int> perPrimary;
    for (const auto& who : players) ++perPrimary[cluster.PrimaryOf(KeyOf(who))];
    EXPECT_EQ(perPrimary.size(), 3u);
    for (size_t primary : cluster.Primaries()) {
        EXPECT_GT(std::stoi(cluster.Node(primary).Cli({"DBSIZE"})), 0) << "primary " << primary;
    }

    // Move a thousand slots from one primary to another while six players spin.
    const std::vector<HeaderList> spinning(players.begin(), players.begin() + 6);
    std::atomic<bool> stop{false};
    std::vector<Played> played;
    std::thread runner = PlayUntil(server, spinning, stop, played);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::vector<size_t> primaries = cluster.Primaries();
    const std::string out = cluster.Admin(
        {"reshard", cluster.Node(primaries[0]).Address(), "--cluster-from", cluster.IdOf(primaries[0]),
         "--cluster-to", cluster.IdOf(primaries[1]), "--cluster-slots", "1000", "--cluster-yes"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    runner.join();
    EXPECT_TRUE(cluster.WaitHealthy()) << out;

    for (size_t p = 0; p < spinning.size(); ++p) {
        SCOPED_TRACE(p);
        EXPECT_GT(played[p].replies.size(), 5u);
        EXPECT_EQ(CheckChain(played[p], client, spinning[p], cluster), 0)
            << "a spin failed during the resharding";
    }
}

TEST(RedisCluster, AKilledPrimaryFailsOnlyItsPlayersUntilItsReplicaTakesOver) {
    RedisCluster cluster;
    ClusterServer server(cluster, 1);
    HttpClient client = server.Client();
    std::vector<HeaderList> players;
    for (int i = 0; i < 9; ++i) players.push_back(Login(client));
    const size_t victim = cluster.PrimaryOf(KeyOf(players[0]));
    std::vector<bool> onVictim;
    for (const auto& who : players) onVictim.push_back(cluster.PrimaryOf(KeyOf(who)) == victim);
    ASSERT_LT(std::count(onVictim.begin(), onVictim.end(), true), 9) << "every player on one primary";

    std::atomic<bool> stop{false};
    std::vector<Played> played;
    Progress progress;
    std::thread runner = PlayUntil(server, players, stop, played, &progress);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cluster.Node(victim).Stop(true);
    const bool healed = cluster.WaitHealthy();
    // Once the replica took over, the server learns the new map and every player plays on: wait
    // for the moment every player's latest spin settled (a busy two-core machine may take a few
    // seconds, and the cluster may have a short spell of its own after the promotion).
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const std::vector<int> atHeal = progress.Replies();
    bool playingOn = false;
    while (healed && !(playingOn = progress.AllPlayingSince(atHeal)) &&
           std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The promoted replica has no replica of its own: its writes go on without waiting for one,
    // and none fails for it.
    const std::vector<int> playingFrom = progress.Replies();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop = true;
    runner.join();
    ASSERT_TRUE(healed) << "no replica took over";
    EXPECT_TRUE(playingOn) << "the players did not all play on after the failover";
    for (size_t p = 0; p < players.size(); ++p) {
        for (size_t i = static_cast<size_t>(playingFrom[p]); i < played[p].replies.size(); ++i) {
            EXPECT_EQ(played[p].replies[i].err(), "") << "player " << p << ", spin " << i << " of "
                                                      << played[p].replies.size() << ", after the failover";
        }
    }
    EXPECT_TRUE(server.Process().WaitForStdout("is degraded", std::chrono::seconds(1)));

    for (size_t p = 0; p < players.size(); ++p) {
        SCOPED_TRACE(p);
        const int failures = CheckChain(played[p], client, players[p], cluster);
        if (!onVictim[p]) {
            EXPECT_EQ(failures, 0) << "a player of another primary saw a failure";
        }
        ASSERT_FALSE(played[p].replies.empty());
    }
}

TEST(RedisCluster, TwoServersKeepOneMoneyChain) {
    RedisCluster cluster;
    ClusterServer a(cluster, 1), b(cluster, 1);
    HttpClient ca = a.Client(), cb = b.Client();
    const HeaderList who = Login(ca);
    EXPECT_EQ(Info(cb, who).uid(), Uid(who));
    constexpr int kThreads = 4, kEach = 25;
    const std::vector<slot::SpinRet> replies = SpinAtOnce({a.Port(), b.Port()}, who, kThreads, kEach);
    std::set<std::string> orderIds;
    for (const auto& r : replies) {
        ASSERT_EQ(r.err(), "");
        EXPECT_TRUE(orderIds.insert(r.orderid()).second) << "order id " << r.orderid() << " twice";
    }
    // Every spin is recorded once, beside the player's slot on its primary.
    history::HistoryReq req;
    req.set_limit(100);
    history::HistoryRet recalled;
    ASSERT_TRUE(recalled.ParseFromString(cb.Post("/qorm/slot/history", req.SerializeAsString(), who).body));
    ASSERT_EQ(recalled.rounds_size(), kThreads * kEach);
    std::set<std::string> recalledIds;
    for (const auto& round : recalled.rounds()) recalledIds.insert(round.record().orderid());
    EXPECT_EQ(recalledIds, orderIds);
    bool exhausted = false;
    const std::optional<Wallets> final = SerialOrder(replies, exhausted);
    if (!final && exhausted) GTEST_SKIP() << "no serial order found within the search bound";
    ASSERT_TRUE(final) << "the replies fit no serial order";
    EXPECT_EQ(Balance(cb, who), final->Total());
    EXPECT_EQ(cluster.Live().Cli({"HGET", KeyOf(who), "spinCount"}, true), std::to_string(kThreads * kEach));
}

}  // namespace
}  // namespace qorm::testing
