#pragma once
// The simulator: plays rounds through engine::PlaySpin, the spin entry the server's driver uses,
// with the money rules of the spin operation (a base spin costs the bet, a free spin nothing, a
// bought feature 100 x the bet paid by the spin that starts it; the credited win is the driver's
// `win`).
//
// Randomness: each thread owns two SimRandom streams (the spin's draws and randPro), seeded from
// the run's seed and the thread index, so a run is reproducible for a given seed and thread count.
#include <cstdint>
#include <functional>
#include <string_view>

#include "engine/driver.hpp"
#include "engine/game.hpp"
#include "rng/generators.hpp"
#include "rng/random.hpp"
#include "sim/stats.hpp"

namespace qorm::sim {

// A lock-free IRandom over one Xoshiro256 (names only matter for counting): every draw of the
// hit stream is compared with the threshold set for the coming spin, to count boards taken from
// the no-win path. One thread.
class SimRandom final : public rng::IRandom {
  public:
    explicit SimRandom(uint64_t seed) : gen_(seed) {}
    double Float64(std::string_view name) override;
    int64_t Intn(int64_t n, std::string_view /*name*/) override { return rng::UniformIntn(gen_, n); }

    void SetHit(double hit) { hit_ = hit; }
    uint64_t HitDraws() const { return hitDraws_; }
    uint64_t NoWinDraws() const { return noWinDraws_; }

  private:
    rng::Xoshiro256 gen_;
    double hit_ = 1;
    uint64_t hitDraws_ = 0;
    uint64_t noWinDraws_ = 0;
};

// Seeds of thread `index` of a run seeded with `seed`: the spin stream and the randPro stream.
struct StreamSeeds {
    uint64_t random = 0;
    uint64_t randPro = 0;
};
StreamSeeds SeedsFor(uint64_t seed, int index);

// What the player slot carries between spins, as the driver reads it.
struct PlayerState {
    engine::GameState state;
    int32_t fgCount = 0;
    int32_t status = 0;
};

// One spin of the simulator: the driver's algorithm on the compact state, with the count of free
// spins and the status carried as the spin operation stores them. Sets the hit threshold of
// `random` for the reel set the spin plays. Throws what PlaySpin throws.
engine::SpinOutcome SpinStep(const engine::Game& game, PlayerState& player, const engine::SpinRequest& req,
                             SimRandom& random, rng::IRandom& randPro);

struct Options {
    Scenario scenario = Scenario::Base;
    double bet = 1;
    int32_t mode = 0;
    uint64_t seed = 1;
    int threads = 1;
    uint64_t spins = 1'000'000;  // rounds at most (all threads together)
    double precision = 0;        // > 0: stop once the RTP interval's half-width is at most this
    double confidence = 0.99;    // of that interval
    uint64_t batch = 1 << 15;    // rounds per thread between two checks
};

// One simulation thread's player and streams.
// Cache-line aligned: each worker writes its own random state and tally on every spin, and two
// workers side by side in one vector must not share a line.
class alignas(64) Worker {
  public:
    Worker(const engine::Game& game, const Options& opt, int index);
    // Plays `rounds` rounds into the tally.
    void Play(uint64_t rounds);
    const Tally& tally() const { return tally_; }

  private:
    void playRound();
    // Plays the free spins left; adds to `win` (money) and returns true if the cap was reached.
    bool playFeature(SpinType type, double& win);
    void account(const engine::SpinOutcome& out, bool free);

    const engine::Game& game_;
    Options opt_;
    SimRandom random_;
    SimRandom randPro_;
    PlayerState player_;
    Tally tally_;
};

// Runs the simulation: threads in lock-step batches, merged in thread order after each batch
// and handed to `onBatch` (may be empty). Stops after opt.spins rounds or when the precision is
// reached. Returns the merged tally.
Tally Run(const engine::Game& game, const Options& opt,
          const std::function<void(const Tally&)>& onBatch = {});

}  // namespace qorm::sim
