#pragma once
// Board generation: fresh boards, tumble refills, the no-win board, the weighted pick and the
// symbol classes.
//
// Randomness comes only from the `IRandom` arguments: `random` for the named streams and
// `randPro` for the no-win repair (drawn with the name kRandProName, which a real randPro
// ignores). Nothing here keeps state between calls; all functions are reentrant.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "engine/board.hpp"
#include "engine/game.hpp"
#include "rng/random.hpp"

namespace qorm::engine {

// Stream names.
inline constexpr std::array<std::string_view, kCols> kColumnStreams = {
    "RealAxisCol1", "RealAxisCol2", "RealAxisCol3", "RealAxisCol4",
    "RealAxisCol5", "RealAxisCol6", "RealAxisCol7"};
inline constexpr std::string_view kHitStream = "ReelAxisWin";
inline constexpr std::string_view kBuyStream = "BuyFreeSpinScatterCount";
// The name randPro draws are made under (for scripted sources; the engine generator has no
// streams).
inline constexpr std::string_view kRandProName = "randPro";

// The weight value each column's window was drawn from, carried through the steps of one spin.
// `set` is false until a fresh board has been drawn.
struct ReelPos {
    std::array<int64_t, kCols> v{};
    bool set = false;
};

// Symbol classes. The game has no wild symbol.
constexpr bool isWild(int64_t /*code*/) { return false; }
inline bool isScatter(const Game& game, uint8_t sym) { return game.IsScatter(sym); }
inline bool isSpecial(const Game& game, uint8_t sym) { return isScatter(game, sym); }

// A board from `reels`, into `out`.
// - reelPos not set: a fresh board. Column j draws v = Intn(allWeight[j], "RealAxisCol<j+1>")
//   in column order and shows the window for v; reelPos becomes the seven values.
// - reelPos set: the refill of `prev` whose winning positions are `prevWin`: in each column the
//   a removed positions go, the survivors move down in order, and the first a symbols of the
//   window for v = (p + L - a) mod L (p the column's entry, L its strip length) enter at the
//   top; the entry becomes v. Columns without removed positions are copied and keep their
//   entry. No draw is made.
// `out` may be `prev`. Throws ConfigError when the reel set has no 7 strips, a weight total is
// below 1 (fresh) or a strip is empty (refill).
void GetCard(const Game& game, rng::IRandom& random, const ReelSet& reels, const Board& prev,
             uint64_t prevWin, ReelPos& reelPos, Board& out);

// The no-win board: a fresh board from the normal set of reel configuration 0 (reelPos
// discarded), in which every code with more than 8 positions is thinned to 7. Codes are thinned
// in ascending order of code, each by its count at its turn; the replacement is the first
// NormalCards code whose count plus the excess is at most 7, else the last NormalCards code
// (code 0 when the list is empty); each replaced position is entry r = randPro.Intn(m) of the
// code's remaining positions (column by column, then those it received), removed by moving
// the last entry into its place.
// `masks`, when given (game.NumSymbols() entries), receives the SymbolMasks of the result.
void getNoWinCards(const Game& game, rng::IRandom& random, rng::IRandom& randPro, Board& out,
                   uint64_t* masks = nullptr);

// The weighted pick: r = random.Intn(total, randomKey) + 1, then the first index whose running
// weight sum reaches r. Throws ConfigError when total is below 1 or the weights add up to less
// than r.
int64_t getRandArrayKey(rng::IRandom& random, std::string_view randomKey, std::span<const int64_t> weights,
                        int64_t total);

}  // namespace qorm::engine
