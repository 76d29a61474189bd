/*
 * Scores the clusters of a board, then raises the multipliers under them. getWinCards collects the
 * winning positions in winMask, which getMultiplier takes next; scoring must come first, because
 * raising the grid in place would change the win.
 */
#include "engine/wins.hpp"

#include <cmath>

#include "fmt/format.h"

namespace qorm::engine {
namespace {

// Wrapping 64-bit arithmetic (no undefined behaviour on overflow).
int64_t wrapAdd(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrapMul(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

}  // namespace

StepWin getWinCards(const Game& game, const Board& board, const MulGrid& mul, const uint64_t* masks) {
    StepWin w;
    w.clusters = searchAdjacentCardGroups(game, board, masks);
    bool pays = false;
    for (Cluster& c : w.clusters) {
        int64_t sum = 0;
        ForEachPos(c.mask, [&](int p) {
            const int64_t v = mul[static_cast<size_t>(p)];
            // Ones are left out of the sum: values 1, 2 and 4 give 6, not 7.
            if (v >= 2) sum = wrapAdd(sum, v);
        });
        c.mul = sum == 0 ? 1 : sum;
        c.pay = game.Pay(c.sym, c.size);
        pays |= c.pay != 0;
        w.total = wrapAdd(w.total, wrapMul(c.mul, c.pay));
        w.winMask |= c.mask;
    }
    // The negated test also catches a NaN base bet. It runs before the division below, which is
    // skipped when the total is 0.
    if (pays && !(game.BaseBet() > 0)) {
        throw ConfigError(fmt::format("a cluster pays but the base bet is {}", game.BaseBet()));
    }
    if (w.total != 0) w.winGold = static_cast<double>(w.total) / game.BaseBet();
    return w;
}

void getMultiplier(const Game& game, const MulGrid& in, uint64_t winMask, MulGrid& out) {
    if (&out != &in) out = in;
    const int64_t cap = game.MaxMultiplier();
    ForEachPos(winMask, [&](int p) {
        const int64_t old = in[static_cast<size_t>(p)];
        // The cap is compared before doubling, so a value can end above it: with a cap of 100, 64
        // becomes 128 and then stays. Each step reads only the position it writes, so both grids
        // may be the same object.
        if (old <= 0) {
            out[static_cast<size_t>(p)] = old + 1;
        } else if (old < cap) {
            out[static_cast<size_t>(p)] = wrapMul(old, 2);
        }
    });
}

}  // namespace qorm::engine
