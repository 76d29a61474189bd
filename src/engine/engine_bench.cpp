// Engine throughput: the cluster search of one board, a fresh and a no-win board, one base spin
// and one free spin on the evaluation path (PlaySpin, no images, no JSON), and the same through
// the server's driver with the images and the state written as JSON.
//
// Randomness is a plain xoshiro256** without locks, so the figures measure the engine. The game
// is a synthetic one shaped like the shipped data (7 x 7, nine regular symbols and a scatter on
// weighted strips of 80 stops); when the shipped data is present it is benchmarked as well.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <sstream>
#include <vector>

#include "engine/boards.hpp"
#include "engine/clusters.hpp"
#include "engine/driver.hpp"
#include "gamedata/loader.hpp"
#include "ops/spin_logic.hpp"
#include "rng/generators.hpp"
#include "rng/random.hpp"

namespace qorm::engine {
namespace {

class FastRandom final : public rng::IRandom {
  public:
    explicit FastRandom(uint64_t seed) : gen_(seed) {}
    double Float64(std::string_view /*name*/) override { return rng::UniformFloat64(gen_); }
    int64_t Intn(int64_t n, std::string_view /*name*/) override { return rng::UniformIntn(gen_, n); }

  private:
    rng::Xoshiro256 gen_;
};

// randPro as the server holds it: one locked stream.
class LockedRandPro final : public rng::IRandom {
  public:
    explicit LockedRandPro(bool secure)
        : item_(secure ? std::make_unique<rng::RandItem>(rng::RandItem::Secure{})
                       : std::make_unique<rng::RandItem>(13)) {}
    double Float64(std::string_view /*name*/) override { return item_->Float64(); }
    int64_t Intn(int64_t n, std::string_view /*name*/) override { return item_->Intn(n); }

  private:
    std::unique_ptr<rng::RandItem> item_;
};

gamedata::ReelInfo syntheticReels(uint64_t seed, double hit) {
    rng::Xoshiro256 gen(seed);
    // Low symbols are common, high ones and the scatter rare.
    const int64_t symbolWeight[11] = {0, 16, 15, 14, 12, 10, 8, 6, 5, 4, 2};
    gamedata::ReelInfo r;
    r.Hit = hit;
    r.Reel.assign(7, {});
    r.ReelWeight.assign(7, {});
    for (int c = 0; c < 7; ++c) {
        for (int s = 0; s < 80; ++s) {
            int64_t pick = rng::UniformIntn(gen, 92);
            int64_t code = 1;
            while (pick >= symbolWeight[code]) pick -= symbolWeight[code++];
            r.Reel[c].push_back(code);
            r.ReelWeight[c].push_back(1 + rng::UniformIntn(gen, 4));
        }
    }
    gamedata::updateReelWeight(r, 7);
    return r;
}

gamedata::GameData syntheticData() {
    gamedata::GameData d;
    auto& g = d.GameConfigs;
    g.Row = 7;
    g.Col = 7;
    g.MaxWinLimit = {5000, 5000};
    g.NormalCards = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    g.ScatterCards = {10};
    g.Scatter.First = {{"min", 3}, {"3", 10}, {"4", 12}, {"5", 15}, {"6", 20}};
    g.Scatter.Extend = {{"min", 3}, {"3", 5}, {"4", 6}, {"5", 7}, {"6", 8}};
    g.MaxMultiplier = 128;
    d.OddConfigs.BaseBet = 20;
    for (int64_t code = 1; code <= 9; ++code) {
        d.OddConfigs.Odds[code] = {
            {6, 2 * code}, {8, 5 * code}, {10, 10 * code}, {12, 20 * code}, {15, 50 * code}};
    }
    d.OddConfigs.Odds[10] = {{3, 40}, {4, 100}, {5, 200}, {6, 400}};
    for (int i = 0; i < 2; ++i) {
        auto rc = std::make_shared<gamedata::ReelConfig>();
        rc->Normal = syntheticReels(11 + i, 0.55);
        rc->Free = syntheticReels(23 + i, 0.45);
        rc->BuyFreeSpinScatterWeight = {60, 30, 10};
        rc->BuyFreeSpinScatterWeightTotal = 100;
        d.ReelConfigs.push_back(rc);
    }
    d.Finalize();
    return d;
}

const gamedata::GameData& synthetic() {
    static const gamedata::GameData data = syntheticData();
    return data;
}

// The shipped data, or null when it is missing or does not load cleanly.
const gamedata::GameData* shipped() {
    static const std::unique_ptr<gamedata::GameData> data = [] {
        auto d = std::make_unique<gamedata::GameData>();
        std::ostringstream errors;
        const auto folder = std::filesystem::path(QORM_SOURCE_DIR) / "config" / "qorm";
        if (!std::filesystem::exists(folder / gamedata::kReelFile))
            return std::unique_ptr<gamedata::GameData>();
        gamedata::Load(*d, folder, errors);
        if (!errors.str().empty()) return std::unique_ptr<gamedata::GameData>();
        return d;
    }();
    return data.get();
}

const gamedata::GameData* dataFor(const benchmark::State& state) {
    return state.range(0) == 0 ? &synthetic() : shipped();
}

void BM_ClusterSearch(benchmark::State& state) {
    const gamedata::GameData* data = dataFor(state);
    if (data == nullptr) return state.SkipWithError("no shipped game data");
    const Game game(*data);
    FastRandom rnd(1);
    std::vector<Board> boards(1024);
    const ReelSet& reels = game.GetAxisConfig(0).first.normal;
    for (Board& b : boards) {
        ReelPos pos;
        GetCard(game, rnd, reels, b, 0, pos, b);
    }
    size_t i = 0;
    int64_t clusters = 0;
    for (auto _ : state) {
        const ClusterList found = searchAdjacentCardGroups(game, boards[i++ & 1023]);
        clusters += found.count;
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["clusters/board"] =
        static_cast<double>(clusters) / static_cast<double>(state.iterations());
}

// A fresh board (seven column draws) and a no-win board (a fresh one, thinned).
void BM_FreshBoard(benchmark::State& state) {
    const gamedata::GameData* data = dataFor(state);
    if (data == nullptr) return state.SkipWithError("no shipped game data");
    const Game game(*data);
    FastRandom rnd(8);
    const ReelSet& reels = game.GetAxisConfig(0).first.normal;
    Board board;
    for (auto _ : state) {
        ReelPos pos;
        GetCard(game, rnd, reels, board, 0, pos, board);
        benchmark::DoNotOptimize(board);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_NoWinBoard(benchmark::State& state) {
    const gamedata::GameData* data = dataFor(state);
    if (data == nullptr) return state.SkipWithError("no shipped game data");
    const Game game(*data);
    FastRandom rnd(9);
    FastRandom pro(10);
    Board board;
    for (auto _ : state) {
        getNoWinCards(game, rnd, pro, board);
        benchmark::DoNotOptimize(board);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BaseSpin(benchmark::State& state) {
    const gamedata::GameData* data = dataFor(state);
    if (data == nullptr) return state.SkipWithError("no shipped game data");
    const Game game(*data);
    FastRandom rnd(2);
    FastRandom pro(3);
    GameState gs;
    int64_t steps = 0;
    int64_t triggers = 0;
    for (auto _ : state) {
        const SpinOutcome out = PlaySpin(game, gs, 0, 0, SpinRequest{1, 0}, rnd, pro, kNoImages);
        steps += out.steps;
        if (out.isTriggerFree) {
            ++triggers;
            gs = GameState{};  // stay in the base game
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["images/spin"] = static_cast<double>(steps) / static_cast<double>(state.iterations());
    state.counters["triggers/1000"] =
        1000.0 * static_cast<double>(triggers) / static_cast<double>(state.iterations());
}

// The same base spins drawing as the server draws: through a stream set's named streams (one
// look-up and one lock per draw) and a locked randPro. Argument 0: the streams on the fast
// generator; 1: on the secure one (ChaCha20 keyed from the operating system), as the server.
void BM_BaseSpinNamedStreams(benchmark::State& state) {
    const gamedata::GameData* data = shipped();
    if (data == nullptr) return state.SkipWithError("no shipped game data");
    const bool secure = state.range(0) == 1;
    const Game game(*data);
    rng::RandomRegistry registry(rng::RandomRegistry::Hooks{
        secure ? rng::StreamFactory(rng::SecureStream) : rng::SeededStreams(12), [](const std::string&) {}});
    registry.InitRandom(rng::DefaultStreamNames());
    rng::Random rnd("", false, true, registry, rng::Fallback());
    LockedRandPro pro(secure);
    GameState gs;
    for (auto _ : state) {
        const SpinOutcome out = PlaySpin(game, gs, 0, 0, SpinRequest{1, 0}, rnd, pro, kNoImages);
        if (out.isTriggerFree) gs = GameState{};
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_FreeSpin(benchmark::State& state) {
    const gamedata::GameData* data = dataFor(state);
    if (data == nullptr) return state.SkipWithError("no shipped game data");
    const Game game(*data);
    FastRandom rnd(4);
    FastRandom pro(5);
    // Series of ten free spins from clear multipliers, as after a trigger.
    GameState gs;
    gs.HasBoardMul = true;
    int32_t left = 10;
    int64_t steps = 0;
    for (auto _ : state) {
        const SpinOutcome out = PlaySpin(game, gs, left, 1, SpinRequest{1, 0}, rnd, pro, kNoImages);
        steps += out.steps;
        left = out.fgCount;
        if (left <= 0) {
            gs = GameState{};
            gs.HasBoardMul = true;
            left = 10;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["images/spin"] = static_cast<double>(steps) / static_cast<double>(state.iterations());
}

// Through the slot adapter: state read from and written to JSON, images recorded and written.
void driverSpins(benchmark::State& state, bool free) {
    const gamedata::GameData* data = dataFor(state);
    if (data == nullptr) return state.SkipWithError("no shipped game data");
    const Game game(*data);
    FastRandom rnd(6);
    FastRandom pro(7);
    player::SlotCells cells(player::Dbo("QORM", "bench"));
    size_t bytes = 0;
    for (auto _ : state) {
        if (free && cells.FgCount.Get() <= 0) {
            // A new series (counted: pausing the clock costs more than this).
            cells.Data.Set(R"({"Tw":0,"Sstw":0,"SpinImage":null,"scatterNum":1,"boardMul":null,"Idx":0})");
            cells.FgCount.Set(10);
        }
        const ops::SpinLogicResult ret =
            ops::SpinLogicRealAxis(game, cells, {1, 0}, ops::SpinEnv{&rnd, &pro});
        bytes += ret.spinList.size() + cells.Data.Get().size();
        if (!free) cells.FgCount.Set(0);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_BaseSpinJson(benchmark::State& state) { driverSpins(state, false); }
void BM_FreeSpinJson(benchmark::State& state) { driverSpins(state, true); }

// Argument 0: the synthetic game; 1: the shipped data.
BENCHMARK(BM_ClusterSearch)->Arg(0)->Arg(1);
BENCHMARK(BM_FreshBoard)->Arg(0)->Arg(1);
BENCHMARK(BM_NoWinBoard)->Arg(0)->Arg(1);
BENCHMARK(BM_BaseSpin)->Arg(0)->Arg(1);
BENCHMARK(BM_BaseSpinNamedStreams)->Arg(0)->Arg(1);
BENCHMARK(BM_FreeSpin)->Arg(0)->Arg(1);
BENCHMARK(BM_BaseSpinJson)->Arg(0)->Arg(1);
BENCHMARK(BM_FreeSpinJson)->Arg(0)->Arg(1);

}  // namespace
}  // namespace qorm::engine
