// Round records through the real server: unique order ids, the player's recall
// (/qorm/slot/history) and support staff's (/rounds on the admin listener), on the memory store and
// (the .redis variants) on Redis.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cmath>
#include <set>
#include <string>

#include "history.pb.h"
#include "slot.pb.h"
#include "support/game_client.hpp"
#include "support/server_process.hpp"

namespace qorm::testing {
namespace {

using boost::beast::http::verb;

// An empty `before` asks for the newest rounds; an order id asks for the rounds older than it. A
// refusal still parses, so callers read it from `err()` on the returned message.
history::HistoryRet History(HttpClient& client, const HeaderList& who, int limit, const std::string& before = "") {
    history::HistoryReq req;
    req.set_limit(limit);
    req.set_before(before);
    history::HistoryRet ret;
    EXPECT_TRUE(ret.ParseFromString(client.Post("/qorm/slot/history", req.SerializeAsString(), who).body));
    return ret;
}

// What a reply said of one round, to compare with its record.
struct Played {
    // Empty for a purchase, whose order id the test does not learn from the reply; the comparison
    // with the record is then skipped.
    std::string orderId;
    // `bet` is the stake the round was played at and `inBet` what it took from the player: 0 for a
    // free spin, 100 times the stake for the first spin of a bought series.
    double balance = 0, bet = 0, inBet = 0, win = 0;
    // `spinType` is 2 for a purchase and -1 for a spin, where -1 only means that the record's type
    // is not compared.
    int64_t spinType = 0, free = 0;
    std::string spinList;
};

// Keeps its own ledger of what each reply said, then walks the server's history against it. The
// two must have the same length, so a lost, doubled or wrongly recorded round shows up as well as
// a wrong field.
TEST(RoundsProcess, RecallMatchesTheRepliesOneForOneNewestFirst) {
    RunningServer server;
    HttpClient client = server.Client();
    const HeaderList who = Login(client);
    std::vector<Played> played;  // oldest first
    int32_t freeLeft = 0;
    bool bought = false;  // the next spin starts a bought series
    const auto spin = [&](double bet) {
        const slot::SpinRet r = Spin(client, who, bet);
        ASSERT_EQ(r.err(), "");
        // `bought` has to be tested first: after a purchase at stake 2 no free spins are pending,
        // yet the next spin costs 200, not 2. The later spins of that series cost 0 because
        // `freeLeft` is then above zero.
        const double cost = bought ? 100 * bet : freeLeft > 0 ? 0 : bet;
        // `mul` is a multiple of the stake, so the win in money is `mul` times the bet.
        played.push_back({r.orderid(), r.balance(), bet, cost, r.mul() * bet, -1, r.free(), r.spinlist()});
        freeLeft = r.free();
        bought = false;
    };
    // These may win free spins; they are played out before the purchase, so that the bought series
    // starts with none pending.
    for (int i = 0; i < 8; ++i) spin(1);
    while (freeLeft > 0) spin(1);
    // Refusals record nothing.
    EXPECT_EQ(Spin(client, who, -1).err(), "server.bhf");
    EXPECT_NE(Spin(client, who, 1e12).err(), "");
    // A purchase is a round of its own; its series' spins follow.
    ASSERT_GT(Buy(client, who, 2, 1).ByteSizeLong(), 0u);
    // The balance is read right after buying, before the series is charged. The purchase itself is
    // recorded with no cost and no win; the price falls on the spin that follows.
    played.push_back({"", Balance(client, who), 2, 0, 0, 2, 1, ""});
    bought = true;
    spin(2);
    while (freeLeft > 0) spin(2);

    // 100 is the largest limit accepted, so the whole session has to fit in one page for the sizes
    // to agree.
    const history::HistoryRet all = History(client, who, 100);
    ASSERT_EQ(all.err(), "");
    ASSERT_EQ(all.rounds_size(), static_cast<int>(played.size()));
    std::set<std::string> ids;
    int64_t lastTime = INT64_MAX;
    for (int i = 0; i < all.rounds_size(); ++i) {
        SCOPED_TRACE(i);
        const history::Round& round = all.rounds(i);
        const slot::SpinLogData& r = round.record();
        // The ledger is oldest first and the history newest first: with 12 rounds, `i` = 0 reads
        // `played[11]` and `i` = 11 reads `played[0]`.
        const Played& p = played[played.size() - 1 - static_cast<size_t>(i)];
        // Equal times are allowed, since two rounds can fall on the same tick; only going forward
        // in time is an error.
        EXPECT_LE(round.time(), lastTime);
        lastTime = round.time();
        EXPECT_TRUE(ids.insert(r.orderid()).second) << "order id " << r.orderid() << " twice";
        EXPECT_THAT(r.orderid(), ::testing::StartsWith(r.uid()));
        EXPECT_EQ(r.uid(), who[0].second);
        EXPECT_EQ(r.gametype(), "QORM");
        if (!p.orderId.empty()) {
            EXPECT_EQ(r.orderid(), p.orderId);
        }
        EXPECT_NEAR(r.balance(), p.balance, 1e-6);
        EXPECT_EQ(r.bet(), p.bet);
        EXPECT_NEAR(r.win(), p.win, 1e-6);
        EXPECT_EQ(r.spinlist(), p.spinList);
        EXPECT_EQ(r.free(), p.free);
        EXPECT_FALSE(r.custom().empty());
        if (p.spinType == 2) {
            EXPECT_EQ(r.spintype(), 2);
            EXPECT_EQ(r.inbet(), 0);
        } else {
            EXPECT_NEAR(r.inbet(), p.inBet, 1e-9);
        }
    }

    // Paging back from an order id; a limit out of bounds, a stranger and a wrong token are refused.
    const history::HistoryRet first = History(client, who, 3);
    ASSERT_EQ(first.rounds_size(), 3);
    // `before` excludes the round it names: the first page holds rounds 0 to 2 of the full list,
    // so this one starts at round 3.
    const history::HistoryRet next = History(client, who, 3, first.rounds(2).record().orderid());
    ASSERT_EQ(next.rounds_size(), 3);
    EXPECT_EQ(next.rounds(0).record().orderid(), all.rounds(3).record().orderid());
    // A limit of 0 means the default of 20, capped here by the number of rounds played.
    EXPECT_EQ(History(client, who, 0).rounds_size(), std::min(20, all.rounds_size()));
    EXPECT_EQ(History(client, who, 101).err(), "server.bhf");
    EXPECT_EQ(History(client, who, -1).err(), "server.bhf");
    HeaderList wrong = who;
    // The header list is read by position: 0 is the uid, 2 the token.
    wrong[2].second = "x";
    EXPECT_EQ(History(client, wrong, 5).err(), "server.dlgq");
    EXPECT_EQ(History(client, {{"uid", "424242"}, {"gt", "QORM"}, {"token", "x"}}, 5).err(), "server.dlgq");
    // The game type is case-sensitive, even with a valid uid and token.
    EXPECT_EQ(History(client, {{"uid", who[0].second}, {"gt", "qorm"}, {"token", who[2].second}}, 5).err(),
              "server.dlgq");
}

// Spins of one player from several connections at once never share an order id.
TEST(RoundsProcess, OrderIdsOfConcurrentSpinsAreAllDistinct) {
    RunningServer server;
    HttpClient client = server.Client();
    const HeaderList who = Login(client);
    const std::vector<slot::SpinRet> replies = SpinAtOnce({server.Port()}, who, 4, 40);
    std::set<std::string> ids;
    for (const slot::SpinRet& r : replies) {
        ASSERT_EQ(r.err(), "");
        EXPECT_TRUE(ids.insert(r.orderid()).second) << "order id " << r.orderid() << " twice";
    }
    // The run records at least 100 rounds, so the page comes back full.
    EXPECT_EQ(History(client, who, 100).rounds_size(), 100);
}

TEST(RoundsProcess, SupportStaffReadRoundsAsJsonWithTheAdminToken) {
    const uint16_t adminPort = FreeLoopbackPort();
    RunningServer::Options o;
    o.console_level = "info";
    o.qorm_yml = "  Admin:\n    Listen: 127.0.0.1:" + std::to_string(adminPort) + "\n    Token: s3cret-admin\n";
    RunningServer server(o);
    // The admin listener has its own port, so its readiness is awaited separately before any
    // request goes there.
    ASSERT_TRUE(server.Process().WaitReady(adminPort));
    HttpClient client = server.Client();
    const HeaderList who = Login(client);
    std::vector<slot::SpinRet> spins;
    for (int i = 0; i < 5; ++i) spins.push_back(Spin(client, who, 1));
    const std::string uid = who[0].second;
    HttpClient admin(adminPort);
    const HeaderList bearer = {{"Authorization", "Bearer s3cret-admin"}};

    // The token guards every route but health and readiness.
    for (const HeaderList& bad : {HeaderList{}, HeaderList{{"Authorization", "Bearer s3cret-admiN"}},
                                  HeaderList{{"Authorization", "s3cret-admin"}}}) {
        // The query itself is valid, so the 401 can only come from the header: absent, wrong in
        // the case of one letter, or lacking the `Bearer` scheme.
        EXPECT_EQ(admin.Send(verb::get, "/rounds?gt=QORM&uid=" + uid, "", bad).status, 401);
        EXPECT_EQ(admin.Send(verb::get, "/metrics", "", bad).status, 401);
    }
    EXPECT_EQ(admin.Send(verb::get, "/healthz").status, 200);
    EXPECT_EQ(admin.Send(verb::get, "/readyz").status, 200);
    EXPECT_EQ(admin.Send(verb::get, "/metrics", "", bearer).status, 200);

    const auto reply = admin.Send(verb::get, "/rounds?gt=QORM&uid=" + uid + "&limit=3", "", bearer);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(std::string(reply.headers["Content-Type"]), "application/json");
    rapidjson::Document doc;
    ASSERT_FALSE(doc.Parse(reply.body.c_str()).HasParseError()) << reply.body;
    const auto& rounds = doc["rounds"];
    ASSERT_EQ(rounds.Size(), 3u);
    for (rapidjson::SizeType i = 0; i < 3; ++i) {
        // Newest first again: of five spins, the page of three holds `spins[4]`, `spins[3]` and
        // `spins[2]`.
        const slot::SpinRet& r = spins[spins.size() - 1 - i];
        EXPECT_EQ(std::string(rounds[i]["orderId"].GetString()), r.orderid());
        EXPECT_NEAR(rounds[i]["balance"].GetDouble(), r.balance(), 1e-6);
        // The stake is 1, so the win equals `mul`.
        EXPECT_NEAR(rounds[i]["win"].GetDouble(), r.mul(), 1e-6);
        EXPECT_EQ(rounds[i]["bet"].GetDouble(), 1);
        EXPECT_TRUE(rounds[i]["time"].IsInt64());
        // The board is nested JSON here, while the player's reply carries it as a string.
        EXPECT_TRUE(rounds[i]["spinList"].IsObject());
        EXPECT_TRUE(rounds[i]["spinList"].HasMember("si"));
    }
    // Paging back.
    const std::string before = rounds[2]["orderId"].GetString();
    // With `spins[2]` as the bound, only `spins[1]` and `spins[0]` remain.
    const auto older = admin.Send(verb::get, "/rounds?gt=QORM&uid=" + uid + "&before=" + before, "", bearer);
    ASSERT_EQ(older.status, 200);
    rapidjson::Document rest;
    rest.Parse(older.body.c_str());
    ASSERT_EQ(rest["rounds"].Size(), 2u);
    EXPECT_EQ(std::string(rest["rounds"][0]["orderId"].GetString()), spins[1].orderid());

    struct Case {
        std::string target;
        unsigned status;
    };
    // Unlike the player's recall, this route refuses a limit of 0 instead of taking a default. The
    // upper bound is the same: 100 passes, 101 does not. An unknown player is a 404, not an empty
    // list.
    for (const Case& c : std::vector<Case>{{"/rounds?gt=QORM", 400},
                                           {"/rounds?uid=" + uid, 400},
                                           {"/rounds?gt=QORM&uid=" + uid + "&limit=0", 400},
                                           {"/rounds?gt=QORM&uid=" + uid + "&limit=101", 400},
                                           {"/rounds?gt=QORM&uid=" + uid + "&limit=x", 400},
                                           {"/rounds?gt=QORM&uid=" + uid + "&limit=5%", 400},
                                           {"/rounds?gt=QORM&uid=424242", 404},
                                           {"/rounds?gt=QORM&uid=" + uid + "&limit=100", 200}}) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(admin.Send(verb::get, c.target, "", bearer).status, c.status);
    }
    // Checked last, once the token has been through both the configuration and many requests, so
    // that a log line from either would be caught.
    EXPECT_THAT(server.Process().Stdout(), ::testing::Not(::testing::HasSubstr("s3cret-admin")));
}

}  // namespace
}  // namespace qorm::testing
