// Operators' players through the real server and the reference operator (qorm-wallet-sim), on
// the memory store and (registered again, ".redis") on Redis: the login, each spin's bet and win,
// the refusals the wallet's errors make, and the owed calls delivered after faults.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "history.pb.h"
#include "support/game_client.hpp"
#include "support/redis_process.hpp"
#include "support/server_process.hpp"
#include "support/wallet_sim_process.hpp"

namespace qorm {
namespace {

using qorm::testing::HeaderList;
using qorm::testing::HttpClient;
using qorm::testing::RunningServer;
using qorm::testing::WalletSim;
using ::testing::HasSubstr;

// (TimeoutMs: long enough that a sanitizer build on a loaded machine answers in time; the
// reconciliation, which wants calls dropped by the wallet to end soon, asks for less.)
std::string OperatorsYml(const WalletSim& sim, std::string_view extra = "", int timeoutMs = 2000) {
    return "  Operators:\n"
           "    - Name: acme\n"
           "      WalletUrl: " +
           sim.Url() +
           "\n"
           "      Secret: " +
           sim.Secret() +
           "\n"
           "      Currency: EUR\n"
           "      TimeoutMs: " +
           std::to_string(timeoutMs) + "\n" + std::string(extra);
}

RunningServer ServerFor(const WalletSim& sim, uint16_t adminPort = 0, std::string_view moreOperators = "") {
    RunningServer::Options o;
    o.console_level = "info";
    o.qorm_yml = OperatorsYml(sim, moreOperators);
    if (adminPort != 0) o.qorm_yml += "  Admin:\n    Listen: 127.0.0.1:" + std::to_string(adminPort) + "\n";
    return RunningServer(o);
}

// The metrics the admin listener on `admin` serves.
std::string MetricsAt(uint16_t admin) {
    return HttpClient(admin).Send(boost::beast::http::verb::get, "/metrics").body;
}

// Logs in with the operator's token; empty headers when refused.
HeaderList OperatorLogin(HttpClient& client, std::string_view ops, std::string_view opsToken) {
    auth2::AuthReq req;
    req.set_gametype("QORM");
    req.set_ops(std::string(ops));
    req.set_opstoken(std::string(opsToken));
    auth2::AuthRet ret;
    EXPECT_TRUE(ret.ParseFromString(client.Post("/auth/auth", req.SerializeAsString()).body));
    if (ret.token().empty()) return {};
    return {{"uid", ret.user().uid()}, {"gt", "QORM"}, {"token", ret.token()}};
}

// The ledger's transactions of `kind` for rounds of `uid`, as (round, amount) in order.
std::vector<std::pair<std::string, std::string>> Transactions(const std::string& ledger,
                                                              std::string_view kind) {
    std::vector<std::pair<std::string, std::string>> out;
    const std::regex tx(
        R"re(\{"transaction":"[^"]*","kind":"([a-z]+)","user":"[^"]*","round":"([^"]*)","reference":"[^"]*","amount":"([^"]*)","error":"")re");
    for (auto it = std::sregex_iterator(ledger.begin(), ledger.end(), tx); it != std::sregex_iterator();
         ++it) {
        if ((*it)[1].str() == kind) out.emplace_back((*it)[2], (*it)[3]);
    }
    return out;
}

std::string BalanceOf(const std::string& ledger, std::string_view user) {
    const std::regex re("\\{\"user\":\"" + std::string(user) + "\",\"balance\":\"([^\"]*)\"");
    std::smatch m;
    return std::regex_search(ledger, m, re) ? m[1].str() : std::string();
}

std::string Money(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

// Polls until `done` holds (true) or `within` passes.
template <typename F>
bool Eventually(F done, std::chrono::seconds within = std::chrono::seconds(15)) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

TEST(OperatorPlay, ALoginIsTheOperatorsPlayerWithItsBalanceEveryTime) {
    WalletSim sim;
    sim.PutPlayer("u1", "t1", "250.40");
    sim.PutPlayer("u2", "t2", "5.00", /*blocked=*/true);
    // A second operator entry for the same wallet with another secret: neither side can read the
    // other's signatures.
    RunningServer server = ServerFor(sim, 0,
                                     "    - Name: mallory\n"
                                     "      WalletUrl: " +
                                         sim.Url() +
                                         "\n"
                                         "      Secret: not-the-secret\n");
    HttpClient client = server.Client();
    const HeaderList first = OperatorLogin(client, "acme", "t1");
    ASSERT_FALSE(first.empty());
    EXPECT_DOUBLE_EQ(testing::Balance(client, first), 250.40);
    // The game's information asks the wallet: a deposit at the operator shows at once.
    sim.PutPlayer("u1", "t1", "300.00");
    EXPECT_DOUBLE_EQ(testing::Balance(client, first), 300);
    const HeaderList again = OperatorLogin(client, "acme", "t1");
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again[0].second, first[0].second);  // the same uid
    EXPECT_NE(again[2].second, first[2].second);  // a new token; the old one is over
    EXPECT_EQ(testing::Spin(client, first, 1).err(), "server.dlgq");
    // Refused: a token the operator does not know, a blocked user, an operator not configured.
    EXPECT_TRUE(OperatorLogin(client, "acme", "nope").empty());
    EXPECT_TRUE(OperatorLogin(client, "acme", "t2").empty());
    EXPECT_TRUE(OperatorLogin(client, "other", "t1").empty());
    EXPECT_TRUE(OperatorLogin(client, "mallory", "t1").empty());
    // Without an operator: the starting credit, as ever.
    const HeaderList demo = testing::Login(client);
    EXPECT_DOUBLE_EQ(testing::Balance(client, demo), 100000);
    EXPECT_NE(demo[0].second, first[0].second);
}

TEST(OperatorPlay, ASpinTakesItsBetAndPaysItsWinOnceAndAnswersTheWalletsBalance) {
    WalletSim sim;
    sim.PutPlayer("u1", "t1", "100.00");
    RunningServer server = ServerFor(sim);
    HttpClient client = server.Client();
    const HeaderList who = OperatorLogin(client, "acme", "t1");
    ASSERT_FALSE(who.empty());
    std::vector<std::string> rounds, paid;
    double balance = 100;
    int32_t freeLeft = 0;
    // Twenty spins, and the rest of a free-spin series if one is running (free spins take no bet,
    // so the refusals below would not be asked of the wallet).
    for (int i = 0; i < 20 || (freeLeft > 0 && i < 500); ++i) {
        const slot::SpinRet ret = testing::Spin(client, who, 0.5);
        ASSERT_EQ(ret.err(), "") << i;
        rounds.push_back(ret.orderid());
        // A spin costs its bet unless free spins were left; every spin pays its win (0 too).
        if (freeLeft == 0) paid.push_back(ret.orderid());
        freeLeft = ret.free();
        balance = ret.balance();
    }
    const std::string ledger = sim.Ledger();
    const auto bets = Transactions(ledger, "bet");
    const auto wins = Transactions(ledger, "win");
    ASSERT_EQ(bets.size(), paid.size());
    ASSERT_EQ(wins.size(), rounds.size());
    for (size_t i = 0; i < bets.size(); ++i) {
        EXPECT_EQ(bets[i].first, paid[i]);
        EXPECT_EQ(bets[i].second, "0.50");
    }
    for (size_t i = 0; i < wins.size(); ++i) EXPECT_EQ(wins[i].first, rounds[i]);
    EXPECT_EQ(BalanceOf(ledger, "u1"), Money(balance));
    EXPECT_THAT(ledger, HasSubstr(":bet\""));
    ASSERT_EQ(freeLeft, 0);
    // The wallet's errors refuse the spin and take nothing.
    EXPECT_EQ(testing::Spin(client, who, 0.005).err(), "server.bhf");  // not a whole cent
    // ... and play nothing: the refusal's commit once kept a spin played at that bet.
    {
        history::HistoryReq req;
        req.set_limit(100);
        history::HistoryRet recalled;
        ASSERT_TRUE(
            recalled.ParseFromString(client.Post("/qorm/slot/history", req.SerializeAsString(), who).body));
        EXPECT_EQ(static_cast<size_t>(recalled.rounds_size()), std::min<size_t>(rounds.size(), 100));
    }
    EXPECT_EQ(testing::Spin(client, who, 1000).err(), "server.bz");  // more than the player has
    sim.PutPlayer("u1", "t1", BalanceOf(ledger, "u1"), /*blocked=*/true);
    EXPECT_EQ(testing::Spin(client, who, 0.5).err(), "server.dlgq");
    sim.PutPlayer("u1", "t1", BalanceOf(ledger, "u1"), false, /*expired=*/true);
    EXPECT_EQ(testing::Spin(client, who, 0.5).err(), "server.dlgq");
    sim.PutPlayer("u1", "other-token", BalanceOf(ledger, "u1"));
    EXPECT_EQ(testing::Spin(client, who, 0.5).err(), "server.dlgq");  // INVALID_TOKEN
    EXPECT_EQ(Transactions(sim.Ledger(), "bet").size(), paid.size());
}

// The operator's player u1, with 100.00 at the wallet, logged in on a server with an admin listener.
struct OperatorPlayer {
    OperatorPlayer() : server(ServerFor(sim, admin)), client(server.Client()) {
        sim.PutPlayer("u1", "t1", "100.00");
        who = OperatorLogin(client, "acme", "t1");
    }
    std::string Metrics() const { return MetricsAt(admin); }

    WalletSim sim;
    const uint16_t admin = testing::FreeLoopbackPort();
    RunningServer server;
    HttpClient client;
    HeaderList who;
};

TEST(OperatorPlay, AnUnansweredBetIsRolledBackAndAnUnacknowledgedWinIsPaidLater) {
    OperatorPlayer player;
    WalletSim& sim = player.sim;
    HttpClient& client = player.client;
    const HeaderList& who = player.who;
    ASSERT_FALSE(who.empty());
    // The bet applied and its answer lost: the spin fails, and the bet is rolled back.
    sim.SetFaults(R"({"failAfter":"1","only":"bet"})");
    EXPECT_EQ(testing::Spin(client, who, 1).err(), "server.busy");
    sim.SetFaults(R"({"failAfter":"0"})");
    ASSERT_TRUE(Eventually([&] { return BalanceOf(sim.Ledger(), "u1") == "100.00"; })) << sim.Ledger();
    EXPECT_THAT(sim.Ledger(), HasSubstr(R"("kind":"rollback")"));
    EXPECT_EQ(Transactions(sim.Ledger(), "win").size(), 0U);

    // The win's answer lost: the spin stands, with the balance after the bet plus its win, and
    // the win is paid once the wallet answers.
    sim.SetFaults(R"({"failBefore":"1","only":"win"})");
    const slot::SpinRet ret = testing::Spin(client, who, 1);
    ASSERT_EQ(ret.err(), "");
    EXPECT_EQ(Transactions(sim.Ledger(), "win").size(), 0U);
    sim.SetFaults(R"({"failBefore":"0"})");
    ASSERT_TRUE(Eventually([&] { return Transactions(sim.Ledger(), "win").size() == 1; })) << sim.Ledger();
    EXPECT_EQ(Transactions(sim.Ledger(), "win")[0].first, ret.orderid());
    EXPECT_EQ(BalanceOf(sim.Ledger(), "u1"), Money(ret.balance()));
    EXPECT_DOUBLE_EQ(testing::Balance(client, who), ret.balance());
    // Every call counted by endpoint and outcome.
    const std::string metrics = player.Metrics();
    for (const char* line :
         {R"(qorm_wallet_calls_total{endpoint="bet",outcome="none"} 1)",
          R"(qorm_wallet_calls_total{endpoint="bet",outcome="ok"} 1)",
          R"(qorm_wallet_calls_total{endpoint="win",outcome="ok"} 1)",
          R"(qorm_wallet_calls_total{endpoint="rollback",outcome="ok"} 1)",
          R"(qorm_wallet_calls_total{endpoint="session",outcome="ok"} 1)", "qorm_wallet_owed_calls 0"}) {
        EXPECT_THAT(metrics, HasSubstr(line));
    }
    EXPECT_THAT(metrics,
                ::testing::MatchesRegex(
                    R"((.|\n)*qorm_wallet_calls_total\{endpoint="win",outcome="none"\} [1-9](.|\n)*)"));
}

// A win the wallet keeps failing is owed between its tries too, not only in the sweep that tries
// it: the owed-calls gauges (and the alert on the oldest) hold while it backs off.
TEST(OperatorPlay, AWinOwedWhileTheWalletFailsIsCountedBetweenItsTries) {
    OperatorPlayer player;
    WalletSim& sim = player.sim;
    HttpClient& client = player.client;
    const HeaderList& who = player.who;
    ASSERT_FALSE(who.empty());
    sim.SetFaults(R"({"failBefore":"1","only":"win"})");
    ASSERT_EQ(testing::Spin(client, who, 1).err(), "");
    const auto metrics = [&] { return player.Metrics(); };
    // Tried four times (with the spin, then 1, 2 and 4 s apart, at the sweeps every 2 s): the
    // next try is 8 s away, past several sweeps that find it not due.
    const std::regex tried(R"(qorm_wallet_calls_total\{endpoint="win",outcome="none"\} ([0-9]+))");
    ASSERT_TRUE(Eventually(
        [&] {
            const std::string text = metrics();
            std::smatch m;
            return std::regex_search(text, m, tried) && std::stoi(m[1].str()) >= 4;
        },
        std::chrono::seconds(30)));
    for (int i = 0; i < 12; ++i) {
        const std::string text = metrics();
        EXPECT_THAT(text, HasSubstr("\nqorm_wallet_owed_calls 1\n")) << i;
        EXPECT_THAT(text, ::testing::Not(HasSubstr("\nqorm_wallet_owed_oldest_seconds 0\n"))) << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    sim.SetFaults(R"({"failBefore":"0"})");
    ASSERT_TRUE(
        Eventually([&] { return Transactions(sim.Ledger(), "win").size() == 1; }, std::chrono::seconds(30)));
    EXPECT_TRUE(
        Eventually([&] { return metrics().find("\nqorm_wallet_owed_calls 0\n") != std::string::npos; }));
}

// Calls owed to an operator taken out of the configuration cannot be delivered, but still count in
// the owed-calls gauges (and so in the alert on the oldest), and go out once it is back. Servers
// started in turn share the player only on Redis.
TEST(OperatorPlay, CallsOwedToAnOperatorNoLongerConfiguredStillCount) {
    testing::RedisServer* redis = testing::SharedRedis();
    if (redis == nullptr) GTEST_SKIP() << "a server started again keeps its players only on Redis";
    WalletSim sim;
    sim.PutPlayer("u1", "t1", "100.00");
    testing::ServerTree tree;
    const uint16_t port = testing::FreeLoopbackPort();
    const uint16_t admin = testing::FreeLoopbackPort();
    const std::string store = testing::RedisStoreYml(*redis, "unconfigured" + std::to_string(::getpid()));
    const auto configure = [&](std::string_view name) {
        std::string operators = OperatorsYml(sim);
        operators.replace(operators.find("acme"), 4, name);
        tree.WriteServerYml(testing::ServerYml(
            port, "info", "qorm-test",
            store + operators + "  Admin:\n    Listen: 127.0.0.1:" + std::to_string(admin) + "\n"));
    };
    const auto metrics = [&] { return MetricsAt(admin); };
    const auto owed = [&](int calls) {
        const std::string text = metrics();
        return text.find("\nqorm_wallet_owed_calls " + std::to_string(calls) + "\n") != std::string::npos &&
               (calls == 0 || text.find("\nqorm_wallet_owed_oldest_seconds 0\n") == std::string::npos);
    };
    configure("acme");
    std::string round;
    {
        testing::ServerProcess server(tree);
        ASSERT_TRUE(server.WaitReady(port)) << server.Stderr();
        HttpClient client(port);
        const HeaderList who = OperatorLogin(client, "acme", "t1");
        ASSERT_FALSE(who.empty());
        sim.SetFaults(R"({"failBefore":"1","only":"win"})");
        const slot::SpinRet ret = testing::Spin(client, who, 1);
        ASSERT_EQ(ret.err(), "");
        round = ret.orderid();
    }
    sim.SetFaults(R"({"failBefore":"0"})");
    configure("other");
    {
        testing::ServerProcess server(tree);
        ASSERT_TRUE(server.WaitReady(port)) << server.Stderr();
        EXPECT_TRUE(server.WaitForStdout("which is not configured", std::chrono::seconds(20)))
            << server.Stdout();
        EXPECT_TRUE(Eventually([&] { return owed(1); })) << metrics();
        EXPECT_EQ(Transactions(sim.Ledger(), "win").size(), 0U);
    }
    configure("acme");
    testing::ServerProcess server(tree);
    ASSERT_TRUE(server.WaitReady(port)) << server.Stderr();
    ASSERT_TRUE(
        Eventually([&] { return Transactions(sim.Ledger(), "win").size() == 1; }, std::chrono::seconds(30)))
        << sim.Ledger();
    EXPECT_EQ(Transactions(sim.Ledger(), "win")[0].first, round);
    EXPECT_TRUE(Eventually([&] { return owed(0); })) << metrics();
}

// One transaction of the ledger.
struct Tx {
    std::string kind, user, round, reference, amount, error;
    bool rolledBack = false;
};

std::vector<Tx> Ledger(const std::string& json) {
    std::vector<Tx> out;
    const std::regex tx(
        R"re(\{"transaction":"[^"]*","kind":"([a-z]+)","user":"([^"]*)","round":"([^"]*)","reference":"([^"]*)","amount":"([^"]*)","error":"([^"]*)",(?:"balance":"[^"]*",)?"rolledBack":(true|false))re");
    for (auto it = std::sregex_iterator(json.begin(), json.end(), tx); it != std::sregex_iterator(); ++it) {
        out.push_back({(*it)[1], (*it)[2], (*it)[3], (*it)[4], (*it)[5], (*it)[6], (*it)[7] == "true"});
    }
    return out;
}

// A spin's reply, and whether it cost its bet (no free spins were left before it).
struct Played {
    slot::SpinRet ret;
    bool paid = false;
};

// What the ledger says against what the players were answered; empty when they agree. Spins are at
// bet 1, so a reply's `mul` is its win.
std::string Reconcile(const std::string& json, const std::map<std::string, std::vector<Played>>& replies,
                      const std::string& killedDuring = "") {
    const std::vector<Tx> txs = Ledger(json);
    std::string problems;
    for (const auto& [user, answers] : replies) {
        std::map<std::string, int> bets, wins;
        std::set<std::string> rolledBack;
        for (const Tx& t : txs) {
            if (t.user != user || !t.error.empty()) continue;
            if (t.kind == "bet") {
                ++bets[t.round];
                if (t.rolledBack) rolledBack.insert(t.round);
            }
            if (t.kind == "win") ++wins[t.round];
        }
        std::set<std::string> played;
        // Win minus cost over the replies and over the ledger, in cents.
        int64_t replied = 0;
        int64_t booked = 0;
        for (const Tx& t : txs) {
            if (t.user != user || !t.error.empty()) continue;
            const auto cents = static_cast<int64_t>(std::llround(std::stod(t.amount) * 100));
            if (t.kind == "win") booked += cents;
            if (t.kind == "bet" && !t.rolledBack) booked -= cents;
        }
        for (const Played& p : answers) {
            const slot::SpinRet& r = p.ret;
            if (!r.err().empty()) continue;
            replied += static_cast<int64_t>(std::floor(r.mul() * 100 + 1e-6)) - (p.paid ? 100 : 0);
            played.insert(r.orderid());
            if (wins[r.orderid()] != 1)
                problems +=
                    user + ": round " + r.orderid() + " has " + std::to_string(wins[r.orderid()]) + " wins\n";
            if (rolledBack.count(r.orderid()) != 0)
                problems += user + ": played round " + r.orderid() + " was rolled back\n";
        }
        for (const auto& [round, n] : bets) {
            if (n != 1) problems += user + ": round " + round + " has " + std::to_string(n) + " bets\n";
            if (played.count(round) == 0 && rolledBack.count(round) == 0 && wins.count(round) == 0)
                problems += user + ": the bet of round " + round + ", never played, is still taken\n";
        }
        // The spin in flight when the server was killed may have been played without its reply
        // getting out: then its round holds a bet and a win that no reply told of, and counts as
        // the ledger has it.
        int unreplied = 0;
        for (const auto& [round, n] : wins) {
            if (played.count(round) != 0) continue;
            if (user == killedDuring && ++unreplied == 1 && bets.count(round) == 1 &&
                rolledBack.count(round) == 0) {
                for (const Tx& t : txs) {
                    if (t.user != user || t.round != round || !t.error.empty()) continue;
                    const auto cents = static_cast<int64_t>(std::llround(std::stod(t.amount) * 100));
                    if (t.kind == "win") replied += cents;
                    if (t.kind == "bet") replied -= cents;
                }
                continue;
            }
            problems += user + ": a win for round " + round + " no reply told of\n";
        }
        if (replied != booked) {
            problems += user + ": the replies' wins less costs are " + std::to_string(replied) +
                        " cents, the ledger's " + std::to_string(booked) + "\n";
        }
    }
    return problems;
}

// The wallet misbehaving every way it can while players play, and (on Redis) the server killed
// and started again halfway; once the wallet behaves, every round settles exactly once.
TEST(OperatorReconciliation, EveryRoundSettlesOnceUnderWalletFaultsAndAServerKilled) {
    WalletSim::Options options;
    options.args = {"--fail-before", "0.1",         "--fail-after", "0.1",        "--drop-after",
                    "0.05",          "--duplicate", "0.1",          "--bad-sign", "0.05"};
    WalletSim sim(options);
    constexpr int kPlayers = 6;
    for (int p = 0; p < kPlayers; ++p)
        sim.PutPlayer("u" + std::to_string(p), "t" + std::to_string(p), "1000.00");
    testing::ServerTree tree;
    const uint16_t port = testing::FreeLoopbackPort();
    const uint16_t admin = testing::FreeLoopbackPort();
    testing::RedisServer* redis = testing::SharedRedis();
    const std::string store =
        redis != nullptr ? testing::RedisStoreYml(*redis, "rec" + std::to_string(::getpid())) : "";
    tree.WriteServerYml(testing::ServerYml(port, "info", "qorm-test",
                                           store + OperatorsYml(sim, "", 1000) +
                                               "  Admin:\n    Listen: 127.0.0.1:" + std::to_string(admin) +
                                               "\n"));
    auto start = [&] {
        auto process = std::make_unique<testing::ServerProcess>(tree);
        EXPECT_TRUE(process->WaitReady(port));
        return process;
    };
    std::unique_ptr<testing::ServerProcess> server = start();
    std::map<std::string, HeaderList> who;
    for (int p = 0; p < kPlayers; ++p) {
        // A login may meet a fault too: tried until the wallet answers it.
        for (int attempt = 0; attempt < 20 && who["u" + std::to_string(p)].empty(); ++attempt) {
            HttpClient client(port);
            who["u" + std::to_string(p)] = OperatorLogin(client, "acme", "t" + std::to_string(p));
        }
        ASSERT_FALSE(who["u" + std::to_string(p)].empty());
    }
    std::map<std::string, std::vector<Played>> replies;
    std::map<std::string, int32_t> freeLeft;
    auto spinAs = [&](const std::string& user) {
        HttpClient client(port);
        Played p{testing::Spin(client, who[user], 1), freeLeft[user] == 0};
        if (p.ret.err().empty()) freeLeft[user] = p.ret.free();
        replies[user].push_back(std::move(p));
    };
    // bench/wallet/reconcile.sh runs it for longer: QORM_RECONCILE_SECONDS of play.
    const char* longer = std::getenv("QORM_RECONCILE_SECONDS");
    const auto playFor = std::chrono::seconds(longer != nullptr ? std::atoi(longer) : 0);
    const auto began = std::chrono::steady_clock::now();
    int kSpins = 240;
    bool killed = false;
    for (int i = 0; i < kSpins; ++i) {
        if (playFor.count() > 0) kSpins = std::chrono::steady_clock::now() - began < playFor ? i + 2 : i;
        const bool half =
            playFor.count() > 0 ? std::chrono::steady_clock::now() - began >= playFor / 2 : i == kSpins / 2;
        if (half && !killed && redis != nullptr) {
            killed = true;
            // Killed while a spin's bet is at the wallet: the bet stays pending in the store, and
            // the restarted server rolls it back once it is due. (A free spin takes no bet: a
            // series u0 is in is played out first.)
            for (int extra = 0; extra < 500 && freeLeft["u0"] > 0; ++extra) spinAs("u0");
            sim.SetFaults(R"({"latencyMs":"1000"})");
            std::optional<slot::SpinRet> inFlightReply;
            std::thread inFlight([&] {
                slot::SpinReq req;
                req.set_bet(1);
                HttpClient client(port);
                try {
                    const auto reply = client.Post("/qorm/slot/spin", req.SerializeAsString(), who["u0"]);
                    slot::SpinRet ret;
                    if (reply.status == 200 && ret.ParseFromString(reply.body)) inFlightReply = ret;
                } catch (const std::exception&) {
                    // No reply: the server died.
                }
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            server->Signal(SIGKILL);
            server->WaitExit();
            inFlight.join();
            // (A machine slow enough may have let it finish after all.)
            if (inFlightReply) {
                Played p{*inFlightReply, freeLeft["u0"] == 0};
                if (p.ret.err().empty()) freeLeft["u0"] = p.ret.free();
                replies["u0"].push_back(std::move(p));
            }
            sim.SetFaults(R"({"latencyMs":"0"})");
            server = start();
        }
        spinAs("u" + std::to_string(i % kPlayers));
    }
    int failed = 0;
    int spun = 0;
    for (const auto& [user, answers] : replies) {
        for (const Played& p : answers) failed += p.ret.err().empty() ? 0 : 1;
        spun += static_cast<int>(answers.size());
    }
    EXPECT_GT(failed, 0);         // the faults were felt
    EXPECT_LT(failed, spun / 2);  // and most spins played
    sim.SetFaults(R"({"failBefore":"0","failAfter":"0","dropAfter":"0","duplicate":"0","badSign":"0"})");
    std::string problems;
    // (A bet left pending is rolled back 30 s after it was sent.)
    const bool settled = Eventually(
        [&] {
            problems = Reconcile(sim.Ledger(), replies, redis != nullptr ? "u0" : "");
            return problems.empty();
        },
        // (Calls that failed often are sent again up to a minute apart: one that failed just
        // before the faults ended may wait that long, and the sweeps and a call's time-out more.)
        playFor.count() > 0 ? std::chrono::seconds(300) : std::chrono::seconds(120));
    if (redis != nullptr) {
        EXPECT_THAT(sim.Ledger(), HasSubstr(R"("kind":"rollback","user":"u0")"));
    }
    EXPECT_TRUE(settled) << problems;
    {
        const std::vector<Tx> txs = Ledger(sim.Ledger());
        std::map<std::string, int> kinds;
        for (const Tx& t : txs) ++kinds[t.kind + (t.error.empty() ? "" : " refused")];
        std::string counts = std::to_string(spun) + " spins (" + std::to_string(failed) + " failed) of " +
                             std::to_string(kPlayers) + " players; ledger:";
        for (const auto& [kind, n] : kinds) counts += " " + kind + " " + std::to_string(n);
        RecordProperty("counts", counts);
        std::cout << "reconciliation: " << counts << "\n";
    }
    // Nothing owed: what the server answers is the wallet's balance. (The ledger can hold a win
    // whose answer was lost while the server still owes it; such a win counts in a reply's balance
    // until it is acknowledged: wait for every owed call to be.)
    EXPECT_TRUE(
        Eventually([&] { return MetricsAt(admin).find("\nqorm_wallet_owed_calls 0\n") != std::string::npos; },
                   std::chrono::seconds(150)));
    for (const auto& [user, headers] : who) {
        HttpClient client(port);
        slot::SpinRet ret;
        // (A call may still time out on a loaded machine: its spin fails, and its bet is rolled
        // back.)
        for (int attempt = 0; attempt < 5; ++attempt) {
            ret = testing::Spin(client, headers, 1);
            if (ret.err().empty()) break;
        }
        ASSERT_EQ(ret.err(), "") << user;
        // (Its win, if the wallet's answer was late, is owed and sent again within seconds.)
        EXPECT_TRUE(Eventually([&] { return BalanceOf(sim.Ledger(), user) == Money(ret.balance()); },
                               std::chrono::seconds(60)))
            << user << ": the wallet holds " << BalanceOf(sim.Ledger(), user) << ", the reply said "
            << Money(ret.balance());
        EXPECT_EQ(BalanceOf(sim.Ledger(), user), Money(testing::Balance(client, headers))) << user;
    }
}

}  // namespace
}  // namespace qorm
