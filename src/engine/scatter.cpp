/*
 * Counts scatters, turns the count into free spins and pay, and plants scatters for a bought
 * feature. Evaluation works from a bit mask of scatter positions, taken from the board or handed
 * in by a caller that already has it. insertScatter ends with that same evaluation, so a bought
 * board is awarded by the rules of an ordinary trigger.
 */
#include "engine/scatter.hpp"

#include <algorithm>
#include <bit>

#include "engine/boards.hpp"

namespace qorm::engine {
namespace {

uint64_t scatterMask(const Game& game, const Board& board) {
    uint64_t m = 0;
    for (int x = 0; x < kCols; ++x) {
        for (int y = 0; y < kRows; ++y) {
            if (game.IsScatter(board.At(x, y))) m |= Bit(Pos(x, y));
        }
    }
    return m;
}

bool columnHasScatter(const Game& game, const Board& board, int x) {
    for (int y = 0; y < kRows; ++y) {
        if (game.IsScatter(board.At(x, y))) return true;
    }
    return false;
}

void requireScatter(const Game& game) {
    if (!game.HasScatter()) throw ConfigError("the game data lists no scatter symbol");
}

}  // namespace

int countScatter(const Game& game, const Board& board) {
    return std::min(Popcount(scatterMask(game, board)), kMaxScatterCount);
}

void getScatterGold(const Game& game, const Board& board, bool inFreeSpins, ImageFields& f) {
    getScatterGold(game, scatterMask(game, board), inFreeSpins, f);
}

void getScatterGold(const Game& game, uint64_t scatters, bool inFreeSpins, ImageFields& f) {
    requireScatter(game);
    // The cap also bounds the index into the spins tables and the pay lookup: nine scatters read
    // entry 6.
    const int n = std::min(Popcount(scatters), kMaxScatterCount);
    if (!inFreeSpins) {
        const Awards& first = game.First();
        if (n >= first.min) {
            f.GainedFreeSpins = first.spins[static_cast<size_t>(n)];
            // Added to what the image already holds, whereas GainedFreeSpins is overwritten: 4
            // held and 5 gained give 9. Below the minimum, f stays untouched.
            f.FreeSpins += f.GainedFreeSpins;
            f.WonFreeSpins = true;
            f.FreeGold = static_cast<double>(game.Pay(game.ScatterSymbol(), n));
        }
        return;
    }
    const Awards& extend = game.Extend();
    if (n >= extend.min) {
        f.GainedFreeSpins = extend.spins[static_cast<size_t>(n)];
        f.FreeSpins += f.GainedFreeSpins;
    }
}

void insertScatter(const Game& game, rng::IRandom& random, Board& board, const ReelSetup& setup,
                   ImageFields& f) {
    // Checked before the first draw, so a game without scatters fails with the random stream
    // unused.
    requireScatter(game);
    const uint8_t scatter = game.ScatterSymbol();
    const int64_t min = game.First().min;
    // Draws the coin first and the row only on success, so a miss uses one value and a hit two.
    // Changing that order changes the board a given stream produces. Exactly 0.5 is a miss.
    auto place = [&](int x) {
        if (random.Float64(kBuyStream) <= 0.5) return false;
        const int64_t row = random.Intn(kRows, kBuyStream);
        board.Set(x, static_cast<int>(row), scatter);
        return true;
    };

    // With a minimum of 3 and picked index 1, k starts at 4. A pass may take it below zero, since
    // k is tested only between passes.
    int64_t k = getRandArrayKey(random, kBuyStream, setup.buyWeight, setup.buyWeightTotal) + min;
    while (k > 0) {
        for (int x = 0; x < kCols; ++x) {
            // A column counts once however many scatters it holds.
            if (columnHasScatter(game, board, x) || place(x)) --k;
        }
    }

    // A bought feature must start: top the board up to the trigger minimum.
    int64_t held = Popcount(scatterMask(game, board));
    // The passes above count columns, and count a filled one again each time, so k can run out
    // with too few scatters on the board. This loop counts positions instead.
    while (held < min) {
        bool open = false;
        for (int x = 0; x < kCols && held < min; ++x) {
            if (columnHasScatter(game, board, x)) continue;
            open = true;
            if (place(x)) ++held;
        }
        // With no free column left nothing more can be placed, and without this exit the loop
        // would never end.
        if (!open) break;
    }

    getScatterGold(game, board, false, f);
}

}  // namespace qorm::engine
