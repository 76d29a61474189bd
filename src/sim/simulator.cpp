/*
 * Plays rounds on one or more worker threads and adds up what they pay. Run splits the rounds into
 * quotas and lets the workers play them batch by batch. Within a round, SpinStep hands the
 * player's state to the engine and stores the result, account() books the spin, and playFeature
 * plays free spins until the count runs out. A worker's player, streams and tally live on from
 * batch to batch, so Run builds the merged total afresh each time.
 */
#include "sim/simulator.hpp"

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/boards.hpp"
#include "ops/money.hpp"

namespace qorm::sim {

double SimRandom::Float64(std::string_view name) {
    const double v = rng::UniformFloat64(gen_);
    if (name.size() == engine::kHitStream.size() &&
        std::memcmp(name.data(), engine::kHitStream.data(), name.size()) == 0) {
        ++hitDraws_;
        // A draw equal to the threshold counts as no-win: with a hit of 0.3, 0.3 counts and 0.29
        // does not.
        if (!(v < hit_)) ++noWinDraws_;
    }
    return v;
}

StreamSeeds SeedsFor(uint64_t seed, int index) {
    // The + 1 keeps thread 0 from multiplying to zero and using the bare seed. The multiplier is
    // odd, so different indexes give different generator seeds.
    rng::SplitMix64 sm(seed ^ (0xD1B54A32D192ED03ULL * (static_cast<uint64_t>(index) + 1)));
    StreamSeeds s;
    s.random = sm.Next();
    s.randPro = sm.Next();
    return s;
}

engine::SpinOutcome SpinStep(const engine::Game& game, PlayerState& player, const engine::SpinRequest& req,
                             SimRandom& random, rng::IRandom& randPro) {
    // The reel set the driver will pick, for counting no-win boards.
    const auto& setup = game.GetAxisConfig(engine::SpinReelConfig(player.state, player.fgCount, req)).first;
    // Must run before PlaySpin, while fgCount still describes the coming spin; it decides whether
    // the free or the normal threshold applies.
    random.SetHit(player.fgCount > 0 ? setup.free.hit : setup.normal.hit);
    const engine::SpinOutcome out = engine::PlaySpin(game, player.state, player.fgCount, player.status, req,
                                                     random, randPro, engine::kNoImages);
    player.fgCount = out.fgCount;
    player.status = out.status;
    return out;
}

Worker::Worker(const engine::Game& game, const Options& opt, int index)
    : game_(game),
      opt_(opt),
      random_(SeedsFor(opt.seed, index).random),
      randPro_(SeedsFor(opt.seed, index).randPro) {}

void Worker::account(const engine::SpinOutcome& out, bool free) {
    auto& depth = free ? tally_.freeDepth : tally_.baseDepth;
    // One step goes to slot 0; kMaxDepth steps or more share the last slot.
    depth[static_cast<size_t>(std::clamp(out.steps, 1, static_cast<int>(kMaxDepth))) - 1]++;
    if (free) {
        ++tally_.freeSpins;
        tally_.freeWin += out.win;
    } else {
        ++tally_.baseSpins;
        tally_.baseWin += out.win;
        if (out.win > 0) ++tally_.hits;
    }
    if (out.isTriggerFree) {
        ++tally_.triggers;
        // The trigger's scatter pay goes into the feature total (Tw) but is not credited.
        if (!free) tally_.scatterPay += player_.state.Tw - out.win;
    }
}

bool Worker::playFeature(SpinType type, double& win) {
    // Leaves before `features` is counted, so a trigger without free spins adds no feature.
    if (player_.fgCount <= 0) return false;
    ++tally_.features;
    bool capped = false;
    // A feature far beyond any sane length means extensions without end: stop it rather than hang.
    for (int guard = 0; player_.fgCount > 0 && guard < 1'000'000; ++guard) {
        const engine::SpinOutcome out =
            SpinStep(game_, player_, {opt_.bet, opt_.mode, type}, random_, randPro_);
        account(out, true);
        win += out.win;
        capped = capped || out.isMaxWin;
    }
    int64_t top = 0;
    for (size_t i = 0; i < static_cast<size_t>(engine::kCells); ++i)
        top = std::max(top, player_.state.BoardMul[i]);
    tally_.featureMul[MulBucket(top)]++;
    // Changes something only when the guard ended the loop: leftover free spins would otherwise
    // leak into the next round.
    player_.fgCount = 0;
    return capped;
}

void Worker::playRound() {
    double win = 0;
    double cost = 0;
    bool capped = false;
    if (opt_.scenario == Scenario::Buy) {
        cost = ops::BuyPrice(opt_.bet, 1);
        // The bought start does not pass through account(), so a buy run leaves baseSpins, hits
        // and baseDepth at zero.
        const engine::SpinOutcome start =
            SpinStep(game_, player_, {opt_.bet, opt_.mode, SpinType::kBuy}, random_, randPro_);
        ++tally_.triggers;
        tally_.scatterPay += player_.state.Tw - start.win;
        win += start.win;
        capped = playFeature(SpinType::kBoughtFree, win);
    } else {
        cost = opt_.bet;
        const engine::SpinOutcome out =
            SpinStep(game_, player_, {opt_.bet, opt_.mode, SpinType::kNormal}, random_, randPro_);
        account(out, false);
        win += out.win;
        capped = out.isMaxWin;
        // playFeature stands left of the || so that the feature is played even when the base spin
        // already reached the cap.
        if (out.isTriggerFree) capped = playFeature(SpinType::kFree, win) || capped;
    }
    ++tally_.rounds;
    tally_.cost += cost;
    // Returns are in units of the cost, buckets in units of the bet: a bought round at bet 1 that
    // wins 50 has return 0.5 but is filed under 50.
    const double ret = win / cost;
    tally_.sumReturn += ret;
    tally_.sumReturn2 += ret * ret;
    tally_.maxReturn = std::max(tally_.maxReturn, ret);
    tally_.winBuckets[WinBucket(win / opt_.bet)]++;
    if (win > 0) tally_.winLog[WinLogBin(win / opt_.bet)]++;
    if (capped) ++tally_.maxWins;
}

// Can be called again for each batch. The stream counters run on across calls, so the board counts
// are assigned, not added.
void Worker::Play(uint64_t rounds) {
    for (uint64_t i = 0; i < rounds; ++i) playRound();
    // A bought start's board is a no-win board drawn without a hit draw.
    tally_.boards = random_.HitDraws() + (opt_.scenario == Scenario::Buy ? tally_.triggers : 0);
    tally_.noWinBoards = random_.NoWinDraws() + (opt_.scenario == Scenario::Buy ? tally_.triggers : 0);
}

Tally Run(const engine::Game& game, const Options& opt, const std::function<void(const Tally&)>& onBatch) {
    const int n = std::max(1, opt.threads);
    std::vector<Worker> workers;
    workers.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) workers.emplace_back(game, opt, i);
    // Rounds each thread still has to play.
    std::vector<uint64_t> left(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        left[static_cast<size_t>(i)] = opt.spins / n + (static_cast<uint64_t>(i) < opt.spins % n ? 1 : 0);
    }
    // A batch of 0 would leave `any` false and end the run before a round was played.
    const uint64_t batch = std::max<uint64_t>(1, opt.batch);
    Tally total;
    for (;;) {
        std::vector<uint64_t> now(left.size());
        bool any = false;
        for (size_t i = 0; i < left.size(); ++i) {
            now[i] = std::min(batch, left[i]);
            left[i] -= now[i];
            any = any || now[i] > 0;
        }
        if (!any) break;
        if (n == 1) {
            workers[0].Play(now[0]);
        } else {
            std::vector<std::thread> threads;
            std::vector<std::exception_ptr> faults(static_cast<size_t>(n));
            for (size_t i = 0; i < workers.size(); ++i) {
                // `i` is captured by value because the loop moves on. An exception leaving a
                // thread would terminate the process, so it is parked in the worker's own slot.
                threads.emplace_back([&, i] {
                    try {
                        workers[i].Play(now[i]);
                    } catch (...) {
                        faults[i] = std::current_exception();
                    }
                });
            }
            // Join all before rethrowing: destroying a joinable thread terminates the process.
            for (auto& t : threads) t.join();
            for (auto& f : faults) {
                if (f) std::rethrow_exception(f);
            }
        }
        total = Tally{};
        for (const auto& w : workers) total.Merge(w.tally());
        if (onBatch) onBatch(total);
        // The minimum matters because a few losing rounds in a row have a deviation of 0, which
        // would look like perfect precision.
        if (opt.precision > 0 && total.rounds >= 1000 && HalfWidth(total, opt.confidence) <= opt.precision)
            break;
    }
    return total;
}

}  // namespace qorm::sim
