#pragma once
// Small hand-made game data for the engine's tests.
//
// Boards are written as 7 text rows, top row first, one character per column: '1'..'9' are
// codes 1..9, 'S' the scatter code 10, '0' code 0, '.' code 1 (filler), 'a'..'z' codes 11..36.
// A reel set built from a list of boards has strip j = column j of every board in turn, all stop
// weights 1, so the fresh draw of value 7 * t in every column shows board t.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/board.hpp"
#include "engine/game.hpp"
#include "engine/testing/scripted_random.hpp"
#include "gamedata/game_config.hpp"

namespace qorm::engine::testing {

inline constexpr int64_t kScatter = 10;

// Columns of codes, [x][y].
using Cols = std::vector<std::vector<int64_t>>;
using Rows = std::vector<std::string>;

int64_t CodeOf(char c);
// 7 rows of 7 characters to columns of codes.
Cols ParseRows(const Rows& rows);
// The compact board of those codes.
Board BoardOf(const Game& game, const Rows& rows);
Board BoardOf(const Game& game, const Cols& cols);
// Codes of a compact board.
Cols CodesOf(const Game& game, const Board& board);
// The mask of the positions whose character in `rows` is `c`.
uint64_t MaskOf(const Rows& rows, char c);

// A board without a single pair of touching equal codes (codes 1..7), and no scatter. Inline, so
// that it is initialised before the tests' own boards built from it.
inline const Rows kNoWin = {"1234567", "3456712", "5671234", "7123456", "2345671", "4567123", "6712345"};
// `pattern` drawn over `base`: '-' keeps the base's character.
Rows Over(const Rows& pattern, const Rows& base = kNoWin);
// One paying cluster: code 8 on eight positions (columns 5 and 6, rows 2..5) over kNoWin.
inline const Rows kEight =
    Over({"-------", "-------", "-----88", "-----88", "-----88", "-----88", "-------"});
// Three scatters over kNoWin, in columns 0, 3 and 6.
inline const Rows kTrigger =
    Over({"S------", "-------", "---S---", "-------", "------S", "-------", "-------"});

// A reel set whose fresh draw of 7 * t shows boards[t] (unit weights), with hit rate `hit`.
gamedata::ReelInfo ReelsOf(const std::vector<Rows>& boards, double hit);

// The default test game: 7 x 7; NormalCards 1..9; ScatterCards {10}; First {"min":3,"3":10,
// "4":12,"5":15,"6":20}; Extend {"min":3,"3":5,"4":6,"5":7,"6":8}; MaxMultiplier 128;
// MaxWinLimit {5000, 5000, 60}; BaseBet 20; codes 1..9 pay {6: 20, 8: 40, 10: 100, 12: 200}
// times the code; the scatter pays {3: 50, 4: 100, 5: 200, 6: 400}. Two reel configurations, each
// with `normal` and `free` as given and BuyFreeSpinScatterWeight {5, 3, 2}.
gamedata::GameData MakeGameData(const gamedata::ReelInfo& normal, const gamedata::ReelInfo& free);
// Fills the derived fields (AllWeight, totals, dense pays) after a test changed the data.
void Finish(gamedata::GameData& data);
// `data` with 20 more pay-table codes (100..119) that no strip holds: a game of more than 16
// symbol indices, which the engine plays on its general path (no bit-sliced boards, no window
// tallies). Boards and results must not change.
gamedata::GameData WithManyCodes(gamedata::GameData data);

// Plans the seven column draws of a fresh board of value 7 * t (board t of ReelsOf).
void PlanBoard(ScriptedRandom& rnd, int t);

}  // namespace qorm::engine::testing
