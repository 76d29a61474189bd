/*
 * Plays one spin as a loop of steps: get a board, evaluate its clusters, then either raise the
 * multiplier grid and tumble or evaluate scatters and stop. The running totals, the last winning
 * mask and the reel positions carry over between steps, and the maximum-win cut is applied to a
 * step's fields after its amounts are summed. The second overload runs the same loop and converts
 * the recorded steps into image records.
 */
#include "engine/spin_image.hpp"

#include "engine/boards.hpp"
#include "engine/image_record.hpp"
#include "engine/scatter.hpp"
#include "engine/wins.hpp"

namespace qorm::engine {

SpinImageResult GetSpinImage(const Game& game, rng::IRandom& random, rng::IRandom& randPro,
                             const ReelSet& reels, bool inFreeSpins, int64_t maxWin, MulGrid& boardMul,
                             double totalSoFar, StepImages* steps, bool startClear) {
    static constexpr MulGrid kClearGrid{};
    bool clear = startClear;  // the grid is all zero and boardMul not written yet
    SpinImageResult result;
    Board board;
    ReelPos reelPos;
    uint64_t lastWin = 0;
    double tumbleWinGold = 0;
    double totalWinGold = totalSoFar;
    const auto cap = static_cast<double>(maxWin);
    bool capped = false;
    double cappedTumble = 0;
    uint64_t masks[kMaxSymbols];

    for (;;) {
        // The step's fields are worked out in place: the last step's are the result.
        ImageFields& f = result.last;
        f = ImageFields{};
        const uint64_t* known = nullptr;
        if (random.Float64(kHitStream) < reels.hit) {
            // The board is both the previous board and the destination; lastWin marks the
            // positions that won in the step before and is 0 on the first step.
            GetCard(game, random, reels, board, lastWin, reelPos, board);
        } else {
            // The search of a game of at most 16 symbols works from the board alone.
            const bool keepMasks = !game.Sliced();
            getNoWinCards(game, random, randPro, board, keepMasks ? masks : nullptr);
            // Stays null unless getNoWinCards has filled the masks for this very board; masks from
            // an earlier step would describe another board.
            if (keepMasks) known = masks;
        }
        // Evaluated with the grid as it stood before this step; the raise below counts from the
        // next step on.
        const StepWin win = getWinCards(game, board, clear ? kClearGrid : boardMul, known);
        f.WinGold = win.winGold;
        const bool tumbles = f.WinGold > 0;
        if (tumbles) {
            // The grid must be zeroed before the first raise, or values left in boardMul by the
            // caller would leak into this spin.
            if (clear) {
                ClearGrid(boardMul);
                clear = false;
            }
            getMultiplier(game, boardMul, win.winMask, boardMul);
        } else {
            getScatterGold(game, win.clusters.scatters, inFreeSpins, f);
        }
        // The local totals keep growing uncut after the cap, which is why the capped tumble amount
        // is held separately.
        tumbleWinGold += f.WinGold;
        f.TumbleWinGold = tumbleWinGold;
        totalWinGold += f.WinGold + f.FreeGold;
        f.TotalWinGold = totalWinGold;

        if (capped) {
            f.WinGold = 0;
            f.FreeGold = 0;
            f.TumbleWinGold = cappedTumble;
        } else if (totalWinGold >= cap) {
            // With a cap of 100, 90 so far and a step win of 30, the total is 120 and the excess
            // 20, so the step shows a win of 10.
            const double exceed = totalWinGold - cap;
            f.WinGold -= exceed;
            f.TumbleWinGold = tumbleWinGold - exceed;
            capped = true;
            cappedTumble = f.TumbleWinGold;
        }
        if (capped) {
            f.TotalWinGold = cap;
            f.FreeSpins = 0;
            f.GainedFreeSpins = 0;
            f.WonFreeSpins = false;
            f.MaxWin = true;
        }

        // Recorded after the cut, so the images show the capped amounts. The new element's grids
        // start uninitialised, so each field is assigned here.
        if (steps != nullptr) {
            StepImage& step = steps->emplace_back();
            step.board = board;
            step.f = f;
            CopyGrid(step.mul, clear ? kClearGrid : boardMul);
            step.clusters = win.clusters;
            step.hasClusters = true;
        }
        ++result.steps;
        // Uses the result taken before the cut: a capped step shows a win of 0 but still tumbles
        // if its board paid.
        if (!tumbles) break;
        lastWin = win.winMask;
    }
    result.wonFreeSpins = result.last.WonFreeSpins;
    return result;
}

SpinImageResult GetSpinImage(const Game& game, rng::IRandom& random, rng::IRandom& randPro,
                             const ReelSet& reels, bool inFreeSpins, int64_t maxWin, MulGrid& boardMul,
                             double totalSoFar, gamedata::ImageList* images, bool startClear) {
    if (images == nullptr) {
        return GetSpinImage(game, random, randPro, reels, inFreeSpins, maxWin, boardMul, totalSoFar,
                            static_cast<StepImages*>(nullptr), startClear);
    }
    StepImages steps;
    const auto record = [&] {
        for (const StepImage& s : steps) images->push_back(RecordImage(game, s));
    };
    try {
        const SpinImageResult r = GetSpinImage(game, random, randPro, reels, inFreeSpins, maxWin, boardMul,
                                               totalSoFar, &steps, startClear);
        record();
        return r;
    } catch (...) {
        // A step is stored only once it is fully evaluated, so the one that threw is not among
        // them.
        record();  // the steps made before the fault
        throw;
    }
}

}  // namespace qorm::engine
