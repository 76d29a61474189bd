#pragma once
// Win evaluation and position multipliers.
//
// A cluster pays its pay-table value (by symbol and size: the largest listed size not above it)
// times its multiplier: the sum of the position multipliers of 2 or more under it, or 1 when
// there is none. A step's win is the sum over its clusters, divided once by the pay table's base
// bet. After a paying step every winning position is raised: 0 (or less) gains one, a value
// below MaxMultiplier doubles, a value at or above it stays. Integer sums wrap like 64-bit
// machine integers.
//
// All functions are pure and reentrant.
#include <cstdint>

#include "engine/board.hpp"
#include "engine/clusters.hpp"
#include "engine/game.hpp"

namespace qorm::engine {

struct StepWin {
    ClusterList clusters;  // with pay and mul filled
    uint64_t winMask = 0;  // every position of every cluster
    int64_t total = 0;     // sum of mul x pay
    double winGold = 0;    // total / BaseBet
};

// Pay-table value for `code` and `count`.
inline int64_t getOdds(const Game& game, int64_t code, int64_t count) { return game.GetOdds(code, count); }

// Evaluates `board` under the multipliers in force before it. Throws ConfigError when something
// pays and the base bet is not above 0.
// `masks`, when given, are the board's SymbolMasks (not needed for a game of at most 16 symbols).
StepWin getWinCards(const Game& game, const Board& board, const MulGrid& mul,
                    const uint64_t* masks = nullptr);

// The grid after a step that won on `winMask`, into `out` (which may be `in`).
void getMultiplier(const Game& game, const MulGrid& in, uint64_t winMask, MulGrid& out);

}  // namespace qorm::engine
