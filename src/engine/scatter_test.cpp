#include "engine/scatter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/boards.hpp"
#include "engine/testing/fixtures.hpp"

namespace qorm::engine {
namespace {

using testing::BoardOf;
using testing::Over;
using testing::Rows;
using testing::ScriptedRandom;

class ScatterTest : public ::testing::Test {
  protected:
    ScatterTest() { rebuild(); }

    void rebuild() {
        testing::Finish(data_);
        game_.emplace(data_);
    }
    const Game& game() const { return *game_; }
    Board board(const Rows& pattern) const { return BoardOf(game(), Over(pattern)); }

    gamedata::GameData data_ =
        testing::MakeGameData(testing::ReelsOf({testing::kNoWin}, 1), testing::ReelsOf({testing::kNoWin}, 1));
    std::optional<Game> game_;
};

const Rows kNine = {"SS-----", "SS-----", "SS-----", "S------", "S------", "S------", "-------"};
const Rows kTwo = {"S------", "-------", "-------", "-------", "------S", "-------", "-------"};
const Rows kThree = {"S------", "-------", "---S---", "-------", "------S", "-------", "-------"};

TEST_F(ScatterTest, CountIsCappedAtSix) {
    EXPECT_EQ(countScatter(game(), board(kNine)), 6);
    EXPECT_EQ(countScatter(game(), board(kTwo)), 2);
    EXPECT_EQ(countScatter(game(), board({"-------", "-------", "-------", "-------", "-------", "-------",
                                          "-------"})),
              0);
}

TEST_F(ScatterTest, AwardsOutsideAndDuringFreeSpins) {
    struct Case {
        const char* name;
        Rows rows;
        bool inFree;
        ImageFields expected;
    };
    auto award = [](double freeGold, int64_t spins, bool won) {
        ImageFields f;
        f.FreeGold = freeGold;
        f.FreeSpins = spins;
        f.GainedFreeSpins = spins;
        f.WonFreeSpins = won;
        return f;
    };
    const std::vector<Case> cases = {
        // Nine scatters count 6: First["6"] = 20 spins and the scatter row's pay for 6 (400).
        {"nine scatters trigger", kNine, false, award(400, 20, true)},
        {"two scatters do nothing", kTwo, false, ImageFields{}},
        {"three trigger", kThree, false, award(50, 10, true)},
        // During free spins three scatters extend by Extend["3"] = 5; no pay, no trigger.
        {"three extend in free spins", kThree, true, award(0, 5, false)},
        {"two extend nothing", kTwo, true, ImageFields{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageFields f;
        getScatterGold(game(), board(c.rows), c.inFree, f);
        EXPECT_EQ(f.FreeGold, c.expected.FreeGold);
        EXPECT_EQ(f.FreeSpins, c.expected.FreeSpins);
        EXPECT_EQ(f.GainedFreeSpins, c.expected.GainedFreeSpins);
        EXPECT_EQ(f.WonFreeSpins, c.expected.WonFreeSpins);
    }
}

TEST_F(ScatterTest, FreeSpinsAddToWhatTheImageHolds) {
    ImageFields f;
    f.FreeSpins = 4;
    getScatterGold(game(), board(kThree), true, f);
    EXPECT_EQ(f.FreeSpins, 9);
    EXPECT_EQ(f.GainedFreeSpins, 5);
}

TEST_F(ScatterTest, MissingKeysReadAsZero) {
    // Without "min" every board passes; a count without its key awards no spins but still
    // triggers and pays.
    data_.GameConfigs.Scatter.First = {{"4", 12}};
    rebuild();
    ImageFields none;
    getScatterGold(game(),
                   board({"-------", "-------", "-------", "-------", "-------", "-------", "-------"}),
                   false, none);
    EXPECT_TRUE(none.WonFreeSpins);
    EXPECT_EQ(none.GainedFreeSpins, 0);
    EXPECT_EQ(none.FreeGold, 0);
    ImageFields three;
    getScatterGold(game(), board(kThree), false, three);
    EXPECT_TRUE(three.WonFreeSpins);
    EXPECT_EQ(three.FreeSpins, 0);
    EXPECT_EQ(three.FreeGold, 50);
}

TEST_F(ScatterTest, NoScatterSymbolIsAConfigurationFault) {
    data_.GameConfigs.ScatterCards.clear();
    rebuild();
    ImageFields f;
    Board b = board(kTwo);
    EXPECT_THROW(getScatterGold(game(), b, false, f), ConfigError);
    ScriptedRandom rnd;
    EXPECT_THROW(insertScatter(game(), rnd, b, game().GetAxisConfig(0).first, f), ConfigError);
    EXPECT_TRUE(rnd.Log().empty());
}

TEST_F(ScatterTest, ZeroWeightTotalIsAConfigurationFault) {
    auto rc = std::make_shared<gamedata::ReelConfig>(*data_.ReelConfigs[0]);
    rc->BuyFreeSpinScatterWeight = {0, 0};
    data_.ReelConfigs[0] = rc;
    rebuild();
    ScriptedRandom rnd;
    ImageFields f;
    Board b = board(kTwo);
    EXPECT_THROW(insertScatter(game(), rnd, b, game().GetAxisConfig(0).first, f), ConfigError);
}

// Insertion into a board without scatters. Every draw comes from "BuyFreeSpinScatterCount"; the
// count pick is Intn(10) over the weights {5, 3, 2}, so a value of 0 picks index 0.
class InsertTest : public ScatterTest {
  protected:
    Board insert(int64_t min, std::vector<double> draws, ImageFields& f) {
        data_.GameConfigs.Scatter.First["min"] = min;
        rebuild();
        ScriptedRandom rnd;
        rnd.Plan(kBuyStream, draws);
        Board b = BoardOf(game(), testing::kNoWin);
        insertScatter(game(), rnd, b, game().GetAxisConfig(0).first, f);
        EXPECT_EQ(rnd.Pending(), 0u) << "every planned draw is made";
        for (const auto& d : rnd.Log()) {
            EXPECT_EQ(d.name, kBuyStream);
        }
        if (!rnd.Log().empty()) {
            EXPECT_EQ(rnd.Log()[0].bound, 10);
        }
        return b;
    }
    static uint64_t scatters(const Game& game, const Board& b) {
        uint64_t m = 0;
        for (int p = 0; p < 64; ++p) {
            if ((kBoardMask & Bit(p)) != 0 && game.IsScatter(b.s[p])) m |= Bit(p);
        }
        return m;
    }
};

TEST_F(InsertTest, OnePassCanPlaceMoreThanAsked) {
    // k = 0 + 3. Columns 1, 2, 4 and 6 take a scatter (u above 0.5, then the row); 0.5 itself is
    // no. The pass runs to its end: k = -1, four scatters.
    ImageFields f;
    const Board b = insert(3, {0, 0.3, 0.9, 2, 0.7, 0, 0.5, 0.6, 6, 0.1, 0.99, 3}, f);
    EXPECT_EQ(scatters(game(), b), Bit(Pos(1, 2)) | Bit(Pos(2, 0)) | Bit(Pos(4, 6)) | Bit(Pos(6, 3)));
    EXPECT_TRUE(f.WonFreeSpins);
    EXPECT_EQ(f.FreeSpins, 12);
    EXPECT_EQ(f.FreeGold, 100);
}

TEST_F(InsertTest, LaterPassesCountColumnsThatHoldAScatter) {
    // k = 3. Pass 1 places one scatter in column 0 (k = 2). Pass 2 counts column 0 (k = 1) and
    // places two more in columns 3 and 5 (k = -1).
    ImageFields f;
    const std::vector<double> draws = {0,   0.8, 4,   0.1, 0.1, 0.1, 0.1, 0.1, 0.1,  // pass 1
                                       0.2, 0.2, 0.9, 1,   0.2, 0.9, 5,   0.2};      // pass 2
    const Board b = insert(3, draws, f);
    EXPECT_EQ(scatters(game(), b), Bit(Pos(0, 4)) | Bit(Pos(3, 1)) | Bit(Pos(5, 5)));
    EXPECT_EQ(f.FreeSpins, 10);
}

TEST_F(InsertTest, ABoughtFeatureIsToppedUpToTheTriggerMinimum) {
    // min 4, k = 4. Pass 1 places one (k = 3); pass 2 counts it and places two (k = 0): three
    // scatters, one short of the minimum. The top-up pass goes over the columns without one and
    // stops as soon as the fourth is placed.
    ImageFields f;
    const std::vector<double> draws = {0,   0.9, 0,   0.1, 0.1, 0.1, 0.1, 0.1, 0.1,  // pass 1
                                       0.9, 6,   0.9, 6,   0.1, 0.1, 0.1, 0.1,       // pass 2
                                       0.4, 0.4, 0.8, 2};                            // top-up
    const Board b = insert(4, draws, f);
    EXPECT_EQ(scatters(game(), b), Bit(Pos(0, 0)) | Bit(Pos(1, 6)) | Bit(Pos(2, 6)) | Bit(Pos(5, 2)));
    EXPECT_TRUE(f.WonFreeSpins);
    EXPECT_EQ(f.FreeSpins, 12);
}

TEST_F(InsertTest, AColumnWithTwoScattersCountsOncePerPassAndGetsNoMore) {
    data_.GameConfigs.Scatter.First["min"] = 3;
    rebuild();
    Board b =
        BoardOf(game(), Over({"S------", "S------", "-------", "-------", "-------", "-------", "-------"}));
    // k = 3: three passes, each counting column 0 once, with every coin below 0.5; then the top-up
    // places the third scatter in column 1.
    std::vector<double> draws = {0};
    for (int pass = 0; pass < 3; ++pass) draws.insert(draws.end(), 6, 0.2);
    draws.insert(draws.end(), {0.75, 3});
    ScriptedRandom rnd;
    rnd.Plan(kBuyStream, draws);
    ImageFields f;
    insertScatter(game(), rnd, b, game().GetAxisConfig(0).first, f);
    EXPECT_EQ(rnd.Pending(), 0u);
    EXPECT_EQ(scatters(game(), b), Bit(Pos(0, 0)) | Bit(Pos(0, 1)) | Bit(Pos(1, 3)));
    EXPECT_EQ(f.FreeSpins, 10);
}

TEST_F(InsertTest, PickAddsExtraScattersToTheMinimum) {
    // Intn value 6 gives r = 7, index 1: k = 3 + 1 = 4. One pass placing in every column but the
    // last ends with k = -2 and six scatters.
    ImageFields f;
    std::vector<double> draws = {6};
    for (int x = 0; x < 6; ++x) draws.insert(draws.end(), {0.9, static_cast<double>(x)});
    draws.push_back(0.2);
    const Board b = insert(3, draws, f);
    EXPECT_EQ(std::popcount(scatters(game(), b)), 6);
    EXPECT_EQ(f.FreeSpins, 20);
}

}  // namespace
}  // namespace qorm::engine
