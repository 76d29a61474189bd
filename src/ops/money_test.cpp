/*
 * Pins the money rules with tables of cases: how a bet is rounded or refused, what a spin plays
 * and costs, how the spin type moves on, and when a purchase is accepted or lapses. Each test
 * walks its own table and traces the row, so a failure points at the case. A Purse is written by
 * position: waiting series, free spins left, stored bet, then RealBalance and Balance.
 */
#include "ops/money.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qorm::ops {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Nine decimals make 1e-9 the smallest playable bet: 4.9e-10 rounds to 0 and is refused, while
// 5e-10 rounds up to 1e-9. The comparison is exact, so the result must be the same double as the
// literal.
TEST(PlayableBet, RoundsToNineDecimalsAndRefusesWhatRoundsToNothing) {
    struct Case {
        double requested;
        std::optional<double> bet;
    };
    const Case cases[] = {
        {5e-324, std::nullopt},
        {1e-300, std::nullopt},
        {4e-10, std::nullopt},
        {4.9e-10, std::nullopt},
        {5e-10, 1e-9},
        {1.4e-9, 1e-9},
        {0.1, 0.1},
        {2.75, 2.75},
        {100, 100},
        {0.0123456789, 0.012345679},
        {kNaN, std::nullopt},
        {kInf, std::nullopt},
        {-kInf, std::nullopt},
        {-1, std::nullopt},
        {0.0, std::nullopt},
        {-0.0, std::nullopt},
        {1e300, std::nullopt},  // too large to round
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        EXPECT_EQ(PlayableBet(c.requested), c.bet);
    }
}

// Free spins go before a waiting series, and both play the stored bet: a free spin costs 0, a
// series at 5 costs 100 times that, 500. One wallet must cover the whole cost, so with 3 and 10 a
// cost of 10 passes and 10.5 is refused although the sum is 13.
TEST(DecideSpin, KindCostAndBetFromTheCounters) {
    struct Case {
        const char* name;
        Purse purse;
        double asked;
        std::string_view refusal;
        SpinType play;
        double bet, cost;
    };
    const Case cases[] = {
        {"normal spin", {0, 0, 5, 0, 100}, 2, "", SpinType::kNormal, 2, 2},
        {"normal spin at a rounded bet", {0, 0, 5, 0, 100}, 1.4e-9, "", SpinType::kNormal, 1e-9, 1e-9},
        {"free spin keeps the stored bet", {0, 3, 5, 0, 0}, 2, "", SpinType::kFree, 5, 0},
        {"free spin before a waiting series", {2, 3, 5, 0, 100}, 5, "", SpinType::kFree, 5, 0},
        {"waiting series starts at its bet", {1, 0, 5, 0, 500}, 2, "", SpinType::kBuy, 5, 500},
        {"cost equal to the larger wallet", {0, 0, 0, 3, 10}, 10, "", SpinType::kNormal, 10, 10},
        {"cost above both wallets", {0, 0, 0, 3, 10}, 10.5, "server.bz", SpinType::kNormal, 10.5, 10.5},
        {"series price above both wallets", {1, 0, 5, 0, 499}, 5, "server.bz", SpinType::kBuy, 5, 500},
        {"bet that rounds to nothing", {0, 0, 5, 0, 100}, 4e-10, "server.bhf", SpinType::kNormal, 0, 0},
        {"NaN bet, even for a free spin", {0, 3, 5, 0, 100}, kNaN, "server.bhf", SpinType::kNormal, 0, 0},
        {"negative bet", {0, 0, 5, 0, 100}, -1, "server.bhf", SpinType::kNormal, 0, 0},
        {"stored bet that cannot be played", {0, 3, 0, 0, 100}, 1, "server.bhf", SpinType::kFree, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SpinTerms t = DecideSpin(c.purse, c.asked);
        EXPECT_EQ(t.refusal, c.refusal);
        // When the requested bet is refused only the refusal is checked; the other expected values
        // in those rows are fillers. The row with an unplayable stored bet is kFree, so it goes on
        // and its zero bet and cost are checked.
        if (c.refusal == "server.bhf" && c.play == SpinType::kNormal) continue;
        EXPECT_EQ(t.play, c.play);
        EXPECT_EQ(t.bet, c.bet);
        EXPECT_EQ(t.cost, c.cost);
    }
}

TEST(DecideSpin, SpinTypeAcrossASpin) {
    struct Case {
        const char* name;
        SpinType play;
        SpinType before, during;
        // Counts left once the spin is done: a buying spin has already taken its own series off
        // waitingAfter.
        int64_t fgAfter, waitingAfter;
        SpinType after;
    };
    const Case cases[] = {
        {"normal spin", SpinType::kNormal, SpinType::kFree, SpinType::kNormal, 0, 0, SpinType::kNormal},
        {"normal spin that triggers", SpinType::kNormal, SpinType::kNormal, SpinType::kNormal, 10, 0,
         SpinType::kNormal},
        {"free spin of a won series", SpinType::kFree, SpinType::kNormal, SpinType::kFree, 4, 0,
         SpinType::kFree},
        {"free spin of a bought series", SpinType::kFree, SpinType::kBoughtFree, SpinType::kBoughtFree, 4, 0,
         SpinType::kBoughtFree},
        {"last free spin, another series waits", SpinType::kFree, SpinType::kBoughtFree,
         SpinType::kBoughtFree, 0, 1, SpinType::kBuy},
        {"buying spin", SpinType::kBuy, SpinType::kBuy, SpinType::kBuy, 10, 0, SpinType::kBoughtFree},
        {"buying spin at the maximum win, more wait", SpinType::kBuy, SpinType::kBuy, SpinType::kBuy, 0, 2,
         SpinType::kBuy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The type during the spin feeds the type after it, so a bought series stays kBoughtFree
        // while 4 free spins are left. With none left, a waiting series makes it kBuy.
        const SpinType during = SpinTypeDuring(c.play, c.before);
        EXPECT_EQ(during, c.during);
        EXPECT_EQ(SpinTypeAfter(c.play, during, c.fgAfter, c.waitingAfter), c.after);
    }
}

// The price is 100 times the bet for waiting and new series together, against one wallet: two
// waiting plus one at 10 need 3000. While series wait or free spins are left, the bet must equal
// the stored one, which they will play at; even a cheaper bet is refused. The waiting total must
// fit int64_t: 5 plus kMax - 5 is exactly kMax, while kMax - 4 would overflow.
TEST(DecidePurchase, AcceptsOnlyWhatCannotRepriceAPendingSeries) {
    const int64_t kMax = std::numeric_limits<int64_t>::max();
    struct Case {
        const char* name;
        Purse purse;
        double bet;
        int64_t count;
        Purchase outcome;
    };
    const Case cases[] = {
        {"first purchase", {0, 0, 0, 0, 100000}, 2, 1, Purchase::kAccepted},
        {"price equal to a wallet", {0, 0, 0, 0, 100000}, 1000, 1, Purchase::kAccepted},
        {"price above both wallets", {0, 0, 0, 0, 100000}, 1000.5, 1, Purchase::kUnpayable},
        {"the second wallet pays", {0, 0, 0, 300, 10}, 3, 1, Purchase::kAccepted},
        {"another bet after a finished series", {0, 0, 1, 0, 100000}, 500, 1, Purchase::kAccepted},
        {"same bet while a series waits", {1, 0, 2, 0, 100000}, 2, 1, Purchase::kAccepted},
        {"a second series the wallet cannot also pay",
         {1, 0, 1000, 0, 100000},
         1000,
         1,
         Purchase::kUnpayable},
        {"two waiting and one more, all payable", {2, 0, 10, 0, 3000}, 10, 1, Purchase::kAccepted},
        {"same bet while free spins are left", {0, 4, 0.125, 0, 100000}, 0.125, 1, Purchase::kAccepted},
        {"another bet while a series runs", {0, 4, 1, 0, 100000}, 500, 1, Purchase::kRepricing},
        {"another bet while a series won at 0.125 runs",
         {0, 4, 0.125, 0, 100000},
         100,
         1,
         Purchase::kRepricing},
        {"a cheaper bet while a series waits", {1, 0, 500, 0, 100000}, 1, 1, Purchase::kRepricing},
        {"bet that rounds to nothing", {0, 0, 0, 0, 100000}, 4e-10, 1, Purchase::kUnusable},
        {"tiny bet, huge count", {0, 0, 0, 0, 100000}, 1e-300, kMax, Purchase::kUnusable},
        {"NaN bet", {0, 0, 0, 0, 100000}, kNaN, 1, Purchase::kUnusable},
        {"infinite bet", {0, 0, 0, 0, 100000}, kInf, 1, Purchase::kUnusable},
        {"zero count", {0, 0, 0, 0, 100000}, 2, 0, Purchase::kUnusable},
        {"negative count", {0, 0, 0, 0, 100000}, 2, -3, Purchase::kUnusable},
        {"waiting count would overflow", {5, 0, 1e-9, 0, 1e12}, 1e-9, kMax - 4, Purchase::kUnusable},
        {"waiting count at its largest", {5, 0, 1e-9, 0, 1e12}, 1e-9, kMax - 5, Purchase::kAccepted},
        {"huge count at a real bet", {0, 0, 0, 0, 100000}, 1, kMax, Purchase::kUnpayable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PurchaseTerms t = DecidePurchase(c.purse, c.bet, c.count);
        EXPECT_EQ(t.outcome, c.outcome);
        // The bet is compared only in accepted rows, where PlayableBet has a value to dereference.
        if (c.outcome == Purchase::kAccepted) {
            EXPECT_EQ(t.bet, *PlayableBet(c.bet));
        }
    }
}

// Three series at 5 cost 1500, more than either wallet of 1000, so they lapse though the two hold
// 2000 together; two cost exactly 1000 and stay. A stored bet of 0 lapses even with 100000 in a
// wallet.
TEST(PurchaseLapses, WhenNeitherWalletCanPayAnyMore) {
    struct Case {
        const char* name;
        Purse purse;
        bool lapses;
    };
    const Case cases[] = {
        {"nothing waits", {0, 0, 1000, 0, 0}, false},
        {"the main wallet pays", {2, 0, 5, 0, 1000}, false},
        {"the second wallet pays", {2, 0, 5, 1000, 0}, false},
        {"neither pays all waiting series", {3, 0, 5, 1000, 1000}, true},
        {"waiting at a bet that cannot be played", {1, 0, 0, 0, 100000}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PurchaseLapses(c.purse), c.lapses);
    }
}

}  // namespace
}  // namespace qorm::ops
