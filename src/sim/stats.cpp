/*
 * Turns round results into histogram bins, merges tallies, and computes the statistics that the
 * text and JSON reports print. The bin functions map a win or multiplier to an array index, and
 * the reports label those same indexes, so both sides must change together. Mean, deviation and
 * interval half-width come from the running sums of returns and squared returns, so single rounds
 * need not be kept. The interval for the max-win rate takes another path: ClopperPearson inverts
 * the incomplete beta function by bisection.
 */
#include "sim/stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "fmt/format.h"

namespace qorm::sim {
namespace {

// Continued fraction of the incomplete beta (modified Lentz), valid for x < (a + 1) / (a + b + 2).
double betaFraction(double a, double b, double x) {
    // Stands in for a denominator that comes out as almost zero, so the next division stays
    // finite.
    constexpr double kTiny = 1e-300;
    constexpr double kEps = 1e-15;
    double c = 1;
    double d = 1 - (a + b) * x / (a + 1);
    if (std::fabs(d) < kTiny) d = kTiny;
    d = 1 / d;
    double h = d;
    // The number of passes needed grows roughly with the square root of the larger parameter, so a
    // billion rounds stay well below this limit.
    for (int m = 1; m <= 100000; ++m) {
        const double m2 = 2.0 * m;
        // Each pass applies two terms of the fraction, the even one here and the odd one below. c
        // and d carry over between them, so their order matters.
        double aa = m * (b - m) * x / ((a + m2 - 1) * (a + m2));
        d = 1 + aa * d;
        if (std::fabs(d) < kTiny) d = kTiny;
        c = 1 + aa / c;
        if (std::fabs(c) < kTiny) c = kTiny;
        d = 1 / d;
        h *= d * c;
        aa = -(a + m) * (a + b + m) * x / ((a + m2) * (a + m2 + 1));
        d = 1 + aa * d;
        if (std::fabs(d) < kTiny) d = kTiny;
        c = 1 + aa / c;
        if (std::fabs(c) < kTiny) c = kTiny;
        d = 1 / d;
        const double del = d * c;
        h *= del;
        // Stops once the last factor no longer changes h noticeably at double precision.
        if (std::fabs(del - 1) < kEps) break;
    }
    return h;
}

// x with I_x(a, b) = p, by bisection (I_x is increasing in x).
double betaQuantile(double p, double a, double b) {
    double lo = 0;
    double hi = 1;
    for (int i = 0; i < 300; ++i) {
        const double mid = 0.5 * (lo + hi);
        // The midpoint equals an end once no double lies between them. A quantile near 1e-9 takes
        // about 30 halvings to reach its size and some 50 more to settle its digits, which the 300
        // passes cover.
        if (mid == lo || mid == hi) break;
        if (IncompleteBeta(a, b, mid) < p) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return 0.5 * (lo + hi);
}

double pct(double x) { return 100 * x; }

}  // namespace

size_t WinBucket(double m) {
    // Written as a negation so that NaN lands in bucket 0 too, along with zero and negative
    // values.
    if (!(m > 0)) return 0;
    // 5000 and above: allow for the nine-decimal rounding of the credited amounts.
    if (m >= kWinBucketEdges.back() - 1e-6) return kWinBuckets - 1;
    // Bucket i ends just below edge i. A win of 3 passes the edges 1 and 2 and stops at 5, which
    // gives bucket 3, "[2,5)".
    size_t i = 1;
    while (i < kWinBucketEdges.size() - 1 && m >= kWinBucketEdges[i]) ++i;
    return i;
}

namespace {

// The kWinLogBins - 1 edges 10^(k/10 - 2), worked out once: the bin of every winning round is
// looked up against them.
const std::array<double, kWinLogBins - 1>& winLogEdges() {
    // The initialization of a static local is thread-safe, which is needed because several workers
    // may ask for a bin at the same time.
    static const auto edges = [] {
        std::array<double, kWinLogBins - 1> e{};
        for (size_t k = 0; k < e.size(); ++k) {
            e[k] = std::pow(10.0, static_cast<double>(k) / static_cast<double>(kWinLogPerDecade) - 2.0);
        }
        return e;
    }();
    return edges;
}

}  // namespace

// k must be below kWinLogBins - 1, as the index is not checked.
double WinLogEdge(size_t k) { return winLogEdges()[k]; }

size_t WinLogBin(double m) {
    // The bin opened by the last edge at or below m; an edge lands in the bin it opens.
    const auto& e = winLogEdges();
    // The position equals the number of edges at or below m. A win of exactly 1 meets edge 20,
    // 10^0, and goes to bin 21; bin 0 takes what is below 0.01 and the last bin is open at the
    // top.
    return static_cast<size_t>(std::upper_bound(e.begin(), e.end(), m) - e.begin());
}

// Bucket b holds 2^(b-1) up to 2^b - 1, and the last one has no upper end. 5 passes 2 and 4 but
// not 8, so it goes to bucket 3, which mulName labels "4".
size_t MulBucket(int64_t v) {
    if (v <= 0) return 0;
    size_t b = 1;
    while (b < kMulBuckets - 1 && (int64_t{1} << b) <= v) ++b;
    return b;
}

// Counters, sums and histograms add up, while maxReturn keeps the larger value. A field added to
// Tally has to be added here as well, or Run's total will lack it. Floating-point sums depend on
// the order of merging, so callers need a fixed order for repeatable reports.
void Tally::Merge(const Tally& o) {
    rounds += o.rounds;
    baseSpins += o.baseSpins;
    freeSpins += o.freeSpins;
    hits += o.hits;
    triggers += o.triggers;
    features += o.features;
    maxWins += o.maxWins;
    boards += o.boards;
    noWinBoards += o.noWinBoards;
    cost += o.cost;
    baseWin += o.baseWin;
    scatterPay += o.scatterPay;
    freeWin += o.freeWin;
    sumReturn += o.sumReturn;
    sumReturn2 += o.sumReturn2;
    if (o.maxReturn > maxReturn) maxReturn = o.maxReturn;
    for (size_t i = 0; i < kWinBuckets; ++i) winBuckets[i] += o.winBuckets[i];
    for (size_t i = 0; i < kMaxDepth; ++i) baseDepth[i] += o.baseDepth[i];
    for (size_t i = 0; i < kMaxDepth; ++i) freeDepth[i] += o.freeDepth[i];
    for (size_t i = 0; i < kMulBuckets; ++i) featureMul[i] += o.featureMul[i];
    for (size_t i = 0; i < kWinLogBins; ++i) winLog[i] += o.winLog[i];
}

// Bisects the normal distribution function, written with erfc to keep its accuracy in the lower
// tail. p = 0.975 gives about 1.96.
double NormalQuantile(double p) {
    double lo = -40;
    double hi = 40;
    for (int i = 0; i < 200; ++i) {
        const double mid = 0.5 * (lo + hi);
        if (0.5 * std::erfc(-mid / std::sqrt(2.0)) < p) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return 0.5 * (lo + hi);
}

// Needs a and b above zero. The fraction converges quickly only on one side of the switch point,
// so beyond it the symmetry I_x(a, b) = 1 - I_(1-x)(b, a) is used.
double IncompleteBeta(double a, double b, double x) {
    if (x <= 0) return 0;
    if (x >= 1) return 1;
    // Worked out in logarithms because the gamma function itself overflows a double for arguments
    // beyond about 171. log1p keeps the digits of a tiny x.
    const double lbt =
        std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) + b * std::log1p(-x);
    const double bt = std::exp(lbt);
    if (x < (a + 1) / (a + b + 2)) return bt * betaFraction(a, b, x) / a;
    return 1 - bt * betaFraction(b, a, 1 - x) / b;
}

// With no rounds, nothing is known and the interval is all of [0, 1]. The ends k = 0 and k = n are
// set directly, since a beta parameter would be zero there. For 0 hits in 1000 rounds at 95 %, the
// upper end solves 1 - (1 - x)^1000 = 0.975, so x is about 0.0037.
Interval ClopperPearson(uint64_t k, uint64_t n, double confidence) {
    if (n == 0) return {0, 1};
    const double alpha = 1 - confidence;
    const auto kd = static_cast<double>(k);
    const auto nd = static_cast<double>(n);
    Interval r;
    r.lo = k == 0 ? 0 : betaQuantile(alpha / 2, kd, nd - kd + 1);
    r.hi = k >= n ? 1 : betaQuantile(1 - alpha / 2, kd + 1, nd - kd);
    return r;
}

double MeanReturn(const Tally& t) { return t.rounds == 0 ? 0 : t.sumReturn / static_cast<double>(t.rounds); }

// Sample deviation from the two running sums. Returns 0 and 2 give sums 2 and 4, a variance of (4
// - 2 * 1) / 1 = 2 and a deviation of about 1.41.
double ReturnSd(const Tally& t) {
    if (t.rounds < 2) return 0;
    const auto n = static_cast<double>(t.rounds);
    const double mean = t.sumReturn / n;
    const double var = (t.sumReturn2 - n * mean * mean) / (n - 1);
    // Rounding in the subtraction can push a variance of zero slightly below it, and the square
    // root would then be NaN.
    return var > 0 ? std::sqrt(var) : 0;
}

double HalfWidth(const Tally& t, double confidence) {
    // Infinity keeps a precision check from passing on too little data; FormatJson writes it as
    // null.
    if (t.rounds < 2) return std::numeric_limits<double>::infinity();
    // Splits the remaining probability over both tails: confidence 0.95 asks for the 0.975
    // quantile.
    const double z = NormalQuantile(1 - (1 - confidence) / 2);
    return z * ReturnSd(t) / std::sqrt(static_cast<double>(t.rounds));
}

namespace {

// A zero divisor gives 0, so empty tallies still print. Both arguments must have the same type, as
// a mix of double and uint64_t is ambiguous; hence the casts of `features` at the calls.
double ratio(double a, double b) { return b > 0 ? a / b : 0; }
double ratio(uint64_t a, uint64_t b) { return b > 0 ? static_cast<double>(a) / static_cast<double>(b) : 0; }

// Indexed by WinBucket's result, so the order must match its edges.
const char* kBucketNames[kWinBuckets] = {"0",        "(0,1)",      "[1,2)",       "[2,5)", "[5,20)",
                                         "[20,100)", "[100,1000)", "[1000,5000)", "5000+"};

// Slot 0 stands for one image. The last slot gets a "+" because Worker::account clamps deeper
// spins into it.
std::string depthName(size_t i) {
    return i + 1 < kMaxDepth ? std::to_string(i + 1) : std::to_string(kMaxDepth) + "+";
}
std::string mulName(size_t i) {
    if (i == 0) return "0";
    const std::string v = std::to_string(int64_t{1} << (i - 1));
    return i + 1 < kMulBuckets ? v : v + "+";
}

}  // namespace

std::string FormatText(const Tally& t, const RunInfo& info) {
    std::string s;
    auto out = std::back_inserter(s);
    const bool buy = info.scenario == Scenario::Buy;
    // The rounds of a run all cost the same, so this mean of round returns equals total win over
    // total cost, up to rounding.
    const double rtp = MeanReturn(t);
    const double sd = ReturnSd(t);
    const double h95 = HalfWidth(t, 0.95);
    const double h99 = HalfWidth(t, 0.99);
    fmt::format_to(out, "QORM PAR sheet: {} at bet {} mode {}, seed {}, {} thread(s)\n",
                   buy ? "bought feature (price 100 x bet)" : "base play", info.bet, info.mode, info.seed,
                   info.threads);
    fmt::format_to(out, "rounds {}  base spins {}  free spins {}", t.rounds, t.baseSpins, t.freeSpins);
    if (info.seconds > 0) {
        fmt::format_to(out, "  time {:.1f} s  {:.0f} spins/s", info.seconds,
                       static_cast<double>(t.baseSpins + t.freeSpins) / info.seconds);
    }
    fmt::format_to(out, "\n\nReturn to player (credited win / cost)\n");
    fmt::format_to(out, "  RTP                 {:9.4f} %\n", pct(rtp));
    fmt::format_to(out, "  95 % interval       [{:.4f} %, {:.4f} %]  (+- {:.4f} %)\n", pct(rtp - h95),
                   pct(rtp + h95), pct(h95));
    fmt::format_to(out, "  99 % interval       [{:.4f} %, {:.4f} %]  (+- {:.4f} %)\n", pct(rtp - h99),
                   pct(rtp + h99), pct(h99));
    fmt::format_to(out, "  base cluster wins   {:9.4f} %\n", pct(ratio(t.baseWin, t.cost)));
    fmt::format_to(out, "  free-spin wins      {:9.4f} %\n", pct(ratio(t.freeWin, t.cost)));
    fmt::format_to(out, "  scatter pays        {:9.4f} %  (added to the feature total, not credited)\n",
                   pct(ratio(t.scatterPay, t.cost)));
    fmt::format_to(out, "  sd per round        {:9.4f}  (round return, in units of the round's cost)\n", sd);
    fmt::format_to(out, "  volatility index    {:9.4f}  (1.96 x sd per round)\n", 1.96 * sd);
    // maxReturn is in units of the cost, and a bought round costs 100 bets: a return of 0.5 prints
    // as 50 x bet.
    fmt::format_to(out, "  largest round win   {:9.2f} x bet\n", t.maxReturn * (buy ? 100 : 1));

    fmt::format_to(out, "\nFrequencies\n");
    // A bought run books no base spins, so these two rates would have nothing to divide by.
    if (!buy) {
        fmt::format_to(out, "  hit rate            {:9.4f} %  (base spins with a win)\n",
                       pct(ratio(t.hits, t.baseSpins)));
        fmt::format_to(out, "  feature trigger     1 in {:.1f} base spins ({} triggers)\n",
                       ratio(t.baseSpins, t.triggers), t.triggers);
    }
    // freeWin is money, so it is divided by the bet as well as by the number of features.
    fmt::format_to(out, "  average feature win {:9.4f} x bet  ({} features, {:.2f} free spins each)\n",
                   ratio(t.freeWin, static_cast<double>(t.features)) / info.bet, t.features,
                   ratio(t.freeSpins, t.features));
    // Max wins can be rare or absent, where a normal approximation would collapse to zero width;
    // the exact interval still gives a useful upper end.
    const Interval cp95 = ClopperPearson(t.maxWins, t.rounds, 0.95);
    const Interval cp99 = ClopperPearson(t.maxWins, t.rounds, 0.99);
    fmt::format_to(out, "  max win ({:.0f} x)     {} of {} rounds, p = {:.3e}\n", info.maxWin, t.maxWins,
                   t.rounds, ratio(t.maxWins, t.rounds));
    fmt::format_to(out, "    exact 95 % [{:.3e}, {:.3e}]  99 % [{:.3e}, {:.3e}]\n", cp95.lo, cp95.hi, cp99.lo,
                   cp99.hi);
    fmt::format_to(out, "  no-win path boards  {:9.4f} %  ({} of {} boards)\n",
                   pct(ratio(t.noWinBoards, t.boards)), t.noWinBoards, t.boards);

    fmt::format_to(out, "\nRound win distribution (x bet)\n");
    for (size_t i = 0; i < kWinBuckets; ++i) {
        fmt::format_to(out, "  {:<12} {:12}  {:9.5f} %\n", kBucketNames[i], t.winBuckets[i],
                       pct(ratio(t.winBuckets[i], t.rounds)));
    }
    auto depth = [&](const char* title, const std::array<uint64_t, kMaxDepth>& d, uint64_t spins) {
        fmt::format_to(out, "\n{} (images per spin; tumbles = images - 1)\n", title);
        for (size_t i = 0; i < kMaxDepth; ++i) {
            if (d[i] == 0) continue;
            fmt::format_to(out, "  {:<4} {:12}  {:9.5f} %\n", depthName(i), d[i], pct(ratio(d[i], spins)));
        }
    };
    if (!buy) depth("Tumble depth, base spins", t.baseDepth, t.baseSpins);
    depth("Tumble depth, free spins", t.freeDepth, t.freeSpins);
    fmt::format_to(out, "\nHighest position multiplier at the end of a feature\n");
    for (size_t i = 0; i < kMulBuckets; ++i) {
        if (t.featureMul[i] == 0) continue;
        fmt::format_to(out, "  {:<5} {:12}  {:9.5f} %\n", mulName(i), t.featureMul[i],
                       pct(ratio(t.featureMul[i], t.features)));
    }
    return s;
}

std::string FormatJson(const Tally& t, const RunInfo& info) {
    std::string s;
    auto out = std::back_inserter(s);
    const double rtp = MeanReturn(t);
    const double h95 = HalfWidth(t, 0.95);
    const double h99 = HalfWidth(t, 0.99);
    // JSON has no infinity or NaN, so such values become null, as the interval ends do below two
    // rounds. Finite values use the shortest form that reads back to the same double, so equal
    // text means equal results.
    auto num = [](double v) { return std::isfinite(v) ? fmt::format("{}", v) : std::string("null"); };
    auto list = [](const auto& a) {
        std::string r = "[";
        for (size_t i = 0; i < a.size(); ++i) r += (i ? "," : "") + std::to_string(a[i]);
        return r + "]";
    };
    const Interval cp95 = ClopperPearson(t.maxWins, t.rounds, 0.95);
    const Interval cp99 = ClopperPearson(t.maxWins, t.rounds, 0.99);
    fmt::format_to(out,
                   "{{\"scenario\":\"{}\",\"bet\":{},\"mode\":{},\"seed\":{},\"threads\":{},\"seconds\":{},",
                   info.scenario == Scenario::Buy ? "buy" : "base", info.bet, info.mode, info.seed,
                   info.threads, num(info.seconds));
    fmt::format_to(out, "\"rounds\":{},\"baseSpins\":{},\"freeSpins\":{},\"cost\":{},", t.rounds, t.baseSpins,
                   t.freeSpins, num(t.cost));
    // Rates are plain fractions here, not percentages: 0.95 where the text report prints 95 %.
    fmt::format_to(out, "\"rtp\":{},\"ci95\":[{},{}],\"ci99\":[{},{}],", num(rtp), num(rtp - h95),
                   num(rtp + h95), num(rtp - h99), num(rtp + h99));
    fmt::format_to(out, "\"rtpBase\":{},\"rtpFree\":{},\"rtpScatter\":{},\"sd\":{},\"volatility\":{},",
                   num(ratio(t.baseWin, t.cost)), num(ratio(t.freeWin, t.cost)),
                   num(ratio(t.scatterPay, t.cost)), num(ReturnSd(t)), num(1.96 * ReturnSd(t)));
    fmt::format_to(out, "\"hitRate\":{},\"hits\":{},\"triggers\":{},\"features\":{},\"triggerEvery\":{},",
                   num(ratio(t.hits, t.baseSpins)), t.hits, t.triggers, t.features,
                   num(t.triggers ? ratio(t.baseSpins, t.triggers) : 0));
    fmt::format_to(out, "\"avgFeatureWin\":{},\"maxWins\":{},\"maxWinP\":{},\"maxWinCi95\":[{},{}],",
                   num(ratio(t.freeWin, static_cast<double>(t.features)) / info.bet), t.maxWins,
                   num(ratio(t.maxWins, t.rounds)), num(cp95.lo), num(cp95.hi));
    // largestRoundReturn stays in units of the round's cost, without the text report's conversion
    // to bets.
    fmt::format_to(out, "\"maxWinCi99\":[{},{}],\"boards\":{},\"noWinBoards\":{},\"largestRoundReturn\":{},",
                   num(cp99.lo), num(cp99.hi), t.boards, t.noWinBoards, num(t.maxReturn));
    fmt::format_to(out, "\"winBuckets\":{},\"baseDepth\":{},\"freeDepth\":{},\"featureMul\":{},",
                   list(t.winBuckets), list(t.baseDepth), list(t.freeDepth), list(t.featureMul));
    // The bins per decade go out with the list so that a reader can work out the bin edges. The
    // doubled brace prints the one that closes the object.
    fmt::format_to(out, "\"winLogPerDecade\":{},\"winLog\":{}}}\n", kWinLogPerDecade, list(t.winLog));
    return s;
}

}  // namespace qorm::sim
