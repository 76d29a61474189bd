#include "engine/boards.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "engine/testing/fixtures.hpp"
#include "engine/testing/scripted_random.hpp"

namespace qorm::engine {
namespace {

using testing::BoardOf;
using testing::CodesOf;
using testing::Cols;
using testing::MakeGameData;
using testing::ReelsOf;
using testing::Rows;
using testing::ScriptedRandom;

const Rows kPlain = {"1234567", "2345671", "3456712", "4567123", "5671234", "6712345", "7123456"};

// A reel set of 7 strips of 20 codes: position s of every strip holds code 11 + s, so a window
// shows where it starts.
gamedata::ReelInfo countingReels() {
    gamedata::ReelInfo r;
    r.Hit = 1;
    r.Reel.assign(kCols, {});
    for (auto& strip : r.Reel) {
        for (int s = 0; s < 20; ++s) strip.push_back(11 + s);
    }
    for (const auto& strip : r.Reel) r.ReelWeight.emplace_back(strip.size(), 1);
    gamedata::updateReelWeight(r, kRows);
    return r;
}

class CardsTest : public ::testing::Test {
  protected:
    CardsTest() : data_(MakeGameData(countingReels(), countingReels())), game_(data_) {}

    const ReelSet& reels() const { return game_.GetAxisConfig(0).first.normal; }

    gamedata::GameData data_;
    Game game_;
};

TEST_F(CardsTest, FreshBoardDrawsEachColumnStreamOnceInOrder) {
    ScriptedRandom rnd;
    for (int j = 0; j < kCols; ++j) rnd.Plan(kColumnStreams[j], {static_cast<double>(3 * j)});
    ReelPos pos;
    Board out;
    GetCard(game_, rnd, reels(), Board{}, 0, pos, out);

    EXPECT_THAT(rnd.Names(),
                ::testing::ElementsAre("RealAxisCol1", "RealAxisCol2", "RealAxisCol3", "RealAxisCol4",
                                       "RealAxisCol5", "RealAxisCol6", "RealAxisCol7"));
    ASSERT_TRUE(pos.set);
    for (int j = 0; j < kCols; ++j) {
        SCOPED_TRACE(j);
        EXPECT_EQ(rnd.Log()[j].bound, 20);
        EXPECT_EQ(pos.v[j], 3 * j);
        // The window reads the strip forward, cyclically, from the stop.
        for (int y = 0; y < kRows; ++y) EXPECT_EQ(game_.Code(out.At(j, y)), 11 + (3 * j + y) % 20);
    }
}

TEST_F(CardsTest, RefillRemovesWinningRowsAndScrollsTheStrip) {
    // Column 0 won rows 2 and 5; column 3 won rows 0, 1 and 2; the others nothing.
    const Board prev = BoardOf(game_, kPlain);
    const uint64_t win = Bit(Pos(0, 2)) | Bit(Pos(0, 5)) | Bit(Pos(3, 0)) | Bit(Pos(3, 1)) | Bit(Pos(3, 2));
    ReelPos pos;
    pos.set = true;
    pos.v = {10, 4, 5, 1, 7, 8, 9};
    ScriptedRandom rnd;  // no draw planned: a refill draws nothing
    Board out;
    GetCard(game_, rnd, reels(), prev, win, pos, out);

    EXPECT_TRUE(rnd.Log().empty());
    const Cols before = testing::ParseRows(kPlain);
    const Cols after = CodesOf(game_, out);
    // (10 + 20 - 2) mod 20 = 8: the two strip codes at 8 and 9 enter above the survivors.
    EXPECT_EQ(after[0], (std::vector<int64_t>{19, 20, before[0][0], before[0][1], before[0][3], before[0][4],
                                              before[0][6]}));
    EXPECT_EQ(pos.v[0], 8);
    // (1 + 20 - 3) mod 20 = 18: strip positions 18, 19 and 0.
    EXPECT_EQ(after[3],
              (std::vector<int64_t>{29, 30, 11, before[3][3], before[3][4], before[3][5], before[3][6]}));
    EXPECT_EQ(pos.v[3], 18);
    for (int x : {1, 2, 4, 5, 6}) {
        SCOPED_TRACE(x);
        EXPECT_EQ(after[x], before[x]);
    }
    EXPECT_EQ(pos.v[1], 4);
    EXPECT_EQ(pos.v[6], 9);
    EXPECT_EQ(prev, BoardOf(game_, kPlain)) << "the previous board is left unchanged";

    // Without winning positions the refill is a copy.
    Board copy;
    ReelPos same = pos;
    GetCard(game_, rnd, reels(), prev, 0, same, copy);
    EXPECT_EQ(copy, prev);
    EXPECT_EQ(same.v, pos.v);
}

TEST_F(CardsTest, RefillOfWeightedStripLooksTheValueUpAsAWeight) {
    // Strip [5, 6, 7, 8, 9] with weights [0, 3, 1, 0, 0]: weight values 0..2 stop at 1, 3 at 2,
    // and 4 (the total) has no stop, which gives a window of code 0.
    gamedata::ReelInfo r = countingReels();
    r.Reel[0] = {5, 6, 7, 8, 9};
    r.ReelWeight[0] = {0, 3, 1, 0, 0};
    gamedata::updateReelWeight(r, kRows);
    const gamedata::GameData data = MakeGameData(r, r);
    const Game game(data);
    const ReelSet& set = game.GetAxisConfig(0).first.normal;

    struct Case {
        int64_t p;
        uint64_t removed;  // rows of column 0
        int64_t value;
        std::vector<int64_t> top;
    };
    for (const Case& c : {Case{2, 0b1, 1, {6}}, Case{0, 0b11, 3, {7, 8}}, Case{0, 0b1, 4, {0}},
                          Case{4, 0b111, 1, {6, 7, 8}}}) {
        SCOPED_TRACE(c.value);
        ReelPos pos;
        pos.set = true;
        pos.v[0] = c.p;
        Board out;
        ScriptedRandom rnd;
        GetCard(game, rnd, set, BoardOf(game, kPlain), c.removed, pos, out);
        EXPECT_EQ(pos.v[0], c.value);
        const Cols after = CodesOf(game, out);
        EXPECT_TRUE(std::equal(c.top.begin(), c.top.end(), after[0].begin()));
    }
}

TEST_F(CardsTest, FaultyReelSetsThrow) {
    ScriptedRandom rnd;
    for (auto name : kColumnStreams) rnd.SetRepeat(name, 0);
    Board out;
    gamedata::ReelInfo six = countingReels();
    six.Reel.pop_back();
    six.ReelWeight.pop_back();
    gamedata::updateReelWeight(six, kRows);
    gamedata::ReelInfo zero = countingReels();
    zero.ReelWeight[3].assign(20, 0);
    gamedata::updateReelWeight(zero, kRows);
    for (const auto& r : {six, zero}) {
        const gamedata::GameData data = MakeGameData(r, r);
        const Game game(data);
        ReelPos fresh;
        EXPECT_THROW(GetCard(game, rnd, game.GetAxisConfig(0).first.normal, Board{}, 0, fresh, out),
                     ConfigError);
    }
}

// The no-win repair, on a fresh board of given codes (strip j = column j, value 0).
class NoWinTest : public ::testing::Test {
  protected:
    Cols thin(const Rows& rows, std::vector<int64_t> normalCards, std::vector<double> picks) {
        data_ = MakeGameData(ReelsOf({rows}, 1), ReelsOf({rows}, 1));
        data_.GameConfigs.NormalCards = std::move(normalCards);
        game_.emplace(data_);
        testing::PlanBoard(rnd_, 0);
        rnd_.Plan(kRandProName, picks);
        Board out;
        getNoWinCards(*game_, rnd_, rnd_, out);
        EXPECT_EQ(rnd_.Pending(), 0u) << "every planned pick is drawn";
        const Cols got = CodesOf(*game_, out);

        // The general path of a game with many codes thins the same board with the same draws.
        const gamedata::GameData manyData = testing::WithManyCodes(data_);
        const Game many(manyData);
        EXPECT_NE(many.Sliced(), game_->Sliced());
        ScriptedRandom again;
        testing::PlanBoard(again, 0);
        again.Plan(kRandProName, picks);
        Board general;
        uint64_t masks[kMaxSymbols];
        getNoWinCards(many, again, again, general, masks);
        EXPECT_EQ(CodesOf(many, general), got);
        EXPECT_EQ(again.Names(), rnd_.Names());
        for (int s = 0; s < many.NumSymbols(); ++s) {
            EXPECT_EQ(masks[s], MaskOf(general, static_cast<uint8_t>(s))) << "mask of index " << s;
        }
        return got;
    }
    std::vector<int64_t> randProBounds() const {
        std::vector<int64_t> bounds;
        for (const auto& d : rnd_.Log()) {
            if (d.name == kRandProName) bounds.push_back(d.bound);
        }
        return bounds;
    }

    gamedata::GameData data_;
    std::optional<Game> game_;
    ScriptedRandom rnd_;
};

int count(const Cols& cols, int64_t code) {
    int n = 0;
    for (const auto& col : cols) n += static_cast<int>(std::count(col.begin(), col.end(), code));
    return n;
}

TEST_F(NoWinTest, EightStaysNineLosesTwo) {
    // Code 1 on 9 positions, code 2 on 8, codes 3..9 five or four each.
    const Rows rows = {"1111111", "1122222", "2223333", "3444445", "5555666", "6677778", "8889999"};
    const Cols out = thin(rows, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 0});
    EXPECT_EQ(count(out, 1), 7);
    EXPECT_EQ(count(out, 2), 8);
    // The first code whose count plus the excess stays within 7 is 3 (5 + 2).
    EXPECT_EQ(count(out, 3), 7);
    EXPECT_THAT(randProBounds(), ::testing::ElementsAre(9, 8));
}

TEST_F(NoWinTest, ReplacementIsTheFirstCodeWithRoomAndPositionsFollowThePicks) {
    // NormalCards [3, 4, 5]; counts 7 (3), 5 (4), 2 (5); code 9 on 10 positions; the other 25
    // positions hold 1, 2, 6, 7 and 8 five times each.
    const Rows rows = {"9999999", "9993333", "3334444", "4556666", "6777778", "8888111", "1122222"};
    const Cols before = testing::ParseRows(rows);
    ASSERT_EQ(count(before, 9), 10);
    ASSERT_EQ(count(before, 3), 7);
    ASSERT_EQ(count(before, 4), 5);
    ASSERT_EQ(count(before, 5), 2);
    const Cols out = thin(rows, {3, 4, 5}, {9, 0, 3});
    EXPECT_EQ(count(out, 9), 7);
    EXPECT_EQ(count(out, 5), 5);
    EXPECT_EQ(count(out, 3), 7);
    EXPECT_EQ(count(out, 4), 5);
    EXPECT_THAT(randProBounds(), ::testing::ElementsAre(10, 9, 8));

    // Code 9's positions, column by column: p0..p9. Pick 9 takes p9; pick 0 takes p0 and moves p8
    // into its place; pick 3 takes p3.
    std::vector<std::pair<int, int>> nines;
    for (int x = 0; x < kCols; ++x) {
        for (int y = 0; y < kRows; ++y) {
            if (before[x][y] == 9) nines.emplace_back(x, y);
        }
    }
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        const auto [x, y] = nines[i];
        EXPECT_EQ(out[x][y], (i == 9 || i == 0 || i == 3) ? 5 : 9);
    }
}

TEST_F(NoWinTest, WithoutRoomTheLastListedCodeTakesAll) {
    // Code 9 on 12 positions (excess 5); 3 on 6 and 4 on 7 have no room for 5 more.
    const Rows rows = {"9999999", "9999933", "3333444", "4444111", "1112222", "2226666", "6677777"};
    const Cols out = thin(rows, {3, 4}, {0, 0, 0, 0, 0});
    EXPECT_EQ(count(out, 9), 7);
    EXPECT_EQ(count(out, 4), 12);
    EXPECT_EQ(count(out, 3), 6);
}

TEST_F(NoWinTest, AFallbackReceiverThinnedLaterListsWhatItReceivedLast) {
    // Code 2 on 12 positions; NormalCards [5, 9] with 3 and 4 positions: no room for 5 more, so
    // the last listed code, 9, takes them (9 positions). At its own turn 9 gives 2 to code 5 (room
    // for 2): its list is its own 4 positions, column by column, then the 5 it received in order.
    const Rows rows = {"2222222", "2222255", "5999911", "1113333", "3444446", "6666777", "7788888"};
    const Cols out = thin(rows, {5, 9}, {0, 0, 0, 0, 0, 8, 4});
    EXPECT_THAT(randProBounds(), ::testing::ElementsAre(12, 11, 10, 9, 8, 9, 8));
    EXPECT_EQ(count(out, 2), 7);
    EXPECT_EQ(count(out, 9), 7);
    EXPECT_EQ(count(out, 5), 5);
    // Code 2's picks of 0 hand on (0, 0), (6, 0), (5, 0), (4, 1) and (4, 0), in that order; code
    // 9's picks 8 and 4 then take (4, 0) and (0, 0).
    EXPECT_EQ(out[4][0], 5);
    EXPECT_EQ(out[0][0], 5);
    EXPECT_EQ(out[6][0], 9);
    EXPECT_EQ(out[5][0], 9);
    EXPECT_EQ(out[4][1], 9);
    for (int x = 1; x <= 4; ++x) EXPECT_EQ(out[x][2], 9) << x;
}

TEST_F(NoWinTest, DrawsTheColumnsOfConfigurationZeroThenRandPro) {
    const Rows rows = {"1111111", "1122222", "2223333", "3444445", "5555666", "6677778", "8889999"};
    thin(rows, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2});
    EXPECT_THAT(rnd_.Names(),
                ::testing::ElementsAre("RealAxisCol1", "RealAxisCol2", "RealAxisCol3", "RealAxisCol4",
                                       "RealAxisCol5", "RealAxisCol6", "RealAxisCol7", "randPro", "randPro"));
}

TEST(WeightedPick, ReturnsTheIndexWhoseRunningSumReachesTheDraw) {
    const std::vector<int64_t> weights = {0, 2, 1};
    struct Case {
        int64_t drawn;  // Intn value; r = drawn + 1
        int64_t index;
    };
    for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{2, 2}}) {
        SCOPED_TRACE(c.drawn);
        ScriptedRandom rnd;
        rnd.Plan("Key", {static_cast<double>(c.drawn)});
        EXPECT_EQ(getRandArrayKey(rnd, "Key", weights, 3), c.index);
        ASSERT_EQ(rnd.Log().size(), 1u);
        EXPECT_EQ(rnd.Log()[0].bound, 3);
    }
}

TEST(WeightedPick, BadTotalsAreConfigurationFaults) {
    ScriptedRandom rnd;
    rnd.SetRepeat("Key", 4);
    const std::vector<int64_t> weights = {1, 2};
    EXPECT_THROW(getRandArrayKey(rnd, "Key", weights, 0), ConfigError);
    // A total above the weights' sum: r = 5 runs past the list.
    EXPECT_THROW(getRandArrayKey(rnd, "Key", weights, 5), ConfigError);
}

TEST_F(CardsTest, SymbolClasses) {
    for (int s = 0; s < game_.NumSymbols(); ++s) {
        const auto sym = static_cast<uint8_t>(s);
        SCOPED_TRACE(game_.Code(sym));
        EXPECT_FALSE(isWild(game_.Code(sym)));
        EXPECT_EQ(isSpecial(game_, sym), isScatter(game_, sym));
        EXPECT_EQ(isScatter(game_, sym), game_.Code(sym) == testing::kScatter);
    }
}

}  // namespace
}  // namespace qorm::engine
