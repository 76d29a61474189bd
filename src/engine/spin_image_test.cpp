#include "engine/spin_image.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/boards.hpp"
#include "engine/testing/fixtures.hpp"
#include "gamedata/result_json.hpp"

namespace qorm::engine {
namespace {

using testing::Cols;
using testing::kEight;
using testing::kTrigger;
using testing::Over;
using testing::Rows;
using testing::ScriptedRandom;

// Boards of the strips (draw value 7 * t shows board t):
//   0: nothing; 1: code 8 on 8 positions (columns 5 and 6, rows 2..5); 2: three scatters.
const Rows kNothing = testing::kNoWin;
constexpr double kHit = 0.0;     // a hit-test draw that takes the reels
constexpr double kNoHit = 0.75;  // one that takes a no-win board

class SpinImageTest : public ::testing::Test {
  protected:
    SpinImageTest() { rebuild(); }

    void rebuild() {
        testing::Finish(data_);
        game_.emplace(data_);
    }
    // Code 8 on 8 positions pays `bets` times the bet (base bet 20).
    void setEightPays(double bets) {
        data_.OddConfigs.Odds[8] = {{8, static_cast<int64_t>(bets * 20)}};
        rebuild();
    }

    SpinImageResult spin(bool inFree = false, int64_t maxWin = 5000, double totalSoFar = 0,
                         bool startClear = false) {
        images_ = gamedata::ImageList::MakeEmpty();
        const ReelSet& reels = game_->GetAxisConfig(0).first.normal;
        auto r =
            GetSpinImage(*game_, rnd_, rnd_, reels, inFree, maxWin, mul_, totalSoFar, &images_, startClear);
        EXPECT_EQ(rnd_.Pending(), 0u) << "every planned draw is made";
        EXPECT_EQ(static_cast<size_t>(r.steps), images_.size());
        return r;
    }
    void plan(double hit, int board) {
        rnd_.Plan(kHitStream, {hit});
        if (board >= 0) testing::PlanBoard(rnd_, board);
    }
    Cols cards(size_t i) const {
        Cols c;
        for (const auto& col : images_[i]->Cards) c.push_back(col.Vec());
        return c;
    }

    gamedata::GameData data_ = testing::MakeGameData(testing::ReelsOf({kNothing, kEight, kTrigger}, 0.5),
                                                     testing::ReelsOf({kNothing, kEight, kTrigger}, 0.5));
    std::optional<Game> game_;
    ScriptedRandom rnd_;
    MulGrid mul_{};
    gamedata::ImageList images_;
};

TEST_F(SpinImageTest, HitRateZeroGivesOneNoWinImage) {
    auto rc = std::make_shared<gamedata::ReelConfig>(*data_.ReelConfigs[0]);
    rc->Normal.Hit = 0;
    data_.ReelConfigs[0] = rc;
    rebuild();
    plan(0.0, 2);  // even a draw of 0 is not below a hit rate of 0
    const SpinImageResult r = spin();
    ASSERT_EQ(r.steps, 1);
    EXPECT_EQ(cards(0), testing::ParseRows(kTrigger));
    EXPECT_TRUE(r.wonFreeSpins) << "the no-win image is evaluated for scatters";
}

TEST_F(SpinImageTest, BoardWithoutWinIsOneImageEvaluatedForScatters) {
    plan(kHit, 2);
    const SpinImageResult r = spin();
    ASSERT_EQ(r.steps, 1);
    const auto& img = *images_[0];
    EXPECT_TRUE(img.WonFreeSpins);
    EXPECT_EQ(img.FreeSpins, 10);
    EXPECT_EQ(img.GainedFreeSpins, 10);
    EXPECT_EQ(img.FreeGold, 50);
    EXPECT_EQ(img.WinGold, 0);
    EXPECT_EQ(img.TotalWinGold, 50);
    EXPECT_EQ(img.TumbleWinGold, 0);
    EXPECT_EQ(img.FreeMul, 1);
    EXPECT_TRUE(img.WinCards.IsPresent());
    EXPECT_TRUE(img.WinCombo.IsPresent());
    EXPECT_TRUE(r.wonFreeSpins);
    EXPECT_EQ(r.last.TotalWinGold, 50);
}

TEST_F(SpinImageTest, PayingBoardThenNoHitGivesAFreshNoWinBoard) {
    plan(kHit, 1);
    plan(kNoHit, 0);
    const SpinImageResult r = spin();
    ASSERT_EQ(r.steps, 2);
    EXPECT_THAT(rnd_.Names(),
                ::testing::ElementsAre("ReelAxisWin", "RealAxisCol1", "RealAxisCol2", "RealAxisCol3",
                                       "RealAxisCol4", "RealAxisCol5", "RealAxisCol6", "RealAxisCol7",
                                       "ReelAxisWin", "RealAxisCol1", "RealAxisCol2", "RealAxisCol3",
                                       "RealAxisCol4", "RealAxisCol5", "RealAxisCol6", "RealAxisCol7"));
    EXPECT_EQ(cards(1), testing::ParseRows(kNothing));
    // 8 positions of code 8 pay 40 x 8 = 320 over base bet 20.
    EXPECT_EQ(images_[0]->WinGold, 16);
    EXPECT_EQ(images_[1]->WinGold, 0);
    EXPECT_EQ(images_[1]->TumbleWinGold, 16);
    EXPECT_EQ(images_[1]->TotalWinGold, 16);
    // The winning positions are marked, and the last image shows the grid it was evaluated under.
    const uint64_t won = testing::MaskOf(kEight, '8');
    for (int p = 0; p < 64; ++p) {
        if ((kBoardMask & Bit(p)) == 0) continue;
        EXPECT_EQ(mul_[p], (won & Bit(p)) != 0 ? 1 : 0) << p;
        EXPECT_EQ(images_[0]->Mul[PosX(p)][PosY(p)], mul_[p]);
        EXPECT_EQ(images_[1]->Mul[PosX(p)][PosY(p)], mul_[p]);
    }
}

TEST_F(SpinImageTest, PayingBoardThenHitRefillsFromTheStrips) {
    plan(kHit, 1);
    rnd_.Plan(kHitStream, {kHit});  // a refill draws no column value
    const SpinImageResult r = spin();
    ASSERT_EQ(r.steps, 2);
    // Columns 5 and 6 lost rows 2..5: their strips move on from 7 to (7 + 21 - 4) mod 21 = 3, so the
    // four symbols above the window (rows 3..6 of board 0) enter at the top.
    const Cols nothing = testing::ParseRows(kNothing);
    const Cols eight = testing::ParseRows(kEight);
    const Cols after = cards(1);
    for (int x : {5, 6}) {
        SCOPED_TRACE(x);
        EXPECT_EQ(after[x], (std::vector<int64_t>{nothing[x][3], nothing[x][4], nothing[x][5], nothing[x][6],
                                                  eight[x][0], eight[x][1], eight[x][6]}));
    }
    for (int x = 0; x < 5; ++x) EXPECT_EQ(after[x], eight[x]);
    EXPECT_EQ(images_[1]->WinGold, 0);
}

TEST_F(SpinImageTest, CapCutsTheStepThatReachesIt) {
    setEightPays(6000);
    plan(kHit, 1);
    plan(kNoHit, 0);
    const SpinImageResult r = spin();
    ASSERT_EQ(r.steps, 2);
    const auto& capped = *images_[0];
    EXPECT_EQ(capped.WinGold, 5000);
    EXPECT_EQ(capped.TumbleWinGold, 5000);
    EXPECT_EQ(capped.TotalWinGold, 5000);
    EXPECT_TRUE(capped.MaxWin);
    // The step after the cap credits nothing more.
    const auto& after = *images_[1];
    EXPECT_TRUE(after.MaxWin);
    EXPECT_EQ(after.WinGold, 0);
    EXPECT_EQ(after.TumbleWinGold, 5000);
    EXPECT_EQ(after.TotalWinGold, 5000);
    EXPECT_TRUE(r.last.MaxWin);
}

TEST_F(SpinImageTest, CapCancelsATriggerItReaches) {
    // 4990 from the paying step, then a no-win board whose three scatters pay 50.
    setEightPays(4990);
    plan(kHit, 1);
    plan(kNoHit, 2);
    const SpinImageResult r = spin();
    ASSERT_EQ(r.steps, 2);
    const auto& last = *images_[1];
    EXPECT_EQ(last.WinGold, -40);
    EXPECT_EQ(last.TumbleWinGold, 4950);
    EXPECT_EQ(last.FreeGold, 50);
    EXPECT_EQ(last.TotalWinGold, 5000);
    EXPECT_TRUE(last.MaxWin);
    EXPECT_EQ(last.FreeSpins, 0);
    EXPECT_EQ(last.GainedFreeSpins, 0);
    EXPECT_FALSE(last.WonFreeSpins);
    EXPECT_FALSE(r.wonFreeSpins);
}

TEST_F(SpinImageTest, TotalSoFarCountsTowardsTheCap) {
    plan(kHit, 1);
    plan(kNoHit, 0);
    const SpinImageResult r = spin(true, 50, 40);
    // 40 carried in plus 16 reaches 50: the step keeps 10.
    EXPECT_EQ(images_[0]->WinGold, 10);
    EXPECT_EQ(images_[0]->TotalWinGold, 50);
    EXPECT_EQ(r.last.TumbleWinGold, 10);
    EXPECT_TRUE(r.last.MaxWin);
}

TEST_F(SpinImageTest, PayingNoWinBoardWithoutStopsDrawsAFreshBoardNext) {
    // A no-win board can pay (code 8 on 8 positions is not thinned); no reel stops are recorded
    // yet, so the next hit draws a fresh board.
    plan(kNoHit, 1);
    plan(kHit, 0);
    const SpinImageResult r = spin();
    ASSERT_EQ(r.steps, 2);
    EXPECT_EQ(images_[0]->WinGold, 16);
    EXPECT_EQ(cards(1), testing::ParseRows(kNothing));
}

TEST_F(SpinImageTest, PayingNoWinBoardIsRefilledWithTheStopsRecordedEarlier) {
    plan(kHit, 1);    // stops 7 recorded
    plan(kNoHit, 1);  // a no-win board that pays again
    rnd_.Plan(kHitStream, {kHit});
    const SpinImageResult r = spin();
    ASSERT_EQ(r.steps, 3);
    const auto names = rnd_.Names();
    EXPECT_EQ(names.back(), "ReelAxisWin") << "the refill draws no column value";
    // The second board's winners are replaced from the strips at (7 + 21 - 4) mod 21 = 3.
    const Cols nothing = testing::ParseRows(kNothing);
    EXPECT_EQ(cards(2)[5][0], nothing[5][3]);
    // Positions that won twice hold 2.
    EXPECT_EQ(mul_[Pos(5, 2)], 2);
}

TEST_F(SpinImageTest, MultipliersCarriedInRaiseTheWin) {
    mul_[Pos(5, 2)] = 4;
    mul_[Pos(6, 5)] = 8;
    plan(kHit, 1);
    plan(kNoHit, 0);
    spin(true);
    EXPECT_EQ(images_[0]->WinGold, 16 * 12);
    EXPECT_EQ(images_[0]->WinCombo[0].Mul, 12);
    EXPECT_EQ(mul_[Pos(5, 2)], 8);
    EXPECT_EQ(mul_[Pos(6, 5)], 16);
    EXPECT_EQ(mul_[Pos(5, 3)], 1);
}

// A clear start ignores whatever the grid holds: the images and the grid after a paying spin are
// those of a spin from a zero grid, and a spin that pays nothing leaves the grid untouched.
TEST_F(SpinImageTest, ClearStartIgnoresTheGridHeld) {
    MulGrid garbage;
    for (size_t p = 0; p < garbage.size(); ++p) garbage[p] = 1000 + static_cast<int64_t>(p);

    plan(kHit, 1);
    plan(kNoHit, 0);
    spin();
    const MulGrid fromZero = mul_;
    const auto zeroImages = gamedata::MarshalJSON(gamedata::Images{images_});

    mul_ = garbage;
    plan(kHit, 1);
    plan(kNoHit, 0);
    spin(false, 5000, 0, true);
    EXPECT_EQ(mul_, fromZero);
    EXPECT_EQ(gamedata::MarshalJSON(gamedata::Images{images_}), zeroImages);
    EXPECT_EQ(images_[0]->WinGold, 16) << "not raised by the grid held";

    mul_ = garbage;
    plan(kHit, 0);
    spin(false, 5000, 0, true);
    EXPECT_EQ(mul_, garbage);
    for (int p = 0; p < 64; ++p) {
        if ((kBoardMask & Bit(p)) != 0) {
            EXPECT_EQ(images_[0]->Mul[PosX(p)][PosY(p)], 0) << p;
        }
    }
}

}  // namespace
}  // namespace qorm::engine
