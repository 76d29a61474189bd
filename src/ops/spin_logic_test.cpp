#include "ops/spin_logic.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/boards.hpp"
#include "engine/testing/fixtures.hpp"
#include "gamedata/result_json.hpp"
#include "rng/generators.hpp"

namespace qorm::ops {
namespace {

using namespace engine;  // NOLINT(google-build-using-namespace): the engine's test vocabulary
namespace testing = engine::testing;

using testing::Cols;
using testing::kEight;
using testing::kTrigger;
using testing::Over;
using testing::Rows;
using testing::ScriptedRandom;

// Boards (draw value 7 * t shows board t).
// Normal sets: 0 nothing, 1 code 8 on 8 positions (16 bets), 2 three scatters (10 spins, 50 bets).
// Free sets: 0 nothing, 1 a cluster (configuration 0: the eight 8s; configuration 1: six 9s
// paying 1 bet), 2 three scatters.
const Rows kNothing = testing::kNoWin;
const Rows kNine = Over({"-------", "-------", "-------", "-------", "-------", "-999---", "-999---"});
constexpr double kHit = 0.0;
constexpr double kNoHit = 0.75;

gamedata::GameData makeData() {
    auto d = testing::MakeGameData(testing::ReelsOf({kNothing, kEight, kTrigger}, 0.5),
                                   testing::ReelsOf({kNothing, kEight, kTrigger}, 0.5));
    d.OddConfigs.Odds[9] = {{6, 20}};
    auto rc = std::make_shared<gamedata::ReelConfig>(*d.ReelConfigs[1]);
    rc->Free = testing::ReelsOf({kNothing, kNine, kTrigger}, 0.5);
    d.ReelConfigs[1] = rc;
    testing::Finish(d);
    return d;
}

// The images of a spinList text ({"si":[...]}), read through the CustomData reader.
gamedata::ImageList imagesOf(const std::string& spinList) {
    const std::string prefix = "{\"si\":";
    EXPECT_EQ(spinList.substr(0, prefix.size()), prefix);
    gamedata::CustomData holder;
    EXPECT_FALSE(gamedata::UnmarshalJSON("{\"SpinImage\":" + spinList.substr(prefix.size()), holder));
    return holder.SpinImage;
}

gamedata::CustomData dataOf(const std::string& text) {
    gamedata::CustomData d;
    EXPECT_FALSE(gamedata::UnmarshalJSON(text, d)) << text;
    return d;
}

class SpinLogicTest : public ::testing::Test {
  protected:
    SpinLogicTest() : data_(makeData()), cells_(player::Dbo("QORM", "u1")) { rebuild(); }

    void rebuild() {
        testing::Finish(data_);
        game_.emplace(data_);
    }

    // What one spin left: the adapter's result and the cells it wrote.
    struct Reply {
        SpinLogicResult r;
        std::string data_;
        int32_t status_ = 0;
        const std::string& data() const { return data_; }
        const std::string& spinlist() const { return r.spinList; }
        int32_t fgcount() const { return r.fgCount; }
        int32_t status() const { return status_; }
        double win() const { return r.win; }
        double mul() const { return r.mul; }
    };
    // One spin through the adapter.
    Reply spin(int mode, double bet, SpinType type = SpinType::kNormal) {
        rnd_.ClearLog();
        Reply ret{SpinLogicRealAxis(*game_, cells_, {bet, mode, type}, SpinEnv{&rnd_, &rnd_}), {}, {}};
        EXPECT_EQ(rnd_.Pending(), 0u) << "every planned draw is made";
        EXPECT_EQ(cells_.FgCount.Get(), ret.fgcount());
        ret.data_ = cells_.Data.Get();
        ret.status_ = static_cast<int32_t>(cells_.Status.Get());
        return ret;
    }
    void plan(double hit, int board) {
        rnd_.Plan(kHitStream, {hit});
        testing::PlanBoard(rnd_, board);
    }
    // A spin that pays board `paying` and ends on board `last` (a no-win board of configuration
    // 0's normal set).
    void planWinThen(int paying, int last) {
        plan(kHit, paying);
        plan(kNoHit, last);
    }

    gamedata::GameData data_;
    std::optional<Game> game_;
    player::SlotCells cells_;
    ScriptedRandom rnd_;
};

TEST_F(SpinLogicTest, FirstSpinOfANewPlayer) {
    struct Case {
        int mode;
        double bet;
        const char* data;
        double win;
    };
    // Mode 2 has no reel configuration of its own: configuration 0 plays and Idx is 0.
    for (const Case& c :
         {Case{0, 1, R"({"Tw":0,"Sstw":16,"SpinImage":null,"scatterNum":0,"boardMul":null,"Idx":0})", 16},
          Case{1, 2.5, R"({"Tw":0,"Sstw":40,"SpinImage":null,"scatterNum":0,"boardMul":null,"Idx":1})", 40},
          Case{2, 0.1, R"({"Tw":0,"Sstw":1.6,"SpinImage":null,"scatterNum":0,"boardMul":null,"Idx":0})",
               1.6}}) {
        SCOPED_TRACE(c.mode);
        cells_.Data.Set("");
        planWinThen(1, 0);
        const auto ret = spin(c.mode, c.bet);
        EXPECT_EQ(ret.data(), c.data);
        EXPECT_EQ(ret.status(), 0);
        EXPECT_EQ(ret.fgcount(), 0);
        EXPECT_DOUBLE_EQ(ret.win(), c.win);
        EXPECT_DOUBLE_EQ(ret.mul(), 16);
        const auto images = imagesOf(ret.spinlist());
        ASSERT_EQ(images.size(), 2u);
        EXPECT_DOUBLE_EQ(images[0]->WinGold, c.win) << "amounts are money";
        EXPECT_DOUBLE_EQ(images[1]->TotalWinGold, c.win);
        EXPECT_EQ(images[0]->WinCombo[0].WinGold, 320.0 / 20) << "combination amounts stay per unit of bet";
        EXPECT_EQ(cells_.Select.Get(), 0);
        EXPECT_EQ(cells_.Status.Get(), 0);
    }
}

TEST_F(SpinLogicTest, SpinThatTriggersStartsTheFeature) {
    planWinThen(1, 2);  // 16 bets from the clusters, then three scatters: 10 spins and 50 bets
    const auto ret = spin(0, 2);
    EXPECT_EQ(ret.fgcount(), 10);
    EXPECT_EQ(ret.status(), 1);
    EXPECT_DOUBLE_EQ(ret.win(), 32) << "the trigger spin credits its cluster wins only";
    EXPECT_DOUBLE_EQ(ret.mul(), 16);
    const auto d = dataOf(ret.data());
    EXPECT_EQ(d.ScatterNum, 1);
    EXPECT_DOUBLE_EQ(d.Tw, 132) << "the feature total starts with the scatter pay";
    EXPECT_DOUBLE_EQ(d.Sstw, 32);
    ASSERT_EQ(d.BoardMul.size(), 7u);
    for (const auto& col : d.BoardMul) EXPECT_EQ(col.Vec(), std::vector<int64_t>(7, 0));
    ASSERT_EQ(d.SpinImage.size(), 2u);
    EXPECT_TRUE(gamedata::SameImages(d.SpinImage, imagesOf(ret.spinlist())));
    EXPECT_TRUE(d.SpinImage[1]->WonFreeSpins);
    EXPECT_EQ(d.SpinImage[1]->FreeSpins, 10);
    EXPECT_EQ(cells_.Status.Get(), 1) << "a trigger sets the status";
}

TEST_F(SpinLogicTest, TenFreeSpinsCarryTheirMultipliers) {
    rnd_.Plan(kHitStream, {kHit});
    testing::PlanBoard(rnd_, 2);
    const auto trigger = spin(1, 1);  // mode 1: configuration 1 for the whole feature
    ASSERT_EQ(trigger.fgcount(), 10);
    double tw = dataOf(trigger.data()).Tw;
    EXPECT_DOUBLE_EQ(tw, 50);

    // Every free spin pays the six 9s of configuration 1's free set (1 bet times their
    // multiplier), then ends on a no-win board.
    const uint64_t nine = testing::MaskOf(kNine, '9');
    int64_t value = 0;  // the multiplier of each of the six positions
    for (int left = 9; left >= 0; --left) {
        SCOPED_TRACE(left);
        planWinThen(1, 0);
        const auto ret = spin(1, 1);
        const int64_t mul = value >= 2 ? 6 * value : 1;
        EXPECT_EQ(ret.fgcount(), left);
        EXPECT_DOUBLE_EQ(ret.win(), static_cast<double>(mul));
        tw += static_cast<double>(mul);
        const auto images = imagesOf(ret.spinlist());
        ASSERT_EQ(images.size(), 2u);
        EXPECT_EQ(images[0]->Cards[1][5], 9) << "configuration 1's free set plays";
        for (const auto& img : images) EXPECT_EQ(img->FreeSpins, left);
        EXPECT_DOUBLE_EQ(images[1]->TotalWinGold, tw);
        value = value <= 0 ? 1 : (value < 128 ? value * 2 : value);
        const auto d = dataOf(ret.data());
        ForEachPos(nine, [&](int p) { EXPECT_EQ(d.BoardMul[PosX(p)][PosY(p)], value); });
        EXPECT_EQ(d.BoardMul[0][0], 0);
        if (left > 0) {
            EXPECT_DOUBLE_EQ(d.Tw, tw);
            EXPECT_EQ(d.Idx, 1);
            EXPECT_EQ(d.SpinImage.size(), 1u);
            EXPECT_EQ(cells_.Select.Get(), 0);
        } else {
            // The feature ends.
            EXPECT_EQ(d.Tw, 0);
            EXPECT_EQ(d.Idx, 0);
            EXPECT_DOUBLE_EQ(d.Sstw, static_cast<double>(mul));
            EXPECT_TRUE(d.SpinImage.IsPresent());
            EXPECT_TRUE(d.SpinImage.empty()) << "the first stored image is dropped";
            EXPECT_EQ(cells_.Select.Get(), -1);
            EXPECT_EQ(cells_.Status.Get(), 1);
            EXPECT_EQ(ret.status(), 1);
        }
    }
    // Back in the base game.
    planWinThen(1, 0);
    const auto base = spin(0, 1);
    EXPECT_EQ(base.fgcount(), 0);
    EXPECT_DOUBLE_EQ(base.win(), 16);
}

TEST_F(SpinLogicTest, FreeSpinThatReachesTheCapEndsTheFeature) {
    rnd_.Plan(kHitStream, {kHit});
    testing::PlanBoard(rnd_, 2);
    const auto trigger = spin(2, 1);  // cap 60; the trigger's 50 fits under it
    ASSERT_EQ(trigger.fgcount(), 10);

    planWinThen(1, 0);  // 16 more would make 66: 10 of them fit
    const auto ret = spin(2, 1);
    EXPECT_EQ(ret.fgcount(), 0);
    EXPECT_DOUBLE_EQ(ret.win(), 10);
    const auto images = imagesOf(ret.spinlist());
    EXPECT_TRUE(images.back()->MaxWin);
    EXPECT_DOUBLE_EQ(images.back()->TotalWinGold, 60);
    for (const auto& img : images) EXPECT_EQ(img->FreeSpins, 0);
    const auto d = dataOf(ret.data());
    EXPECT_EQ(d.Tw, 0);
    EXPECT_EQ(cells_.Select.Get(), -1);
    EXPECT_EQ(cells_.Status.Get(), 1);
}

TEST_F(SpinLogicTest, BaseSpinThatReachesTheCapCannotTrigger) {
    planWinThen(1, 2);  // 16 + 50 reaches the cap of 60 on the trigger step
    const auto ret = spin(2, 1);
    EXPECT_EQ(ret.fgcount(), 0);
    EXPECT_EQ(ret.status(), 0);
    EXPECT_DOUBLE_EQ(ret.win(), 60);
    const auto d = dataOf(ret.data());
    EXPECT_EQ(d.ScatterNum, 0);
    EXPECT_TRUE(d.SpinImage.IsNull());
}

TEST_F(SpinLogicTest, ExtensionAddsToTheCount) {
    rnd_.Plan(kHitStream, {kHit});
    testing::PlanBoard(rnd_, 2);
    ASSERT_EQ(spin(0, 1).fgcount(), 10);

    plan(kHit, 2);  // three scatters on the free set: Extend["3"] = 5
    const auto ret = spin(0, 1);
    EXPECT_EQ(ret.fgcount(), 10 - 1 + 5);
    const auto images = imagesOf(ret.spinlist());
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0]->GainedFreeSpins, 5);
    EXPECT_EQ(images[0]->FreeSpins, 14);
    EXPECT_FALSE(images[0]->WonFreeSpins);
    EXPECT_EQ(images[0]->FreeGold, 0);
    EXPECT_EQ(dataOf(ret.data()).ScatterNum, 1) << "an extension is not a trigger";
}

TEST_F(SpinLogicTest, BoughtStartAndItsFreeSpins) {
    // The no-win board (configuration 0's normal set, board 0), then the insertion: pick 0
    // (k = 3), scatters into columns 0..2.
    testing::PlanBoard(rnd_, 0);
    rnd_.Plan(kBuyStream, {0, 0.9, 1, 0.9, 2, 0.9, 3, 0.1, 0.1, 0.1, 0.1});
    const auto start = spin(1, 2, SpinType::kBuy);
    EXPECT_EQ(start.fgcount(), 10);
    EXPECT_EQ(start.status(), 1);
    EXPECT_EQ(start.win(), 0);
    const auto d = dataOf(start.data());
    EXPECT_EQ(d.Idx, 0) << "index 2 falls back to the first configuration";
    EXPECT_EQ(d.ScatterNum, 1);
    EXPECT_EQ(d.Tw, 0);
    ASSERT_EQ(d.SpinImage.size(), 1u);
    const auto& img = *d.SpinImage[0];
    EXPECT_EQ(img.Cards[0][1], testing::kScatter);
    EXPECT_EQ(img.Cards[1][2], testing::kScatter);
    EXPECT_EQ(img.Cards[2][3], testing::kScatter);
    EXPECT_DOUBLE_EQ(img.FreeGold, 100);
    EXPECT_EQ(img.FreeSpins, 10);
    EXPECT_TRUE(img.WonFreeSpins);
    EXPECT_NE(start.spinlist().find(R"("winCards":[],)"), std::string::npos);
    EXPECT_NE(start.spinlist().find(R"("winCombo":null,)"), std::string::npos);

    // Its free spins (kBoughtFree) play configuration 0's free set: the eight 8s.
    planWinThen(1, 0);
    const auto free = spin(1, 2, SpinType::kBoughtFree);
    EXPECT_EQ(free.fgcount(), 9);
    EXPECT_DOUBLE_EQ(free.win(), 32);
    EXPECT_EQ(imagesOf(free.spinlist())[0]->Cards[5][2], 8);
}

TEST_F(SpinLogicTest, RefusedRequestsChangeNothing) {
    cells_.Data.Set(R"({"Tw":3,"Sstw":1,"SpinImage":null,"scatterNum":2,"boardMul":null,"Idx":1})");
    cells_.FgCount.Set(4);
    cells_.Status.Set(1);
    struct Case {
        int mode;
        double bet;
    };
    for (const Case& c : {Case{3, 1}, Case{-1, 1}, Case{0, 0}, Case{0, -2}}) {
        SCOPED_TRACE(::testing::Message() << c.mode << " " << c.bet);
        const SpinRequest req{c.bet, c.mode};
        EXPECT_THROW(SpinLogicRealAxis(*game_, cells_, req, SpinEnv{&rnd_, &rnd_}), SpinRefused);
        EXPECT_TRUE(rnd_.Log().empty());
        EXPECT_EQ(cells_.Data.Get(),
                  R"({"Tw":3,"Sstw":1,"SpinImage":null,"scatterNum":2,"boardMul":null,"Idx":1})");
        EXPECT_EQ(cells_.FgCount.Get(), 4);
        EXPECT_EQ(cells_.Status.Get(), 1);
        EXPECT_EQ(cells_.Select.Get(), 0);
    }
}

TEST_F(SpinLogicTest, ConfigurationFaultMidSpinChangesNothing) {
    auto broken = data_;
    broken.GameConfigs.ScatterCards.clear();
    const Game game(broken);
    cells_.Data.Set(R"({"Tw":0,"Sstw":1,"SpinImage":null,"scatterNum":0,"boardMul":null,"Idx":0})");
    planWinThen(1, 0);
    EXPECT_THROW(SpinLogicRealAxis(game, cells_, {1, 0}, SpinEnv{&rnd_, &rnd_}), ConfigError);
    EXPECT_EQ(cells_.Data.Get(),
              R"({"Tw":0,"Sstw":1,"SpinImage":null,"scatterNum":0,"boardMul":null,"Idx":0})");
}

TEST_F(SpinLogicTest, UnreadableStateGoesOnWithWhatWasRead) {
    cells_.Data.Set(R"({"Idx":1,"Tw":5,"Sstw":)");
    plan(kHit, 0);
    const auto ret = spin(0, 1);
    const auto d = dataOf(ret.data());
    EXPECT_EQ(d.Tw, 5) << "kept as read";
    EXPECT_EQ(d.Idx, 0) << "a base spin plays its mode";
    // A feature total left outside a feature is not paid out again by a base spin.
    EXPECT_EQ(d.Sstw, 0);
    EXPECT_EQ(ret.win(), 0);
}

TEST_F(SpinLogicTest, TriggerWithoutSpinsLeavesTheBaseGame) {
    // A table that awards nothing for three scatters: the trigger counts, no feature starts, and
    // the next base spin pays only its own win.
    data_.GameConfigs.Scatter.First.erase("3");
    rebuild();
    plan(kHit, 2);
    const auto trigger = spin(0, 1);
    EXPECT_EQ(trigger.fgcount(), 0);
    EXPECT_EQ(trigger.status(), 1);
    EXPECT_EQ(dataOf(trigger.data()).ScatterNum, 1);
    planWinThen(1, 0);
    const auto next = spin(0, 1);
    EXPECT_DOUBLE_EQ(next.win(), 16);
}

TEST_F(SpinLogicTest, CompactPathMatchesTheRecordedImages) {
    // PlaySpin without images reaches the same outcome and state as with them.
    GameState a;
    GameState b;
    for (bool record : {true, false}) {
        planWinThen(1, 2);
        gamedata::ImageList images;
        GameState& s = record ? a : b;
        const SpinOutcome out =
            PlaySpin(*game_, s, 0, 0, SpinRequest{2, 0}, rnd_, rnd_, record ? &images : nullptr);
        EXPECT_EQ(out.fgCount, 10);
        EXPECT_DOUBLE_EQ(out.win, 32);
        EXPECT_EQ(out.steps, 2);
        EXPECT_TRUE(out.spinImage.replace);
        EXPECT_EQ(images.size(), record ? 2u : 0u);
    }
    EXPECT_EQ(a.Tw, b.Tw);
    EXPECT_EQ(a.Sstw, b.Sstw);
    EXPECT_EQ(a.BoardMul, b.BoardMul);
    EXPECT_EQ(a.ScatterNum, b.ScatterNum);
}

// Draws from a seeded generator: two of them with one seed draw the same.
class SeededRandom final : public rng::IRandom {
  public:
    explicit SeededRandom(uint64_t seed) : gen_(seed) {}
    double Float64(std::string_view /*name*/) override { return rng::UniformFloat64(gen_); }
    int64_t Intn(int64_t n, std::string_view /*name*/) override { return rng::UniformIntn(gen_, n); }

  private:
    rng::Xoshiro256 gen_;
};

// A slot that keeps the parsed form of its state plays exactly as one whose state is read back
// from its text before every spin: the same images, the same stored text, through triggers,
// extensions (stored images added to), features ending (the first stored image dropped) and
// bought series, in both modes.
TEST(SpinLogicKeptState, PlaysAsTheStoredText) {
    const gamedata::GameData data = makeData();
    const Game game(data);
    SeededRandom randomA(21), proA(22), randomB(21), proB(22);
    player::SlotCells a(player::Dbo("QORM", "a"));
    player::SlotCells b(player::Dbo("QORM", "b"));
    int started = 0, extended = 0, ended = 0;
    for (int i = 0; i < 4000; ++i) {
        b.Data.Restore(std::string(b.Data.Get()));  // b reads its text every time
        ASSERT_EQ(b.Data.Memo(), nullptr);
        const SpinType type = a.FgCount.Get() == 0 && i % 7 == 0 ? SpinType::kBuy : SpinType::kNormal;
        const SpinRequest req{i % 3 == 0 ? 0.2 : 1.0, i % 2, type};
        const int64_t left = a.FgCount.Get();
        const SpinLogicResult x = SpinLogicRealAxis(game, a, req, SpinEnv{&randomA, &proA});
        const SpinLogicResult y = SpinLogicRealAxis(game, b, req, SpinEnv{&randomB, &proB});
        ASSERT_EQ(x.spinList, y.spinList) << "spin " << i;
        ASSERT_EQ(a.Data.Get(), b.Data.Get()) << "spin " << i;
        ASSERT_EQ(a.FgCount.Get(), b.FgCount.Get()) << "spin " << i;
        ASSERT_NE(a.Data.Memo(), nullptr);
        started += x.featureStarted ? 1 : 0;
        extended += left > 0 && x.fgCount >= left ? 1 : 0;
        ended += left > 0 && x.fgCount == 0 ? 1 : 0;
    }
    EXPECT_GT(started, 20);
    EXPECT_GT(extended, 20);
    EXPECT_GT(ended, 20);
}

// The text written straight from a spin's steps is the text of the image records made of them,
// through wins, multipliers, scatters, free spins and bought starts.
TEST(SpinLogicKeptState, StepTextIsTheRecordsText) {
    const gamedata::GameData data = makeData();
    const Game game(data);
    SeededRandom random(8), pro(9);
    GameState state;
    int32_t left = 0;
    size_t images = 0;
    for (int i = 0; i < 3000; ++i) {
        StepImages steps;
        const SpinOutcome out =
            PlaySpin(game, state, left, left > 0 ? 1 : 0,
                     SpinRequest{0.5, i % 2, i % 11 == 0 && left == 0 ? SpinType::kBuy : SpinType::kNormal}, random, pro, &steps);
        left = out.fgCount;
        for (const StepImage& step : steps) {
            std::string fromStep;
            std::string fromRecord;
            ASSERT_TRUE(AppendStepJSON(fromStep, game, step));
            ASSERT_TRUE(gamedata::AppendJSON(fromRecord, *RecordImage(game, step)));
            ASSERT_EQ(fromStep, fromRecord) << "spin " << i;
            ++images;
        }
    }
    EXPECT_GT(images, 3000u);
}

// A state text set from elsewhere (a store, an operator) is read as text, never through a
// parsed form of an earlier text.
TEST(SpinLogicKeptState, TextSetFromElsewhereIsRead) {
    const gamedata::GameData data = makeData();
    const Game game(data);
    SeededRandom random(3), pro(4);
    player::SlotCells cells(player::Dbo("QORM", "c"));
    SpinLogicRealAxis(game, cells, {1, 0}, SpinEnv{&random, &pro});
    ASSERT_NE(cells.Data.Memo(), nullptr);
    const std::string own = cells.Data.Get();
    cells.Data.Set(own);  // the same text keeps its parsed form
    EXPECT_NE(cells.Data.Memo(), nullptr);
    const std::string other = R"({"Tw":7,"Sstw":1,"SpinImage":null,"scatterNum":41,"boardMul":null,"Idx":1})";
    cells.Data.Set(other);
    EXPECT_EQ(cells.Data.Memo(), nullptr);
    SpinLogicRealAxis(game, cells, {1, 0}, SpinEnv{&random, &pro});
    // The spin went on from the text's state: its trigger count.
    EXPECT_GE(dataOf(cells.Data.Get()).ScatterNum, 41);
}

// Spins of several players at once share one Game, the process-wide streams and randPro.
TEST(SpinLogicConcurrency, PlayersSpinInParallelOnOneGame) {
    const gamedata::GameData data = makeData();
    const Game game(data);
    constexpr int kPlayers = 4;
    constexpr int kSpins = 300;
    std::vector<int> triggers(kPlayers, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kPlayers; ++t) {
        threads.emplace_back([&, t] {
            player::SlotCells cells(player::Dbo("QORM", "p" + std::to_string(t)));
            for (int i = 0; i < kSpins; ++i) {
                const int64_t before = cells.FgCount.Get();
                const SpinLogicResult ret = SpinLogicRealAxis(game, cells, {1, 0});
                if (ret.fgCount > before && cells.Status.Get() == 1) ++triggers[t];
                ASSERT_FALSE(ret.spinList.empty());
                ASSERT_GE(ret.fgCount, 0);
            }
        });
    }
    for (auto& th : threads) th.join();
    // Board 2 (three scatters) comes up often enough on these strips that every player triggers.
    for (int t = 0; t < kPlayers; ++t) EXPECT_GT(triggers[t], 0) << t;
}

}  // namespace
}  // namespace qorm::ops
