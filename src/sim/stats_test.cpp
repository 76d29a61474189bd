/*
 * Pins the interval arithmetic, the bucketing and the merged tally figures to values known in
 * advance. The interval tests build on each other: the binomial sums pin the beta function, and
 * tabulated and closed-form bounds pin the Clopper-Pearson limits. The bucket tests concentrate on
 * edges, where rounding could move a win into the neighbouring bin. No test shares state with
 * another, so order does not matter.
 */
#include "sim/stats.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace qorm::sim {
namespace {

TEST(ClopperPearson, KnownValues) {
    struct Case {
        uint64_t k, n;
        double conf, lo, hi;
    };
    // Reference values from the beta quantiles (R: binom.test).
    const Case cases[] = {
        {0, 100, 0.95, 0.0, 0.0362167},        {5, 100, 0.95, 0.0164302, 0.1128369},
        {50, 100, 0.95, 0.3983211, 0.6016789}, {100, 100, 0.95, 0.9637833, 1.0},
        {1, 10, 0.99, 0.0005011, 0.5443206},   {3, 20000000, 0.99, 1.689e-8, 6.862e-7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.k << " of " << c.n << " at " << c.conf);
        const Interval r = ClopperPearson(c.k, c.n, c.conf);
        // The tolerance is 0.2% of the expected bound, with a floor of 1e-6 that takes over below
        // 0.0005 and lets an expected 0 be compared.
        EXPECT_NEAR(r.lo, c.lo, std::max(1e-6, c.lo * 2e-3));
        EXPECT_NEAR(r.hi, c.hi, std::max(1e-6, c.hi * 2e-3));
    }
}

TEST(ClopperPearson, ZeroSuccessesHasClosedForm) {
    // With no success the upper bound solves (1 - p)^n = alpha / 2.
    for (uint64_t n : {1ULL, 7ULL, 1000ULL, 20000000ULL}) {
        SCOPED_TRACE(n);
        const Interval r = ClopperPearson(0, n, 0.99);
        EXPECT_EQ(r.lo, 0);
        // The tolerance scales with the bound, which falls from 0.995 at n = 1 to about 2.65e-7 at
        // n = 20000000.
        EXPECT_NEAR(r.hi, 1 - std::pow(0.005, 1.0 / static_cast<double>(n)), 1e-6 * r.hi);
    }
}

TEST(IncompleteBeta, MatchesBinomialSums) {
    // I_x(a, n - a + 1) = P(Binomial(n, x) >= a).
    EXPECT_NEAR(IncompleteBeta(2, 3, 0.4), 0.5248, 1e-12);
    // With a = b = 1 the distribution is uniform, so the result is x itself.
    EXPECT_NEAR(IncompleteBeta(1, 1, 0.3), 0.3, 1e-12);
    EXPECT_NEAR(IncompleteBeta(5, 1, 0.9), std::pow(0.9, 5), 1e-12);
    EXPECT_EQ(IncompleteBeta(2, 2, 0), 0);
    EXPECT_EQ(IncompleteBeta(2, 2, 1), 1);
}

TEST(NormalQuantile, KnownValues) {
    // A two-sided 95% interval leaves 2.5% in each tail, hence p = 0.975; 99% gives 0.995.
    EXPECT_NEAR(NormalQuantile(0.975), 1.959964, 1e-6);
    EXPECT_NEAR(NormalQuantile(0.995), 2.575829, 1e-6);
    EXPECT_NEAR(NormalQuantile(0.5), 0, 1e-12);
}

// An edge belongs to the bucket it opens. A multiple a rounding error below an edge counts as on
// it: 4999.9999999 lands in bucket 8, while 4999.9 stays in 7.
TEST(WinBucket, Edges) {
    struct Case {
        double m;
        size_t bucket;
    };
    const Case cases[] = {{0, 0},    {0.1, 1},  {0.999, 1},  {1, 2},    {1.5, 3 - 1},     {2, 3},
                          {4.99, 3}, {5, 4},    {19.9, 4},   {20, 5},   {99, 5},          {100, 6},
                          {999, 6},  {1000, 7}, {4999.9, 7}, {5000, 8}, {4999.9999999, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m);
        EXPECT_EQ(WinBucket(c.m), c.bucket);
    }
}

TEST(WinLogBin, TenBinsPerDecade) {
    struct Case {
        double m;
        size_t bin;
    };
    // Bin k >= 1 holds [10^((k-1)/10 - 2), 10^(k/10 - 2)); edges land in the bin they open.
    const Case cases[] = {{1e-9, 0},  {0.0099, 0},   {0.01, 1},   {0.0125, 1},  {WinLogEdge(1), 2},
                          {0.1, 11},  {0.99, 20},    {1, 21},     {1.2589, 21}, {1.2590, 22},
                          {5000, 57}, {9999.99, 60}, {10000, 61}, {1e9, 61}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m);
        EXPECT_EQ(WinLogBin(c.m), c.bin);
    }
    // Every edge opens its own bin.
    for (size_t k = 0; k + 1 < kWinLogBins; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(WinLogBin(WinLogEdge(k)), k + 1);
        // Unlike WinBucket, no slack is allowed here: the closest double below an edge must stay
        // in the lower bin.
        EXPECT_EQ(WinLogBin(std::nextafter(WinLogEdge(k), 0.0)), k);
    }
}

// From 1 up the bucket is floor(log2(value)) + 1, capped at 8, so 3 shares bucket 2 with 2, and
// 512 shares 8 with 128.
TEST(MulBucket, PowersOfTwo) {
    const std::pair<int64_t, size_t> cases[] = {{0, 0}, {1, 1},  {2, 2},   {3, 2},
                                                {4, 3}, {64, 7}, {128, 8}, {512, 8}};
    for (const auto& [v, b] : cases) {
        SCOPED_TRACE(v);
        EXPECT_EQ(MulBucket(v), b);
    }
}

TEST(Tally, MeanSdAndHalfWidthOfMergedRounds) {
    // Returns 0, 0, 2, 0 in two tallies: mean 0.5, sample sd 1.
    Tally a;
    Tally b;
    a.rounds = 2;
    b.rounds = 2;
    b.sumReturn = 2;
    b.sumReturn2 = 4;
    a.winBuckets[0] = 2;
    b.winBuckets[0] = 1;
    b.winBuckets[3] = 1;
    a.maxReturn = 0;
    b.maxReturn = 2;
    a.Merge(b);
    EXPECT_EQ(a.rounds, 4u);
    EXPECT_DOUBLE_EQ(MeanReturn(a), 0.5);
    // The n - 1 divisor matters: (4 - 4 x 0.25) / 3 = 1, where dividing by n would give a variance
    // of 0.75.
    EXPECT_DOUBLE_EQ(ReturnSd(a), 1.0);
    // The half-width is z x sd / sqrt(rounds), here 1.959964 x 1 / sqrt(4).
    EXPECT_NEAR(HalfWidth(a, 0.95), 1.959964 / 2, 1e-6);
    EXPECT_EQ(a.winBuckets[0], 3u);
    EXPECT_EQ(a.winBuckets[3], 1u);
    EXPECT_EQ(a.maxReturn, 2);
    EXPECT_TRUE(std::isinf(HalfWidth(Tally{}, 0.99)));
}

}  // namespace
}  // namespace qorm::sim
