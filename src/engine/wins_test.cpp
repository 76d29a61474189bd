/*
 * Checks pays, cluster multipliers and the raising of the grid on hand-drawn boards. Most tests
 * score a board with getWinCards, and some pass its clusters on to RecordImage to check the lists
 * of the recorded image, or its winMask to getMultiplier to check the next grid. The fixture's
 * game has a base bet of 20 and a multiplier cap of 128; tests that need other values build their
 * own data with makeData.
 */
#include "engine/wins.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/image_record.hpp"
#include "engine/testing/fixtures.hpp"

namespace qorm::engine {
namespace {

using testing::BoardOf;
using testing::kEight;
using testing::Over;
using testing::Rows;

// Code 8 pays {8: 20, 10: 50, 12: 100}; code 9 the fixture's {6: 180, ...}; base bet 20.
class WinsTest : public ::testing::Test {
  protected:
    WinsTest() : data_(makeData(20, 128)), game_(data_) {}

    static gamedata::GameData makeData(double baseBet, int64_t maxMultiplier) {
        auto d = testing::MakeGameData(testing::ReelsOf({testing::kNoWin}, 1),
                                       testing::ReelsOf({testing::kNoWin}, 1));
        // Eight 8s now pay 20, exactly the base bet, so their win equals their multiplier. Finish
        // has to follow these changes, as the pays the game uses are derived from the table.
        d.OddConfigs.Odds[8] = {{8, 20}, {10, 50}, {12, 100}};
        d.OddConfigs.BaseBet = baseBet;
        d.GameConfigs.MaxMultiplier = maxMultiplier;
        testing::Finish(d);
        return d;
    }

    // Must stay declared before game_: members are initialised in declaration order, and game_ is
    // built from data_.
    gamedata::GameData data_;
    Game game_;
};

TEST_F(WinsTest, PayIsTheValueOfTheLargestListedCountNotAbove) {
    struct Case {
        int64_t count;
        int64_t pay;
    };
    // The counts lie below, on and between the listed sizes 8, 10 and 12, and above the last one.
    // 60 is more than the 49 positions of a board and still pays the top value.
    for (const Case& c : {Case{7, 0}, Case{8, 20}, Case{9, 20}, Case{10, 50}, Case{11, 50}, Case{15, 100},
                          Case{49, 100}, Case{60, 100}}) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(getOdds(game_, 8, c.count), c.pay);
    }
    EXPECT_EQ(getOdds(game_, 42, 20), 0) << "a code without a row pays nothing";
}

TEST_F(WinsTest, ClusterMultiplierAddsTheValuesOfTwoOrMore) {
    MulGrid mul{};
    // Row 2 of column 5 and all of column 6 stay at 0. Only 2 and 4 count, so the multiplier is 6,
    // the total 6 x 20 = 120 and the win 120 / 20 = 6.
    mul[Pos(5, 3)] = 1;
    mul[Pos(5, 4)] = 2;
    mul[Pos(5, 5)] = 4;
    const Board board = BoardOf(game_, kEight);
    const StepWin w = getWinCards(game_, board, mul);
    ASSERT_EQ(w.clusters.count, 1);
    EXPECT_EQ(w.clusters.items[0].mul, 6);
    EXPECT_EQ(w.clusters.items[0].pay, 20);
    EXPECT_EQ(w.total, 120);
    EXPECT_DOUBLE_EQ(w.winGold, 6.0);
    EXPECT_EQ(w.winMask, testing::MaskOf(kEight, '8'));

    const auto item = RecordImage(game_, board, ImageFields{}, mul, &w.clusters);
    ASSERT_EQ(item->WinCombo.size(), 1u);
    const auto& combo = item->WinCombo[0];
    EXPECT_EQ(combo.Card, 8);
    // The combo's WinGold is the pay over the base bet, 20 / 20, without the multiplier of 6 that
    // winGold includes.
    EXPECT_DOUBLE_EQ(combo.WinGold, 1.0);
    EXPECT_EQ(combo.Mul, 6);
    EXPECT_EQ(combo.WinPos.size(), 8u);
    ASSERT_EQ(item->WinCards.size(), 8u);
    // Positions are listed as {column, row}, so this is the top cell of the cluster's left column.
    EXPECT_EQ(item->WinCards[0], (gamedata::IntList{5, 2}));

    MulGrid after;
    getMultiplier(game_, mul, w.winMask, after);
    // The old values 0, 1, 2 and 4 in column 5 become 1, 2, 4 and 8, and the zeros in column 6
    // become 1.
    const int64_t expected[8] = {1, 2, 4, 8, 1, 1, 1, 1};  // column 5 rows 2..5, then column 6
    for (int i = 0; i < 8; ++i) {
        // Index 5, for example, is column 6, row 3.
        const int x = i < 4 ? 5 : 6;
        const int y = 2 + i % 4;
        SCOPED_TRACE(::testing::Message() << "(" << x << ", " << y << ")");
        EXPECT_EQ(after[Pos(x, y)], expected[i]);
    }
    EXPECT_EQ(after[Pos(0, 0)], 0) << "positions that did not win keep their value";
    EXPECT_EQ(mul[Pos(5, 4)], 2) << "the grid before is left as it was";
}

TEST_F(WinsTest, ClusterOnZerosAndOnesHasMultiplierOne) {
    MulGrid mul{};
    // Eight ones would add up to 8 if they counted. Since they do not, the sum stays 0 and the
    // multiplier falls back to 1.
    ForEachPos(testing::MaskOf(kEight, '8'), [&](int p) { mul[p] = 1; });
    const StepWin w = getWinCards(game_, BoardOf(game_, kEight), mul);
    ASSERT_EQ(w.clusters.count, 1);
    EXPECT_EQ(w.clusters.items[0].mul, 1);
    EXPECT_DOUBLE_EQ(w.winGold, 1.0);
}

TEST_F(WinsTest, TwoClustersAddTheirPaysTimesMultipliers) {
    // Code 9 on 6 positions in the top-left corner, code 8 on 8 positions.
    const Rows rows = Over({"999----", "999----", "-----88", "-----88", "-----88", "-----88", "-------"});
    MulGrid mul{};
    // The first two values lie under the 8s and add up to 12, the third lies under the 9s. A value
    // raises only its own cluster, so the total is 240 + 360 = 600 and the win 30.
    mul[Pos(5, 2)] = 4;
    mul[Pos(6, 5)] = 8;
    mul[Pos(0, 0)] = 2;
    const Board board = BoardOf(game_, rows);
    const StepWin w = getWinCards(game_, board, mul);
    ASSERT_EQ(w.clusters.count, 2);
    // 8 x 20 (pay 20, mul 12) + 9 on 6 (pay 180, mul 2), over base bet 20.
    EXPECT_EQ(w.total, 12 * 20 + 2 * 180);
    EXPECT_DOUBLE_EQ(w.winGold, (12.0 * 20 + 2 * 180) / 20);

    const auto item = RecordImage(game_, board, ImageFields{}, mul, &w.clusters);
    ASSERT_EQ(item->WinCards.size(), 14u);
    // Cluster after cluster (codes in ascending order): the eight 8s first.
    EXPECT_EQ(item->WinCombo[0].Card, 8);
    EXPECT_EQ(item->WinCombo[1].Card, 9);
    // Entries 7 and 8 are the last position of the 8s and the first of the 9s, which pins the
    // border between the two clusters.
    EXPECT_EQ(item->WinCards[7], (gamedata::IntList{6, 5}));
    EXPECT_EQ(item->WinCards[8], (gamedata::IntList{0, 0}));
}

TEST_F(WinsTest, BoardWithoutClustersPaysNothingAndListsAreEmpty) {
    const Board board = BoardOf(game_, testing::kNoWin);
    const StepWin w = getWinCards(game_, board, MulGrid{});
    EXPECT_EQ(w.clusters.count, 0);
    EXPECT_EQ(w.winGold, 0);
    const auto item = RecordImage(game_, board, ImageFields{}, MulGrid{}, &w.clusters);
    // Presence and emptiness are checked apart, because a list that is merely absent would not do:
    // the image must carry both lists even without a win.
    EXPECT_TRUE(item->WinCards.IsPresent());
    EXPECT_TRUE(item->WinCards.empty());
    EXPECT_TRUE(item->WinCombo.IsPresent());
    EXPECT_TRUE(item->WinCombo.empty());
}

TEST_F(WinsTest, MultiplierDoublesWhileBelowTheCap) {
    struct Case {
        int64_t cap;
        std::vector<int64_t> values;  // after each win, starting from 0
    };
    // Caps that are not powers of two are overshot once: 64 is below 100 and becomes 128, 2 is
    // below 3 and becomes 4. A cap of 128 is met exactly.
    for (const Case& c : {Case{100, {1, 2, 4, 8, 16, 32, 64, 128, 128}},
                          Case{128, {1, 2, 4, 8, 16, 32, 64, 128, 128}}, Case{3, {1, 2, 4, 4}}}) {
        SCOPED_TRACE(c.cap);
        const auto d = makeData(20, c.cap);
        const Game game(d);
        MulGrid mul{};
        for (int64_t expected : c.values) {
            // The grid is both input and output, so each win starts from the result of the one
            // before, and the in-place use is covered too.
            getMultiplier(game, mul, Bit(Pos(2, 3)), mul);
            EXPECT_EQ(mul[Pos(2, 3)], expected);
        }
    }
}

TEST_F(WinsTest, PositionAtTheCapStaysAndCountsFully) {
    MulGrid mul{};
    mul[Pos(5, 2)] = 128;
    // The other seven positions hold 0, so the multiplier is the capped value alone.
    const StepWin w = getWinCards(game_, BoardOf(game_, kEight), mul);
    EXPECT_EQ(w.clusters.items[0].mul, 128);
    getMultiplier(game_, mul, w.winMask, mul);
    EXPECT_EQ(mul[Pos(5, 2)], 128);
}

TEST_F(WinsTest, BaseBetMustBeAboveZeroOnlyWhenSomethingPays) {
    const auto d = makeData(0, 128);
    const Game game(d);
    // The cluster of 8s pays 20, so the base bet of 0 would be a divisor here.
    EXPECT_THROW(getWinCards(game, BoardOf(game, kEight), MulGrid{}), ConfigError);

    // An empty pay table (as after a missing pay file) pays 0 whatever the base bet.
    auto empty = d;
    // The base bet is still 0 in this copy; no exception is thrown only because the cluster now
    // pays 0.
    empty.OddConfigs.Odds.clear();
    testing::Finish(empty);
    const Game unpaid(empty);
    const StepWin w = getWinCards(unpaid, BoardOf(unpaid, kEight), MulGrid{});
    EXPECT_EQ(w.clusters.count, 1) << "a cluster without pay is still listed";
    EXPECT_EQ(w.winGold, 0);
}

}  // namespace
}  // namespace qorm::engine
