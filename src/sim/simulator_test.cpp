#include "sim/simulator.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "engine/testing/fixtures.hpp"
#include "gamedata/loader.hpp"
#include "ops/money.hpp"
#include "ops/spin_logic.hpp"
#include "player/slot.hpp"

namespace qorm::sim {
namespace {

// The shipped game data of the repository.
const engine::Game& shippedGame() {
    static const engine::Game game = [] {
        const char* src = std::getenv("QORM_SOURCE_DIR");
        const std::filesystem::path root = src != nullptr ? src : ".";
        gamedata::GameData data;
        std::ostringstream log;
        gamedata::Load(data, root / "config" / "qorm", log);
        EXPECT_EQ(log.str(), "") << "loading " << root;
        return engine::Game(data);
    }();
    return game;
}

Options small(Scenario s, uint64_t seed, int threads, uint64_t spins) {
    Options o;
    o.scenario = s;
    o.seed = seed;
    o.threads = threads;
    o.spins = spins;
    o.batch = 1000;
    return o;
}

TEST(Simulator, SameSeedSameReport) {
    for (Scenario s : {Scenario::Base, Scenario::Buy}) {
        SCOPED_TRACE(s == Scenario::Base ? "base" : "buy");
        const uint64_t n = s == Scenario::Base ? 20000 : 300;
        const RunInfo info{s, 1, 0, 7, 2};
        const std::string a = FormatJson(sim::Run(shippedGame(), small(s, 7, 2, n)), info);
        const std::string b = FormatJson(sim::Run(shippedGame(), small(s, 7, 2, n)), info);
        const std::string c = FormatJson(sim::Run(shippedGame(), small(s, 8, 2, n)), info);
        EXPECT_EQ(a, b);
        EXPECT_NE(a, c);
    }
}

TEST(Simulator, CountsEveryRoundOnceAcrossThreadsAndBatches) {
    // 1001 rounds over 3 threads in batches of 1000 (quotas 334, 334, 333).
    const Tally t = sim::Run(shippedGame(), small(Scenario::Base, 3, 3, 1001));
    EXPECT_EQ(t.rounds, 1001u);
    EXPECT_EQ(t.baseSpins, 1001u);
    EXPECT_DOUBLE_EQ(t.cost, 1001);
    uint64_t inBuckets = 0;
    for (auto v : t.winBuckets) inBuckets += v;
    EXPECT_EQ(inBuckets, t.rounds);
    uint64_t depths = 0;
    for (auto v : t.baseDepth) depths += v;
    EXPECT_EQ(depths, t.baseSpins);
    EXPECT_NEAR(MeanReturn(t), (t.baseWin + t.freeWin) / t.cost, 1e-9);
}

TEST(Simulator, StopsAtPrecision) {
    Options o = small(Scenario::Base, 5, 2, 10'000'000);
    o.precision = 2.0;  // the shipped game's rounds are very volatile
    o.confidence = 0.95;
    const Tally t = sim::Run(shippedGame(), o);
    EXPECT_LT(t.rounds, o.spins);
    EXPECT_LE(HalfWidth(t, 0.95), 2.0);
    EXPECT_EQ(t.rounds % 2000, 0u);  // whole batches of both threads
}

// A game whose every board is a no-win board: nothing can pay.
TEST(Simulator, NoWinGameReturnsNothing) {
    const auto noWin = engine::testing::ReelsOf({engine::testing::kNoWin}, 0.0);
    const engine::Game game(engine::testing::MakeGameData(noWin, noWin));
    const Tally t = sim::Run(game, small(Scenario::Base, 1, 2, 5000));
    EXPECT_EQ(t.rounds, 5000u);
    EXPECT_EQ(MeanReturn(t), 0);
    EXPECT_EQ(ReturnSd(t), 0);
    EXPECT_EQ(t.hits, 0u);
    EXPECT_EQ(t.triggers, 0u);
    EXPECT_EQ(t.freeSpins, 0u);
    EXPECT_EQ(t.winBuckets[0], 5000u);
    EXPECT_EQ(t.baseDepth[0], 5000u);  // one image per spin, no tumble
    EXPECT_EQ(t.boards, 5000u);
    EXPECT_EQ(t.noWinBoards, 5000u);
    EXPECT_EQ(t.maxWins, 0u);
    const std::string text = FormatText(t, RunInfo{});
    EXPECT_NE(text.find("RTP                    0.0000 %"), std::string::npos) << text;
    EXPECT_NE(text.find("hit rate               0.0000 %"), std::string::npos) << text;
}

// Bought features on that game: every round is one feature, every board a no-win board (which
// may still pay now and then: the no-win path thins symbols, it does not forbid clusters).
TEST(Simulator, BoughtFeatureOnNoWinGame) {
    const auto noWin = engine::testing::ReelsOf({engine::testing::kNoWin}, 0.0);
    const engine::Game game(engine::testing::MakeGameData(noWin, noWin));
    const Tally t = sim::Run(game, small(Scenario::Buy, 1, 1, 400));
    EXPECT_EQ(t.rounds, 400u);
    EXPECT_EQ(t.features, 400u);
    EXPECT_EQ(t.triggers, 400u);
    EXPECT_DOUBLE_EQ(t.cost, 400 * ops::kBuyBonus);
    EXPECT_LT(MeanReturn(t), 0.01);
    // Awards of 3..6 scatters are 10..20 spins (extensions aside).
    EXPECT_GE(t.freeSpins, 400u * 10);
    EXPECT_LE(t.freeSpins, 400u * 25);
    EXPECT_EQ(t.noWinBoards, t.boards);
    EXPECT_GE(t.boards, t.freeSpins + t.rounds);
    uint64_t ended = 0;
    for (auto v : t.featureMul) ended += v;
    EXPECT_EQ(ended, 400u);
}

// The simulator's spin step and the server's driver on a player slot, fed identical streams,
// credit identical wins spin by spin; the simulator's tally adds up to the same money.
TEST(Simulator, ParityWithServerDriver) {
    const engine::Game& game = shippedGame();
    for (Scenario s : {Scenario::Base, Scenario::Buy}) {
        SCOPED_TRACE(s == Scenario::Base ? "base" : "buy");
        const uint64_t rounds = s == Scenario::Base ? 3000 : 40;
        const uint64_t seed = 11;
        const StreamSeeds seeds = SeedsFor(seed, 0);

        // Server side: the driver on a slot, storing its results as the spin operation does.
        SimRandom sr(seeds.random);
        SimRandom sp(seeds.randPro);
        player::SlotCells cells(player::Dbo("QORM", "sim"));
        // Simulator side, lock-step.
        SimRandom mr(seeds.random);
        SimRandom mp(seeds.randPro);
        PlayerState player;

        double serverBase = 0;
        double serverFree = 0;
        uint64_t serverFreeSpins = 0;
        auto spin = [&](SpinType type, bool free) {
            const ops::SpinLogicResult ret =
                ops::SpinLogicRealAxis(game, cells, {1, 0, type}, ops::SpinEnv{&sr, &sp});
            const engine::SpinOutcome out = SpinStep(game, player, {1, 0, type}, mr, mp);
            EXPECT_EQ(out.win, ret.win);
            EXPECT_EQ(out.fgCount, ret.fgCount);
            EXPECT_EQ(out.status, cells.Status.Get());
            (free ? serverFree : serverBase) += ret.win;
            if (free) ++serverFreeSpins;
        };
        for (uint64_t r = 0; r < rounds && !HasFailure(); ++r) {
            if (s == Scenario::Buy) {
                spin(SpinType::kBuy, false);
                while (cells.FgCount.Get() > 0 && !HasFailure()) spin(SpinType::kBoughtFree, true);
            } else {
                spin(SpinType::kNormal, false);
                while (cells.FgCount.Get() > 0 && !HasFailure()) spin(SpinType::kFree, true);
            }
        }

        const Tally t = sim::Run(game, small(s, seed, 1, rounds));
        EXPECT_DOUBLE_EQ(t.baseWin, serverBase);
        EXPECT_DOUBLE_EQ(t.freeWin, serverFree);
        EXPECT_EQ(t.freeSpins, serverFreeSpins);
        EXPECT_GT(t.features, 0u);
    }
}

}  // namespace
}  // namespace qorm::sim
