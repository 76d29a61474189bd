// The game data shipped in config/qorm loads cleanly and meets the invariants the engine
// relies on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "gamedata/loader.hpp"

namespace qorm::gamedata {
namespace {

TEST(ShippedData, LoadsCleanlyAndMeetsTheInvariants) {
    // The test reads the shipped files from the source tree, so a run without this variable stops
    // here instead of building a path from null.
    const char* src = std::getenv("QORM_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    GameData d;
    std::ostringstream out;
    Load(d, std::filesystem::path(src) / "config" / "qorm", out);
    // Whatever the loader reports goes to this stream, so the empty text is the check for a clean
    // load.
    EXPECT_EQ(out.str(), "");

    const GameConfig& g = d.GameConfigs;
    EXPECT_EQ(g.Row, 7);
    EXPECT_EQ(g.Col, 7);
    ASSERT_GE(g.MaxWinLimit.size(), 2u);
    EXPECT_EQ(g.MaxWinLimit[0], 5000);
    EXPECT_EQ(g.MaxWinLimit[1], 5000);
    EXPECT_EQ(g.MaxMultiplier, 128);
    ASSERT_FALSE(g.ScatterCards.empty());
    ASSERT_FALSE(g.NormalCards.empty());
    for (const AwardTable* t : {&g.Scatter.First, &g.Scatter.Extend}) {
        ASSERT_TRUE(t->contains("min"));
        const int64_t min = GameData::MinOf(*t);
        EXPECT_GE(min, 1);
        // With a minimum of 3, the counts 3, 4, 5 and 6 must each give a positive award; a gap in
        // the table fails with the count shown.
        for (int64_t n = min; n <= 6; ++n) EXPECT_GT(GameData::AwardFor(*t, n), 0) << n;
    }

    EXPECT_GT(d.OddConfigs.BaseBet, 0);
    for (int64_t code : g.NormalCards) {
        EXPECT_GT(d.GetOdds(code, 6), 0) << code;
        // 49 is the full 7 by 7 board, the largest cluster possible; it must pay no less than a
        // cluster of 6.
        EXPECT_GE(d.GetOdds(code, 49), d.GetOdds(code, 6)) << code;
    }
    EXPECT_GT(d.GetOdds(g.ScatterCards[0], GameData::MinOf(g.Scatter.First)), 0);

    ASSERT_EQ(d.ReelConfigs.size(), 2u);
    for (const auto& rc : d.ReelConfigs) {
        EXPECT_GE(rc->BuyFreeSpinScatterWeightTotal, 1);
        for (const ReelInfo* r : {&rc->Normal, &rc->Free}) {
            EXPECT_GT(r->Hit, 0);
            EXPECT_LE(r->Hit, 1);
            ASSERT_EQ(r->Reel.size(), 7u);
            ASSERT_EQ(r->ReelWeight.size(), 7u);
            // Both sizes were asserted to be 7 above, so the column index stays inside the reels
            // and their weights.
            for (size_t c = 0; c < 7; ++c) {
                SCOPED_TRACE(c);
                EXPECT_GE(r->Reel[c].size(), 60u);
                EXPECT_EQ(r->Reel[c].size(), r->ReelWeight[c].size());
                EXPECT_GE(r->AllWeight[c], 1);
                // A single stop may weigh 0, as long as the column's total is at least 1.
                for (int64_t w : r->ReelWeight[c]) EXPECT_GE(w, 0);
                for (int64_t code : r->Reel[c]) {
                    const bool known = std::count(g.NormalCards.begin(), g.NormalCards.end(), code) ||
                                       std::count(g.ScatterCards.begin(), g.ScatterCards.end(), code);
                    EXPECT_TRUE(known) << code;
                }
            }
        }
    }
}

}  // namespace
}  // namespace qorm::gamedata
