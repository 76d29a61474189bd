// Every bound the engine draws below, on the shipped game data, gets uniform integers from the
// server's generator: a chi-square test per bound, at the 1 % level for the whole family, with
// enough draws to see one outcome made 1 in 1000 more likely than its share.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <vector>

#include "engine/board.hpp"
#include "engine/game.hpp"
#include "gamedata/loader.hpp"
#include "rng/generators.hpp"
#include "rng/secure.hpp"

namespace qorm::engine {
namespace {

// The bounds of every Intn the engine makes: the weight total of each column of every reel set
// (fresh boards), the scatter-count weights of a bought start, a row (scatter insertion), and
// the position lists the no-win repair picks from (9 to 49 positions of one symbol).
std::set<int64_t> EngineBounds(const Game& game) {
    std::set<int64_t> bounds{kRows};
    for (size_t i = 0; i < game.NumReelSetups(); ++i) {
        const ReelSetup& s = game.GetAxisConfig(static_cast<int64_t>(i)).first;
        for (const ReelSet* set : {&s.normal, &s.free})
            bounds.insert(set->allWeight.begin(), set->allWeight.end());
        if (s.buyWeightTotal > 0) bounds.insert(s.buyWeightTotal);
    }
    for (int64_t m = 9; m <= kCells; ++m) bounds.insert(m);
    return bounds;
}

// Upper critical value of chi-square with `df` degrees of freedom for an upper tail `alpha`
// (Wilson-Hilferty), from the normal quantile `z` of alpha.
double ChiSquareCritical(double df, double z) {
    const double a = 2.0 / (9.0 * df);
    return df * std::pow(1.0 - a + z * std::sqrt(a), 3);
}

// Standard normal upper quantile by bisection on erfc.
double NormalUpperQuantile(double alpha) {
    double lo = 0, hi = 10;
    for (int i = 0; i < 100; ++i) {
        const double mid = (lo + hi) / 2;
        (0.5 * std::erfc(mid / std::sqrt(2.0)) > alpha ? lo : hi) = mid;
    }
    return lo;
}

// Draws needed for the family to see one bucket made 0.001 more likely (noncentrality
// N * 1e-6 * n well above the critical value), and at least 100 per bucket.
int64_t DrawsFor(int64_t n) { return std::max<int64_t>(200'000'000 / n, 100 * n); }

double ChiSquare(int64_t n, int64_t draws, const std::function<int64_t()>& draw) {
    std::vector<int64_t> counts(static_cast<size_t>(n), 0);
    for (int64_t i = 0; i < draws; ++i) ++counts[static_cast<size_t>(draw())];
    const double expected = static_cast<double>(draws) / static_cast<double>(n);
    double chi = 0;
    for (int64_t c : counts) chi += (static_cast<double>(c) - expected) * (static_cast<double>(c) - expected);
    return chi / expected;
}

Game ShippedGame() {
    const char* src = std::getenv("QORM_SOURCE_DIR");
    if (src == nullptr) throw std::runtime_error("QORM_SOURCE_DIR is not set (run the test through ctest)");
    static gamedata::GameData data;
    std::ostringstream out;
    gamedata::Load(data, std::filesystem::path(src) / "config" / "qorm", out);
    EXPECT_EQ(out.str(), "") << "the shipped game data did not load cleanly";
    return Game(data);
}

TEST(DrawUniformity, EveryEngineBoundIsUniformOnTheSecureGenerator) {
    const Game game = ShippedGame();
    ASSERT_GE(game.NumReelSetups(), 2u);
    const std::set<int64_t> bounds = EngineBounds(game);
    ASSERT_GT(*bounds.rbegin(), kCells) << "no weight totals were read from the game data";
    const double z = NormalUpperQuantile(0.01 / static_cast<double>(bounds.size()));  // 1 % for the family
    // A fixed key: the same keystream on every run, so the verdict is stable.
    rng::ChaCha20::Key key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(7 * i + 1);
    rng::ChaCha20 gen(key, rng::ChaCha20::Nonce{});
    for (int64_t n : bounds) {
        SCOPED_TRACE(n);
        ASSERT_GE(n, 2);
        const double chi = ChiSquare(n, DrawsFor(n), [&] { return rng::UniformIntn(gen, n); });
        EXPECT_LT(chi, ChiSquareCritical(static_cast<double>(n - 1), z));
    }
}

// The test sees what it is meant to: a source that gives outcome 0 one time in a thousand more
// than its share fails it, for the smallest, a middling and the largest bound.
TEST(DrawUniformity, ABiasOfOneInAThousandIsSeen) {
    const std::set<int64_t> bounds = EngineBounds(ShippedGame());
    const double z = NormalUpperQuantile(0.01 / static_cast<double>(bounds.size()));
    rng::Xoshiro256 gen(3);
    for (int64_t n : {*bounds.begin(), int64_t{49}, *bounds.rbegin()}) {
        SCOPED_TRACE(n);
        const double chi = ChiSquare(n, DrawsFor(n), [&]() -> int64_t {
            if (rng::UniformIntn(gen, 1000) == 0) return 0;
            return rng::UniformIntn(gen, n);
        });
        EXPECT_GT(chi, ChiSquareCritical(static_cast<double>(n - 1), z));
    }
}

}  // namespace
}  // namespace qorm::engine
