/*
 * Checks what GetInfo and Heart answer for one fixture player, and what GetInfo changes in that
 * player's cells. Tests that need a special state write the cells first, in a block of their own,
 * then send the request and compare the reply or read the cells again. GetInfo is the one with a
 * side effect here, since it can cancel a waiting purchase.
 */
#include "ops/game_info.hpp"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "ops/heart.hpp"
#include "ops/settings.hpp"
#include "ops/testing/player_fixture.hpp"

namespace qorm::ops {
namespace {

using qorm::testing_support::RunNow;

using InfoTest = test_support::PlayerFixture;

TEST_F(InfoTest, NewPlayerGetsStartingValuesAndSettings) {
    slot::GetInfoRet r = RunNow(GetInfo(store_, Good(), {}));
    EXPECT_EQ(r.uid(), uid_);
    EXPECT_EQ(r.balance(), 100000);
    EXPECT_EQ(r.bet(), 2);
    EXPECT_EQ(r.freespcount(), 0);
    EXPECT_EQ(r.buybonus(), 100);
    EXPECT_EQ(r.rate(), 10);
    EXPECT_EQ(r.currency(), "USD");
    EXPECT_EQ(r.select(), 0);
    EXPECT_EQ(r.pic(), "");
    EXPECT_EQ(r.customdata(), "");
    EXPECT_EQ(r.betinfo(), kBetInfo);
    // Info never sets this field, so it must be absent, not merely empty.
    EXPECT_FALSE(r.has_betoption());
}

TEST_F(InfoTest, BetInfoDocumentHasItsKeysInOrder) {
    std::string_view doc = kBetInfo;
    ASSERT_EQ(doc.substr(0, 2), "\n{");
    size_t last = 0;
    for (std::string_view key :
         {"\"Betdx\"", "\"BDT\"", "\"BRL\"", "\"IDR\"", "\"INR\"", "\"KHR\"", "\"MMK\"", "\"PHP\"", "\"PKR\"",
          "\"THB\"", "\"USD\"", "\"VND\"", "\"Betjc\"", "\"Betmul\"", "\"NoWinWildRate\"", "\"modeConf\"",
          "\"params\""}) {
        // Searching from the previous hit is what checks the order: a key found only earlier in
        // the document gives npos. Starting on the hit itself is fine because neighbouring keys
        // differ.
        size_t at = doc.find(key, last);
        ASSERT_NE(at, std::string_view::npos) << key;
        last = at;
    }
    // The line break and the indentation are part of the match, so reformatting the document fails
    // here even if its JSON value stays the same.
    EXPECT_NE(doc.find("\"size\": [10, 69, 309, 609, 1208, 2406, 6000],\n      \"symbol\": \"RP\""),
              std::string_view::npos);
    EXPECT_NE(doc.find("\"params\": \"{}\""), std::string_view::npos);
}

// The wallets are not pooled: 150 and 150 make 300, yet neither reaches 200 alone, so the series
// is cancelled, while 200 in either one keeps it. The bet is not set here; the price rests on the
// new player's stored bet of 2.
TEST_F(InfoTest, WaitingPurchaseThatCannotBePaidIsCancelled) {
    struct Case {
        double balance, realBalance;
        int64_t wantCount, wantSpinType;
    };
    // One series at bet 2 costs 200.
    for (const Case& c :
         {Case{199, 199, 0, 0}, Case{200, 0, 1, 2}, Case{0, 200, 1, 2}, Case{150, 150, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << c.balance << " " << c.realBalance);
        {
            // The cases share one player, so each writes every cell it depends on, undoing what
            // the case before left. The block ends this handle before GetInfo works on the same
            // slot.
            auto cells = Cells();
            cells->Balance.Set(c.balance);
            cells->RealBalance.Set(c.realBalance);
            cells->FreeSpCount.Set(1);
            cells->SpinType.Set(StoredSpinType(SpinType::kBuy));
            cells->FgCount.Set(0);
        }
        slot::GetInfoRet r = RunNow(GetInfo(store_, Good(), {}));
        auto cells = Cells();
        EXPECT_EQ(cells->FreeSpCount.Get(), c.wantCount);
        EXPECT_EQ(cells->SpinType.Get(), c.wantSpinType);
        EXPECT_EQ(r.freespcount(), 0);  // free spins left, not bought series
    }
}

TEST_F(InfoTest, ReportsFreeSpinsLeftAndCarriedState) {
    {
        auto cells = Cells();
        cells->FgCount.Set(7);
        cells->Select.Set(-1);
        cells->Data.Set(R"({"Tw":1})");
        cells->RealBalance.Set(5.5);
    }
    // The balance below takes in both wallets: the starting 100000 plus 5.5. Halves are exact in
    // binary, so plain equality is enough.
    slot::GetInfoRet r = RunNow(GetInfo(store_, Good(), {}));
    EXPECT_EQ(r.freespcount(), 7);
    EXPECT_EQ(r.select(), -1);
    EXPECT_EQ(r.customdata(), R"({"Tw":1})");
    EXPECT_EQ(r.balance(), 100005.5);
}

TEST_F(InfoTest, HeartAlwaysCarriesAnEmptyInfo) {
    for (const Caller& h : {Good(), Who("QORM", "", token_), Who("QORM", uid_, "bad")}) {
        slot::HeartRet r = RunNow(Heart(store_, h, {}));
        EXPECT_EQ(r.code(), 0);
        EXPECT_TRUE(r.has_info());
        // The length is given because the literal holds a zero byte, at which a string built from
        // the pointer alone would stop.
        EXPECT_EQ(r.SerializeAsString(), std::string("\x12\x00", 2));
    }
}

TEST_F(InfoTest, HeartUsesTheGameTypeAsSent) {
    auth2::AuthReq req;
    req.set_gametype("OTHER");
    auto other = RunNow(player::Auth(store_, req));
    // Heart does not insist on "QORM": the token decides.
    EXPECT_TRUE(RunNow(Heart(store_, Who("OTHER", other.user().uid(), other.token()), {})).has_info());
    // The same uid and token are refused here because GetInfo's admission compares the game type;
    // zero bytes is its empty refusal.
    EXPECT_EQ(RunNow(GetInfo(store_, Who("OTHER", other.user().uid(), other.token()), {})).ByteSizeLong(),
              0u);
}

}  // namespace
}  // namespace qorm::ops
