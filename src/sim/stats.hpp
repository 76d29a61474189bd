#pragma once
// Statistics of a simulation run: the per-thread tally of rounds, the figures of the PAR sheet
// worked out from it, and the interval arithmetic behind them.
//
// A round is one base spin plus every free spin of the feature it triggers (base scenario), or
// one bought feature from its purchase to its last free spin (buy scenario). A round's return is
// its credited win divided by its cost (the bet, or the price of the purchase).
//
// Plain values, no locks: each simulation thread owns one Tally; the runner merges them in
// thread order after joining the threads.
#include <array>
#include <cstdint>
#include <string>

namespace qorm::sim {

enum class Scenario { Base, Buy };

// Win-size buckets of a round, in bet multiples: 0, (0,1), [1,2), [2,5), [5,20), [20,100),
// [100,1000), [1000,5000), 5000 and above.
inline constexpr size_t kWinBuckets = 9;
inline constexpr std::array<double, kWinBuckets - 1> kWinBucketEdges = {0, 1, 2, 5, 20, 100, 1000, 5000};
size_t WinBucket(double betMultiple);
// Fine win-size bins for the plot, ten per decade of the bet multiple: bin 0 holds wins above 0
// and below 0.01 x bet, bin k (1..kWinLogBins-2) holds [WinLogEdge(k-1), WinLogEdge(k)), the last
// bin everything from 10000 x bet up. Rounds that win nothing are counted in winBuckets only.
inline constexpr size_t kWinLogPerDecade = 10;
inline constexpr size_t kWinLogBins = 6 * kWinLogPerDecade + 2;  // 0.01 .. 10000 x bet
double WinLogEdge(size_t k);                                     // 10^(k/10 - 2)
size_t WinLogBin(double betMultiple);                            // betMultiple > 0

// Images per spin: 1..kMaxDepth-1, the last entry counts kMaxDepth and more.
inline constexpr size_t kMaxDepth = 24;
// Highest position multiplier on the grid when a feature ends: 0, 1, 2, 4, ..., 128 and above.
inline constexpr size_t kMulBuckets = 9;
size_t MulBucket(int64_t value);

struct Tally {
    uint64_t rounds = 0;
    uint64_t baseSpins = 0;    // base spins played (base scenario: one per round)
    uint64_t freeSpins = 0;    // free spins played
    uint64_t hits = 0;         // base spins that credited a win above 0
    uint64_t triggers = 0;     // spins that triggered a feature (bought starts included)
    uint64_t features = 0;     // features played (a trigger with free spins won)
    uint64_t maxWins = 0;      // rounds in which a spin reached the maximum win
    uint64_t boards = 0;       // boards drawn through the hit draw
    uint64_t noWinBoards = 0;  // of those, boards that came from the no-win path
    double cost = 0;           // money paid
    double baseWin = 0;        // money credited by base spins (cluster wins)
    double scatterPay = 0;     // scatter pays added to feature totals (never credited)
    double freeWin = 0;        // money credited by free spins
    double sumReturn = 0;      // sum over rounds of return
    double sumReturn2 = 0;     // sum over rounds of return squared
    double maxReturn = 0;      // largest round return
    std::array<uint64_t, kWinBuckets> winBuckets{};
    std::array<uint64_t, kMaxDepth> baseDepth{};
    std::array<uint64_t, kMaxDepth> freeDepth{};
    std::array<uint64_t, kMulBuckets> featureMul{};
    std::array<uint64_t, kWinLogBins> winLog{};

    void Merge(const Tally& o);
};

struct Interval {
    double lo = 0;
    double hi = 0;
};

// The standard normal quantile: z with P(Z <= z) = p, 0 < p < 1.
double NormalQuantile(double p);
// The regularized incomplete beta function I_x(a, b), a, b > 0, 0 <= x <= 1.
double IncompleteBeta(double a, double b, double x);
// The exact (Clopper-Pearson) two-sided interval for k successes in n trials at `confidence`.
Interval ClopperPearson(uint64_t k, uint64_t n, double confidence);

// Mean return and the half-width of its normal-approximation interval at `confidence`
// (infinite below two rounds).
double MeanReturn(const Tally& t);
double ReturnSd(const Tally& t);
double HalfWidth(const Tally& t, double confidence);

struct RunInfo {
    Scenario scenario = Scenario::Base;
    double bet = 1;
    int32_t mode = 0;
    uint64_t seed = 0;
    int threads = 1;
    double seconds = 0;    // wall time of the run (0: not reported)
    double maxWin = 5000;  // the mode's maximum win in bet multiples
};

// The PAR sheet, human-readable and as one JSON object.
std::string FormatText(const Tally& t, const RunInfo& info);
std::string FormatJson(const Tally& t, const RunInfo& info);

}  // namespace qorm::sim
