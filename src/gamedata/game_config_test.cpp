/*
 * Checks window reads, derived reel totals, axis fallback, pays and awards on small hand-built
 * tables. Where a result can be reached by two routes, the same cases run over both: windows with
 * and without running sums, pays before and after Finalize.
 */
#include "gamedata/game_config.hpp"

#include <gtest/gtest.h>

namespace qorm::gamedata {
namespace {

// Gives a reel with one column. The weights must be in place before updateReelWeight, which
// derives the sums from them.
ReelInfo OneStrip(std::vector<int64_t> strip, std::vector<int64_t> weights, int64_t row) {
    ReelInfo r;
    r.Reel = {std::move(strip)};
    r.ReelWeight = {std::move(weights)};
    updateReelWeight(r, row);
    return r;
}

TEST(Randmon, WeightedStops) {
    const ReelInfo r = OneStrip({5, 6, 7}, {0, 3, 1}, 3);
    struct Case {
        int64_t randin;
        std::vector<int64_t> window;
    };
    // The running sums are 0, 3, 4: values 0 to 2 give stop 1, value 3 gives stop 2, and 4 reaches
    // the total, so the window is zeros.
    const Case cases[] = {
        {0, {6, 7, 5}}, {1, {6, 7, 5}}, {2, {6, 7, 5}}, {3, {7, 5, 6}}, {4, {0, 0, 0}}, {99, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.randin);
        EXPECT_EQ(r.Randmon(0, c.randin), c.window);
    }
    // The same answers without the running sums (the plain walk).
    ReelInfo plain = r;
    // With no sums stored, the size check in Stop fails and it adds up the weights itself.
    plain.CumWeight.clear();
    for (const auto& c : cases) EXPECT_EQ(plain.Randmon(0, c.randin), c.window);
}

// With unit weights the sum at position k is k + 1, so value k stops at k. At k = 19 the window is
// 119, then 100 to 105, which covers the wrap.
TEST(Randmon, UnitWeightsStartAtTheValue) {
    std::vector<int64_t> strip, ones;
    for (int i = 0; i < 20; ++i) {
        strip.push_back(100 + i);
        ones.push_back(1);
    }
    ReelInfo r;
    r.Reel = {strip, strip};
    r.ReelWeight = {ones, ones};
    updateReelWeight(r, 7);
    for (int64_t k = 0; k < 20; ++k) {
        SCOPED_TRACE(k);
        const auto w = r.Randmon(1, k);
        ASSERT_EQ(w.size(), 7u);
        for (int64_t m = 0; m < 7; ++m) EXPECT_EQ(w[m], 100 + (k + m) % 20);
    }
}

TEST(Randmon, DegenerateInputsGiveZeros) {
    ReelInfo r = OneStrip({5, 6, 7}, {1, 1, 1}, 2);
    EXPECT_EQ(r.Randmon(1, 0), (std::vector<int64_t>{0, 0}));  // no such column
    EXPECT_EQ(r.Randmon(-1, 0), (std::vector<int64_t>{0, 0}));
    ReelInfo empty_strip = OneStrip({}, {1, 1}, 2);  // weights but no symbols
    EXPECT_EQ(empty_strip.Randmon(0, 0), (std::vector<int64_t>{0, 0}));
    ReelInfo neg = OneStrip({1, 2, 3}, {2, -1, 5}, 1);  // falls back to the plain walk
    EXPECT_TRUE(neg.CumWeight[0].empty());
    // Running sums 2, 1, 6: the first one above randin is the stop.
    EXPECT_EQ(neg.Randmon(0, 1), (std::vector<int64_t>{1}));
    // Neither 2 nor 1 is above 2, but 6 is, so the stop is 2 and the code read is 3.
    EXPECT_EQ(neg.Randmon(0, 2), (std::vector<int64_t>{3}));
    EXPECT_EQ(neg.AllWeight[0], 6);
}

TEST(UpdateReelWeight, DerivesTotals) {
    ReelInfo r;
    r.ReelWeight = {{1, 2, 3}, {}, {0, 5}};
    r.WildWeight = {4, 6};
    // The stale 99s here and in Row must be replaced, not added to or kept.
    r.AllWeight = {99};
    r.Row = 99;
    updateReelWeight(r, 7);
    EXPECT_EQ(r.AllWeight, (std::vector<int64_t>{6, 0, 5}));
    EXPECT_EQ(r.Row, 7);
    EXPECT_EQ(r.WildWeightTotal, 10);
    EXPECT_EQ(r.CumWeight[0], (std::vector<int64_t>{1, 3, 6}));
}

TEST(GetAxisConfig, FallsBackToEntryZero) {
    GameData d;
    auto a = std::make_shared<ReelConfig>();
    a->Weight = 10;
    auto b = std::make_shared<ReelConfig>();
    b->Weight = 11;
    d.ReelConfigs = {a, b};
    struct Case {
        int64_t idx, used, weight;
    };
    for (const Case& c : {Case{0, 0, 10}, Case{1, 1, 11}, Case{2, 0, 10}, Case{-1, 0, 10}}) {
        SCOPED_TRACE(c.idx);
        auto [cfg, used] = d.GetAxisConfig(c.idx);
        EXPECT_EQ(used, c.used);
        EXPECT_EQ(cfg.Weight, c.weight);
        // Comparing addresses proves that the entry itself is returned and not a copy.
        EXPECT_EQ(&cfg, d.ReelConfigs[static_cast<size_t>(c.used)].get());
    }
    GameData none;
    auto [cfg, used] = none.GetAxisConfig(1);
    EXPECT_EQ(used, 0);
    EXPECT_TRUE(cfg.Normal.Reel.empty());
}

TEST(GetOdds, LargestListedCountNotAbove) {
    GameData d;
    // Codes 70 and -2 lie outside the dense table, so their cases still take the map walk after
    // Finalize.
    d.OddConfigs.Odds = {{3, {{8, 20}, {10, 50}, {12, 100}}}, {70, {{6, 1}}}, {-2, {{6, 9}}}};
    struct Case {
        int64_t code, count, pay;
    };
    const Case cases[] = {{3, 9, 20}, {3, 11, 50}, {3, 15, 100}, {3, 7, 0},  {3, 200, 100}, {4, 10, 0},
                          {70, 6, 1}, {70, 5, 0},  {-2, 49, 9},  {3, -1, 0}, {3, 12, 100}};
    // The unfinalized pass has to come first, as Finalize fills the table in d for good.
    for (bool finalized : {false, true}) {
        if (finalized) d.Finalize();
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(c.code) + "x" + std::to_string(c.count) +
                         (finalized ? " dense" : ""));
            EXPECT_EQ(d.GetOdds(c.code, c.count), c.pay);
        }
    }
}

TEST(Awards, LookupByDecimalKey) {
    AwardTable t = {{"min", 3}, {"3", 10}, {"6", 20}};
    EXPECT_EQ(GameData::MinOf(t), 3);
    EXPECT_EQ(GameData::AwardFor(t, 3), 10);
    // Count 4 lies between two listed keys and gets 0: awards need an exact count, unlike pays.
    EXPECT_EQ(GameData::AwardFor(t, 4), 0);
    EXPECT_EQ(GameData::AwardFor(t, 6), 20);
    EXPECT_EQ(GameData::MinOf({}), 0);
}

}  // namespace
}  // namespace qorm::gamedata
