/*
 * Times single draws through Random on each route: a named stream, the default set's Float64,
 * another operator's set, and the fallback generator. All share one registry, so set-up stays
 * outside the timed loops.
 */
#include <benchmark/benchmark.h>

#include "rng/random.hpp"

namespace qorm::rng {
namespace {

RandomRegistry& Registry() {
    // Initialised once even when two benchmark threads arrive together, and never deleted, so no
    // destructor runs at exit.
    static RandomRegistry* r = [] {
        auto* reg = new RandomRegistry();
        reg->InitRandom(DefaultStreamNames());
        return reg;
    }();
    return *r;
}

void BM_RandomIntnNamed(benchmark::State& state) {
    Random r("", false, true, Registry(), Fallback());
    for (auto _ : state) benchmark::DoNotOptimize(r.Intn(1000, "RealAxisCol3"));
}
// With two threads, both draw from the same stream, so that run includes waiting for its lock.
BENCHMARK(BM_RandomIntnNamed)->ThreadRange(1, 2);

void BM_RandomFloat64Default(benchmark::State& state) {
    Random r("", false, true, Registry(), Fallback());
    for (auto _ : state) benchmark::DoNotOptimize(r.Float64("ReelAxisWin"));
}
BENCHMARK(BM_RandomFloat64Default);

void BM_RandomIntnOtherOps(benchmark::State& state) {
    Registry().InitOpsRandomOne("bench-op", {});
    Random r("bench-op", false, true, Registry(), Fallback());
    for (auto _ : state) benchmark::DoNotOptimize(r.Intn(1000, "RealAxisCol3"));
}
BENCHMARK(BM_RandomIntnOtherOps);

void BM_FallbackIntn(benchmark::State& state) {
    // With the third argument false, Intn ignores the stream name and the registry.
    Random r("", false, false, Registry(), Fallback());
    for (auto _ : state) benchmark::DoNotOptimize(r.Intn(1000, "RealAxisCol3"));
}
BENCHMARK(BM_FallbackIntn);

}  // namespace
}  // namespace qorm::rng
