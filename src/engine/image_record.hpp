#pragma once
// Turns the engine's compact steps into the result records (gamedata::ImagesItem).
//
// Only callers that want images (the server, tests) record; the evaluation path of a simulator
// passes no image list and never builds a record. Reentrant.
#include "engine/board.hpp"
#include "engine/clusters.hpp"
#include "engine/game.hpp"
#include "engine/step.hpp"
#include "gamedata/result_records.hpp"

namespace qorm::engine {

// The board as a list of 7 columns of 7 codes.
gamedata::IntGrid BoardCards(const Game& game, const Board& board);
// The grid as a list of 7 columns of 7 values.
gamedata::IntGrid MulCards(const MulGrid& mul);

// One image: Cards from `board`, the amounts and awards of `f`, Mul from `mul`, FreeMul 1,
// IsFree false. With `clusters`, WinCombo lists them (Card, WinPos column by column, WinGold =
// pay / BaseBet, Mul) and WinCards their positions cluster after cluster; without, WinCards is
// an empty list and WinCombo absent.
gamedata::ImagePtr RecordImage(const Game& game, const Board& board, const ImageFields& f, const MulGrid& mul,
                               const ClusterList* clusters);

}  // namespace qorm::engine
