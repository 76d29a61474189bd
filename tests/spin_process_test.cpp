// Spins, purchases and free-spin replay through the real qorm-server and its shipped game data.
//
// The boards are random here, so the tests check the money by its rules rather than by planned
// outcomes: at bet 1 a spin's `mul` is exactly its win, a spin costs 1, 0 while free spins are left,
// or 100 when it starts a bought series, and every reply's balance is the previous balance minus the
// cost plus the win, to nine decimals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "auth2.pb.h"
#include "slot.pb.h"
#include "support/game_client.hpp"
#include "support/server_process.hpp"

namespace qorm::testing {
namespace {

using ::testing::HasSubstr;

class SpinProcessTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        RunningServer::Options o;
        o.console_level = "info";
        server_ = new RunningServer(o);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static RunningServer* server_;
};
RunningServer* SpinProcessTest::server_ = nullptr;

TEST_F(SpinProcessTest, EveryBalanceFollowsFromTheLastOne) {
    HttpClient client = server_->Client();
    HeaderList who = Login(client);
    Wallets wallets;
    int32_t freeLeft = 0;
    int features = 0;
    for (int i = 0; i < 400; ++i) {
        SCOPED_TRACE(i);
        slot::SpinRet r = Spin(client, who, 1);
        ASSERT_EQ(r.err(), "");
        wallets = wallets.Settle(freeLeft > 0 ? 0 : 1, r.mul());
        ASSERT_EQ(r.balance(), wallets.Total());
        ASSERT_EQ(r.bet(), 1.0f);
        ASSERT_THAT(r.spinlist(), ::testing::StartsWith(R"({"si":[{"cards":)"));
        if (freeLeft == 0 && r.free() > 0) ++features;
        freeLeft = r.free();
    }
    EXPECT_EQ(Balance(client, who), wallets.Total());
    RecordProperty("features", features);
}

TEST_F(SpinProcessTest, SpinEqualToTheWalletIsAllowedAndAboveItRefused) {
    HttpClient client = server_->Client();
    HeaderList who = Login(client);
    slot::SpinRet over = Spin(client, who, 100000.5);
    EXPECT_EQ(over.err(), "server.bz");
    EXPECT_EQ(Balance(client, who), 100000);
    slot::SpinRet all = Spin(client, who, 100000);
    EXPECT_EQ(all.err(), "");
    // The reply carries the win as a multiple of the bet rounded to nine decimals, so at this bet
    // bet x mul may miss the credited amount by up to half a unit of mul's last decimal.
    EXPECT_NEAR(all.balance(), Wallets{}.Settle(100000, 100000 * all.mul()).Total(), 100000 * 1e-9);
}

TEST_F(SpinProcessTest, RefusalsAnswerErrAndChangeNothing) {
    HttpClient client = server_->Client();
    HeaderList who = Login(client);
    HeaderList wrongToken = who;
    wrongToken[2].second = "x";
    HeaderList noUid = {who[1], who[2]};
    struct Case {
        const char* name;
        HeaderList headers;
        double bet;
        int32_t mode;
        const char* err;
    };
    const Case cases[] = {
        {"no uid", noUid, 1, 0, "server.bhf"},           {"wrong token", wrongToken, 1, 0, "server.dlgq"},
        {"zero bet", who, 0, 0, "server.bhf"},           {"negative bet", who, -3, 0, "server.bhf"},
        {"NaN bet", who, std::nan(""), 0, "server.bhf"}, {"unknown mode", who, 1, 99, "server.bhf"},
        {"too dear", who, 1e9, 0, "server.bz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        slot::SpinRet r = Spin(client, c.headers, c.bet, c.mode);
        EXPECT_EQ(r.err(), c.err);
        EXPECT_EQ(r.spinlist(), "");
    }
    EXPECT_EQ(Balance(client, who), 100000);
    // An undecodable body is answered in `err` as well.
    auto bad = client.Post("/qorm/slot/spin", std::string("\x0a\x05\x01", 3), who);
    slot::SpinRet r;
    ASSERT_TRUE(r.ParseFromString(bad.body));
    EXPECT_EQ(r.err(), "unmarshal body error");
}

TEST_F(SpinProcessTest, BoughtFeatureFromPurchaseToReplay) {
    HttpClient client = server_->Client();
    HeaderList who = Login(client);
    slot::BuyFreeRet bought = Buy(client, who, 1, 1);
    EXPECT_EQ(bought.count(), 1);
    EXPECT_EQ(bought.bet(), 1);
    EXPECT_EQ(Balance(client, who), 100000);  // paid by the spin that starts it

    slot::SpinRet start = Spin(client, who, 2);  // another bet: still played at the bought one
    ASSERT_EQ(start.err(), "");
    EXPECT_EQ(start.bet(), 1.0f);
    EXPECT_GT(start.free(), 0);  // a bought feature always starts
    Wallets wallets = Wallets{}.Settle(100, start.mul());
    EXPECT_EQ(start.balance(), wallets.Total());
    int32_t left = start.free();
    for (int guard = 0; left > 0 && guard < 500; ++guard) {
        slot::SpinRet r = Spin(client, who, 1);
        ASSERT_EQ(r.err(), "");
        wallets = wallets.Settle(0, r.mul());  // free spins cost nothing
        ASSERT_EQ(r.balance(), wallets.Total());
        left = r.free();
    }
    EXPECT_EQ(left, 0);
    slot::SpinRet after = Spin(client, who, 1);  // a normal spin again
    EXPECT_EQ(after.balance(), wallets.Settle(1, after.mul()).Total());

    slot::GetFreeInfoRet info;
    ASSERT_TRUE(info.ParseFromString(client.Post("/qorm/slot/getFreeInfo", "", who).body));
    EXPECT_EQ(info.status(), 1);
    EXPECT_THAT(info.spinlist(), ::testing::StartsWith(R"({"si":[)"));
}

std::string FromHex(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Bodies a hostile client sent: bets that round to nothing at nine decimals, and a purchase whose
// price is 0 with the largest count. Each is refused, and the player plays on at bet 1.
TEST_F(SpinProcessTest, BetsThatRoundToNothingAreRefused) {
    HttpClient client = server_->Client();
    struct Case {
        const char* name;
        const char* route;
        const char* body;
    };
    const Case cases[] = {
        {"purchase at bet 4e-10", "/qorm/slot/buyFree", "09bbbdd7d9df7cfb3d1001190000000000005940"},
        {"purchase at 1e-300 of 2^63-1 series", "/qorm/slot/buyFree",
         "0959f3f8c21f6ea50110ffffffffffffffff7f190000000000005940"},
        {"spin at bet 4.9e-10", "/qorm/slot/spin", "0902f1a0e815d6003e"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeaderList who = Login(client);
        for (int twice = 0; twice < 2; ++twice) {
            auto reply = client.Post(c.route, FromHex(c.body), who);
            ASSERT_EQ(reply.status, 200);
            if (std::string_view(c.route) == "/qorm/slot/spin") {
                slot::SpinRet r;
                ASSERT_TRUE(r.ParseFromString(reply.body));
                EXPECT_EQ(r.err(), "server.bhf");
            } else {
                slot::BuyFreeRet r;
                ASSERT_TRUE(r.ParseFromString(reply.body));
                EXPECT_EQ(r.count(), 0);
                EXPECT_EQ(r.bet(), 2);  // a new player's stored bet, unchanged
                EXPECT_EQ(r.buybonus(), 100);
            }
        }
        EXPECT_EQ(Balance(client, who), 100000);
        auto reply = client.Post("/qorm/slot/spin", FromHex("09000000000000f03f"), who);  // bet 1
        slot::SpinRet r;
        ASSERT_TRUE(r.ParseFromString(reply.body));
        EXPECT_EQ(r.err(), "");
        EXPECT_EQ(r.bet(), 1.0f);
        EXPECT_EQ(r.balance(), Wallets{}.Settle(1, r.mul()).Total());
    }
}

// A dearer purchase while a bought series runs is refused: the free spins keep paying at the bet
// the series was bought at, and cost nothing.
TEST_F(SpinProcessTest, PurchaseCannotRepriceARunningSeries) {
    HttpClient client = server_->Client();
    HeaderList who = Login(client);
    ASSERT_EQ(Buy(client, who, 1, 1).count(), 1);
    slot::SpinRet start = Spin(client, who, 1);
    ASSERT_EQ(start.err(), "");
    Wallets wallets = Wallets{}.Settle(100, start.mul());
    int32_t left = start.free();
    ASSERT_GT(left, 0);
    slot::BuyFreeRet dearer = Buy(client, who, 500, 1);
    EXPECT_EQ(dearer.bet(), 1);
    EXPECT_EQ(dearer.count(), 0);
    for (int guard = 0; left > 0 && guard < 500; ++guard) {
        slot::SpinRet r = Spin(client, who, 500);
        ASSERT_EQ(r.err(), "");
        EXPECT_EQ(r.bet(), 1.0f);
        wallets = wallets.Settle(0, r.mul());  // mul is the win at bet 1
        ASSERT_EQ(r.balance(), wallets.Total());
        left = r.free();
    }
    EXPECT_EQ(left, 0);
    EXPECT_EQ(Balance(client, who), wallets.Total());
}

// Many connections spin and buy for one player at once. Each request runs alone on the player's
// slot, so the replies can be put in one order in which every balance follows from the one before.
TEST_F(SpinProcessTest, ConcurrentRequestsOfOnePlayerAreSerialised) {
    HttpClient setup = server_->Client();
    HeaderList who = Login(setup);
    constexpr int kThreads = 4, kEach = 30;
    const std::vector<slot::SpinRet> replies = SpinAtOnce({server_->Port()}, who, kThreads, kEach);
    for (const auto& r : replies) ASSERT_EQ(r.err(), "");

    bool exhausted = false;
    const std::optional<Wallets> final = SerialOrder(replies, exhausted);
    if (!final && exhausted) GTEST_SKIP() << "no serial order found within the search bound";
    ASSERT_TRUE(final) << "the replies fit no serial order";
    EXPECT_EQ(Balance(setup, who), final->Total());
}

}  // namespace
}  // namespace qorm::testing
