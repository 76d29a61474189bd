#pragma once
// The image sequence of one spin: draw, pay, raise the multipliers, tumble, until a board pays
// nothing; scatters on that last board; the maximum-win cut.
//
// Each step first draws u = Float64("ReelAxisWin"). Below the reel set's Hit the board comes
// from the reels (a fresh board while no reel positions are recorded, a refill of the previous
// board afterwards); otherwise it is a no-win board (reel configuration 0's normal set, thinned;
// the reel positions are kept). A step whose cluster win is above 0 raises the multipliers and
// tumbles; the first step that does not is evaluated for scatters and ends the sequence.
//
// Running totals: TumbleWinGold sums the step wins, TotalWinGold starts at the total carried in
// and adds each step's win and scatter pay. The first step whose total reaches the maximum win
// (compared as reals) is cut: its WinGold and TumbleWinGold lose the excess, TotalWinGold is the
// maximum, its free-spin awards are cancelled and MaxWin is set. Every later step of the spin
// (the sequence goes on while steps pay) shows WinGold 0, FreeGold 0, the capped step's
// TumbleWinGold, TotalWinGold at the maximum, no awards and MaxWin, so nothing beyond the cap
// is credited.
//
// Amounts are multiples of the bet. Reentrant; randomness only from the IRandom arguments.
#include <cstdint>

#include "engine/board.hpp"
#include "engine/game.hpp"
#include "engine/image_record.hpp"
#include "engine/step.hpp"
#include "gamedata/result_records.hpp"
#include "rng/random.hpp"

namespace qorm::engine {

struct SpinImageResult {
    ImageFields last;  // the last image's amounts and awards
    int steps = 0;     // number of images
    bool wonFreeSpins = false;
};

// Plays the sequence. `boardMul` is the grid at the start and receives the grid after the last
// step. With `startClear` the grid starts all zero whatever `boardMul` holds, and `boardMul` is
// only written (cleared, then raised) once a step pays: a sequence that pays nothing leaves it as
// it was. (A base spin, whose grid is never kept, so saves clearing it on most spins.)
// When `steps` is given, every step is recorded in it (its image: RecordImage). Throws ConfigError
// for a configuration fault met on the way; `steps` may then hold earlier steps and `boardMul` a
// grid part-way through, which callers discard.
SpinImageResult GetSpinImage(const Game& game, rng::IRandom& random, rng::IRandom& randPro,
                             const ReelSet& reels, bool inFreeSpins, int64_t maxWin, MulGrid& boardMul,
                             double totalSoFar, StepImages* steps, bool startClear = false);
// The same, with one image record per step appended to `images`.
SpinImageResult GetSpinImage(const Game& game, rng::IRandom& random, rng::IRandom& randPro,
                             const ReelSet& reels, bool inFreeSpins, int64_t maxWin, MulGrid& boardMul,
                             double totalSoFar, gamedata::ImageList* images, bool startClear = false);

}  // namespace qorm::engine
