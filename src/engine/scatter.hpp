#pragma once
// Scatters and free-spin awards.
//
// Scatters are counted anywhere on the board (at most 6 count). Outside free spins a count of at
// least First["min"] triggers: it awards First["<count>"] free spins and the scatter symbol's
// pay-table value for that count (not divided by the base bet). During free spins a count of at
// least Extend["min"] awards Extend["<count>"] further spins, with no pay and no trigger.
//
// All functions are reentrant; randomness comes only from the IRandom argument.
#include <cstdint>

#include "engine/board.hpp"
#include "engine/game.hpp"
#include "engine/step.hpp"
#include "rng/random.hpp"

namespace qorm::engine {

// Scatter positions on the board, at most 6.
int countScatter(const Game& game, const Board& board);

// Writes the awards of `board` onto `f` (FreeGold, FreeSpins, GainedFreeSpins, WonFreeSpins).
// Throws ConfigError when the game has no scatter symbol.
void getScatterGold(const Game& game, const Board& board, bool inFreeSpins, ImageFields& f);
// The same from the board's scatter positions (as the cluster search reports them).
void getScatterGold(const Game& game, uint64_t scatters, bool inFreeSpins, ImageFields& f);

// Places scatters for a bought feature into `board`, then evaluates it as outside free spins.
// k = the weighted pick over the configuration's BuyFreeSpinScatterWeight (stream
// "BuyFreeSpinScatterCount") plus First["min"]. While k > 0, one pass over the columns: a column
// already holding a scatter lowers k by one; any other draws u = Float64, and when u > 0.5 a
// row = Intn(7) that receives the scatter symbol, lowering k by one. Passes always run to the
// last column. Then, while the board holds fewer scatters than First["min"], further passes
// over the columns without a scatter place scatters the same way, stopping as soon as it holds
// that many (or when every column holds one). All draws use "BuyFreeSpinScatterCount".
// Throws ConfigError for no scatter symbol or an unusable weight list.
void insertScatter(const Game& game, rng::IRandom& random, Board& board, const ReelSetup& setup,
                   ImageFields& f);

}  // namespace qorm::engine
