#include "engine/driver.hpp"

#include <cmath>

#include "base/number.hpp"
#include "engine/boards.hpp"
#include "engine/image_record.hpp"
#include "engine/scatter.hpp"
#include "engine/spin_image.hpp"
#include "fmt/format.h"

namespace qorm::engine {
namespace {

// ParseFloat64, without the rounding call for the commonest amount: 0 (either sign) rounds
// to itself.
double roundAmount(double v) { return v == 0 ? v : ParseFloat64(v); }

void toMoney(ImageFields& f, double bet) {
    f.WinGold = ParseFloat64(f.WinGold * bet);
    f.TotalWinGold = ParseFloat64(f.TotalWinGold * bet);
    f.TumbleWinGold = ParseFloat64(f.TumbleWinGold * bet);
    f.FreeGold = ParseFloat64(f.FreeGold * bet);
}

// The spin that starts a bought feature: a no-win board with scatters inserted, one image,
// always a trigger.
SpinImageResult boughtStart(const Game& game, rng::IRandom& random, rng::IRandom& randPro,
                            const ReelSetup& setup, StepImages* steps) {
    SpinImageResult r;
    Board board;
    getNoWinCards(game, random, randPro, board);
    insertScatter(game, random, board, setup, r.last);
    if (steps != nullptr) {
        StepImage& step = steps->emplace_back();
        step.board = board;
        step.f = r.last;
        ClearGrid(step.mul);
    }
    r.steps = 1;
    r.wonFreeSpins = true;
    return r;
}

}  // namespace

int64_t SpinReelConfig(const GameState& state, int32_t fgCount, const SpinRequest& req) {
    if (Bought(req.type)) return 2;
    return fgCount > 0 ? state.Idx : req.mode;
}

SpinOutcome PlaySpin(const Game& game, GameState& state, int32_t fgCount, int32_t status,
                     const SpinRequest& req, rng::IRandom& random, rng::IRandom& randPro, StepImages* steps) {
    const double bet = req.bet;
    if (!PlayableBet(bet)) throw SpinRefused(fmt::format("bet {} is not above 0 at nine decimals", bet));
    const auto& limits = game.MaxWinLimit();
    if (req.mode < 0 || static_cast<size_t>(req.mode) >= limits.size()) {
        throw SpinRefused(fmt::format("no maxWinLimit entry for mode {}", req.mode));
    }
    game.CheckBoard();

    SpinOutcome out;
    out.isFree = fgCount > 0;
    const int64_t maxLimit = limits[static_cast<size_t>(req.mode)];
    const auto [setup, nidx] = game.GetAxisConfig(SpinReelConfig(state, fgCount, req));
    const ReelSet& reels = out.isFree ? setup.free : setup.normal;
    // A free spin plays on the carried grid (or a clear one) and carries the result on; a base
    // spin starts from a clear grid and keeps nothing of it, so it is cleared only when used.
    MulGrid boardMul;
    if (out.isFree) {
        if (state.HasBoardMul) {
            CopyGrid(boardMul, state.BoardMul);
        } else {
            ClearGrid(boardMul);
        }
    }

    const size_t firstStep = steps != nullptr ? steps->size() : 0;
    // Only a free spin carries a total in: a base spin's win is its own, even when the state
    // holds a stale feature total (a trigger that won no spins, a damaged record).
    const SpinImageResult r = req.type == SpinType::kBuy
                                  ? boughtStart(game, random, randPro, setup, steps)
                                  : GetSpinImage(game, random, randPro, reels, out.isFree, maxLimit, boardMul,
                                                 out.isFree ? state.Tw / bet : 0, steps, !out.isFree);
    const ImageFields& last = r.last;
    out.isTriggerFree = r.wonFreeSpins;
    out.steps = r.steps;

    // From here on nothing throws. The new state is worked out in locals and committed at the end.
    const double lastTotal = roundAmount(last.TotalWinGold * bet);
    const double lastTumble = roundAmount(last.TumbleWinGold * bet);
    double tw = state.Tw;
    double sstw = lastTotal;
    int64_t scatterNum = state.ScatterNum;
    int64_t newIdx = nidx;
    enum class Mul { Keep, Carry, Clear } mulChange = Mul::Keep;
    out.isMaxWin = last.MaxWin;
    int64_t fg = fgCount;
    if (out.isTriggerFree) {
        ++scatterNum;
        fg = out.isMaxWin ? 0 : last.FreeSpins;
    }
    if (out.isFree) {
        fg -= 1;
        // An extension won on the last board adds to the count (a trigger has set it already).
        if (!out.isTriggerFree) fg += last.GainedFreeSpins;
        if (out.isMaxWin) fg = 0;
        tw = lastTotal;
        sstw = lastTumble;
        mulChange = Mul::Carry;
        out.spinImage.append = out.isTriggerFree;
        if (fg == 0) {
            out.featureEnded = true;
            tw = 0;
            newIdx = 0;
            out.spinImage.dropFirst = true;
            if (scatterNum > 0) {
                out.setStatus = true;
                status = 1;
            }
        }
    } else if (out.isTriggerFree) {
        // Every feature starts with clear multipliers.
        mulChange = Mul::Clear;
        tw = lastTotal;
        sstw = lastTumble;
        out.spinImage.replace = true;
        status = 1;
    }
    out.fgCount = static_cast<int32_t>(fg);
    out.status = status;
    out.mul = roundAmount(sstw / bet);
    out.win = roundAmount(sstw);

    if (steps != nullptr) {
        for (size_t i = firstStep; i < steps->size(); ++i) {
            ImageFields& f = (*steps)[i].f;
            toMoney(f, bet);
            if (out.isFree) f.FreeSpins = out.fgCount;
        }
    }
    state.Tw = tw;
    state.Sstw = sstw;
    state.ScatterNum = scatterNum;
    state.Idx = newIdx;
    if (mulChange == Mul::Carry) {
        CopyGrid(state.BoardMul, boardMul);
        state.HasBoardMul = true;
    } else if (mulChange == Mul::Clear) {
        ClearGrid(state.BoardMul);
        state.HasBoardMul = true;
    }
    return out;
}

SpinOutcome PlaySpin(const Game& game, GameState& state, int32_t fgCount, int32_t status,
                     const SpinRequest& req, rng::IRandom& random, rng::IRandom& randPro,
                     gamedata::ImageList* images) {
    if (images == nullptr) {
        return PlaySpin(game, state, fgCount, status, req, random, randPro,
                        static_cast<StepImages*>(nullptr));
    }
    StepImages steps;
    const SpinOutcome out = PlaySpin(game, state, fgCount, status, req, random, randPro, &steps);
    for (const StepImage& s : steps) images->push_back(RecordImage(game, s));
    return out;
}

GameState GameStateFrom(const gamedata::CustomData& data) {
    GameState s;
    s.Tw = data.Tw;
    s.Sstw = data.Sstw;
    s.ScatterNum = data.ScatterNum;
    s.Idx = data.Idx;
    s.HasBoardMul = data.BoardMul.IsPresent();
    for (size_t x = 0; x < data.BoardMul.size() && x < static_cast<size_t>(kCols); ++x) {
        const auto& col = data.BoardMul[x];
        for (size_t y = 0; y < col.size() && y < static_cast<size_t>(kRows); ++y) {
            s.BoardMul[static_cast<size_t>(Pos(static_cast<int>(x), static_cast<int>(y)))] = col[y];
        }
    }
    return s;
}

void StoreGameState(const GameState& state, gamedata::CustomData& data) {
    data.Tw = state.Tw;
    data.Sstw = state.Sstw;
    data.ScatterNum = state.ScatterNum;
    data.Idx = state.Idx;
    if (state.HasBoardMul) {
        data.BoardMul = MulCards(state.BoardMul);
    } else {
        data.BoardMul.SetNull();
    }
}

}  // namespace qorm::engine
