/*
 * Tests purchases through BuyFree and the replay through GetFreeInfo, checking the reply and often
 * the stored cells as well. The player starts with a main wallet of 100000, and the price factor
 * is 100, so the dearest single series has a bet of 1000.
 */
#include "ops/buy_free.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ops/free_info.hpp"
#include "ops/testing/player_fixture.hpp"

namespace qorm::ops {
namespace {

using qorm::testing_support::RunNow;

class BuyFreeTest : public test_support::PlayerFixture {
  protected:
    // BuyFree keeps a reference to the local req, so the call has to finish inside RunNow before
    // this returns.
    slot::BuyFreeRet Buy(double bet, int64_t count, double bonus = 100) {
        slot::BuyFreeReq req;
        req.set_bet(bet);
        req.set_count(count);
        req.set_buybonus(bonus);
        return RunNow(BuyFree(store_, Good(), req));
    }
};

TEST_F(BuyFreeTest, NewPlayerBuysOneSeries) {
    slot::BuyFreeRet r = Buy(2, 1);
    EXPECT_EQ(r.bet(), 2);
    EXPECT_EQ(r.count(), 1);
    EXPECT_EQ(r.buybonus(), 100);
    auto c = Cells();
    EXPECT_EQ(SpinTypeOf(c->SpinType.Get()), SpinType::kBuy);
    EXPECT_EQ(c->Balance.Get(), 100000);  // no money moves
    EXPECT_EQ(c->RealBalance.Get(), 0);
}

TEST_F(BuyFreeTest, PriceMustFitOneWallet) {
    // The price is 1000 * 1 * 100 = 100000, the whole wallet. A bet of 1000.5 would need 100050,
    // and the reply then shows the first purchase still waiting.
    EXPECT_EQ(Buy(1000, 1).count(), 1);  // exactly 100000
    slot::BuyFreeRet r = Buy(1000.5, 1);
    EXPECT_EQ(r.bet(), 1000);
    EXPECT_EQ(r.count(), 1);
}

TEST_F(BuyFreeTest, WhileASeriesWaitsOnlyItsBetAddsToIt) {
    Buy(2, 1);
    slot::BuyFreeRet r = Buy(2, 1);
    EXPECT_EQ(r.count(), 2);
    EXPECT_EQ(r.bet(), 2);
    // Another bet would re-price the waiting series: refused as unpayable, nothing changes.
    for (double bet : {3.0, 1.0, 2.000000001}) {
        SCOPED_TRACE(bet);
        r = Buy(bet, 1);
        EXPECT_EQ(r.count(), 2);
        EXPECT_EQ(r.bet(), 2);
        EXPECT_EQ(r.buybonus(), 100);
    }
    // The excess of 0.0000000004 rounds away, while 2.000000001 in the loop above stays a
    // different bet. The count reaches 3 because the refused purchases left it at 2.
    EXPECT_EQ(Buy(2.0000000004, 1).count(), 3);  // rounds to the stored bet, so it is that bet
}

TEST_F(BuyFreeTest, UnusableRequestsChangeNothing) {
    // Gives the slot a bet of 2 and a count of 1, so an unchanged slot can be told from an empty
    // reply's zeros.
    Buy(2, 1);
    struct Case {
        const char* name;
        double bet;
        int64_t count;
    };
    // The largest int64_t count would overflow when added to the one series already waiting.
    const Case cases[] = {
        {"zero bet", 0, 1},
        {"negative bet", -5, 1},
        {"NaN bet", std::nan(""), 1},
        {"infinite bet", std::numeric_limits<double>::infinity(), 1},
        {"bet that rounds to nothing", 4e-10, 1},
        {"zero count", 2, 0},
        {"negative count", 2, -3},
        {"overflowing count", 1e-300, std::numeric_limits<int64_t>::max()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        slot::BuyFreeRet r = Buy(c.bet, c.count);
        EXPECT_EQ(r.buybonus(), 100);
        EXPECT_EQ(r.bet(), 2);
        EXPECT_EQ(r.count(), 1);
        auto cells = Cells();
        EXPECT_EQ(cells->Balance.Get(), 100000);
        EXPECT_EQ(cells->FreeSpCount.Get(), 1);
    }
}

TEST_F(BuyFreeTest, WrongPriceFactorAnswersOnlyTheFactor) {
    slot::BuyFreeRet r = Buy(2, 1, 99.5);
    EXPECT_EQ(r.buybonus(), 100);
    EXPECT_EQ(r.bet(), 0);
    EXPECT_EQ(r.count(), 0);
    // Still 0, so the refusal came before any cell was written.
    EXPECT_EQ(Cells()->SpinType.Get(), 0);
}

TEST_F(BuyFreeTest, FreeInfoIsEmptyBeforeTheFirstFeature) {
    // A size of 0 bytes means that no field of the reply is set.
    EXPECT_EQ(RunNow(GetFreeInfo(store_, Good(), {})).ByteSizeLong(), 0u);
}

TEST_F(BuyFreeTest, FreeInfoReplaysTheStoredImagesAndTheMainWallet) {
    {
        auto c = Cells();
        c->Status.Set(1);
        // Would make the balance 100050 if the reply added both wallets.
        c->RealBalance.Set(50);
        // The null image must keep its place in the replayed list, and the unknown key must not
        // stop the reading.
        c->Data.Set(R"({"Tw":0,"SpinImage":[null,{"cards":[[1,2],[3,4]]}],"unknown":{"a":[1]}})");
    }
    slot::GetFreeInfoRet r = RunNow(GetFreeInfo(store_, Good(), {}));
    EXPECT_EQ(r.status(), 1);
    EXPECT_EQ(r.balance(), 100000);  // main wallet only
    EXPECT_EQ(r.bet(), 2);
    EXPECT_EQ(r.orderid(), "");
    // Compares only the first 30 characters, which end inside the second image.
    EXPECT_EQ(r.spinlist().substr(0, 30), R"({"si":[null,{"cards":[[1,2],[3)");
    // Unreadable state: what was read is still replayed.
    Cells()->Data.Set(R"({"SpinImage":[],"Tw":)");
    r = RunNow(GetFreeInfo(store_, Good(), {}));
    EXPECT_EQ(r.spinlist(), R"({"si":[]})");
    // The status has its own cell, so the broken JSON does not touch it.
    EXPECT_EQ(r.status(), 1);
}

}  // namespace
}  // namespace qorm::ops
