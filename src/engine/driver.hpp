#pragma once
// The spin driver: one spin for one player.
//
// PlaySpin plays the whole spin on plain values: the game, the carried state without its images,
// the free spins left, the status, the request and the random sources; it returns the outcome
// and, when asked, the images. No JSON, no slot, no clock: the server's adapter
// (ops/spin_logic.hpp) and the simulator both call it.
//
// Kinds of spin (by the request's type and the free spins left before it):
//   SpinType::kBuy     the spin that starts a bought feature: a no-win board with scatters
//                      inserted, always a trigger, no maximum-win cut;
//   free spins left    a free spin: the free reel set of the configuration kept since the
//                      trigger, the carried multipliers, the feature total as the total so far;
//   otherwise          a base spin on the normal set of the configuration `mode` (a bought series: 2),
//                      from a total of 0 whatever feature total the state still holds.
// Free-spin count: a trigger sets it to the spins won (0 at the maximum win); a free spin sets it
// to the count before, minus one, plus any extension it won (0 at the maximum win); reaching 0
// ends the feature.
//
// Faults: a bet not above 0 at nine decimals (PlayableBet) and a mode without a
// maxWinLimit entry throw SpinRefused, a configuration fault met during the spin throws
// ConfigError; either way nothing has been changed (state, slot, count).
//
// Thread-safety: PlaySpin touches only its arguments. Draws go through the given IRandom sources
// (the server's streams lock themselves).
#include <cstdint>

#include "base/spin_type.hpp"
#include "engine/board.hpp"
#include "engine/game.hpp"
#include "engine/image_record.hpp"
#include "gamedata/game_config.hpp"
#include "gamedata/result_records.hpp"
#include "rng/random.hpp"

namespace qorm::engine {

// The carried game state (CustomData) without its stored images. Money amounts.
struct GameState {
    double Tw = 0;           // running total of the current feature
    double Sstw = 0;         // win of the latest spin
    int64_t ScatterNum = 0;  // triggers so far
    bool HasBoardMul = false;
    MulGrid BoardMul{};  // carried multipliers (meaningful when HasBoardMul)
    int64_t Idx = 0;     // reel configuration in use
};

struct SpinRequest {
    double bet = 0;
    int32_t mode = 0;
    SpinType type = SpinType::kNormal;
};

// How the stored trigger images (CustomData.SpinImage) change after a spin, applied in order:
// replace or append this spin's images, then drop the first stored image.
struct SpinImageChange {
    bool replace = false;    // a base or bought spin triggered: the list becomes this spin's images
    bool append = false;     // a free spin reported a trigger: this spin's images are appended
    bool dropFirst = false;  // the feature ended: the first stored image goes
};

struct SpinOutcome {
    int32_t fgCount = 0;  // free spins left after this spin
    int32_t status = 0;
    double win = 0;  // money, nine decimals
    double mul = 0;  // win as a multiple of the bet, nine decimals
    bool isFree = false;
    bool isTriggerFree = false;
    bool isMaxWin = false;
    bool featureEnded = false;  // the slot's "Select" becomes -1
    bool setStatus = false;     // the slot's "Status" becomes 1
    SpinImageChange spinImage;
    int steps = 0;  // images of this spin
};

// The reel configuration a spin plays (before GetAxisConfig's fallback for a missing entry):
// configuration 2 for a bought series (kBuy, kBoughtFree), the one kept in the state for a free spin, the
// mode's for a base spin.
int64_t SpinReelConfig(const GameState& state, int32_t fgCount, const SpinRequest& req);

// Plays one spin. `state` is updated only on success. With `steps`, the spin's steps are
// recorded in it (amounts in money, FreeSpins as shown to the client: the images of the reply,
// see RecordImage and AppendStepJSON).
SpinOutcome PlaySpin(const Game& game, GameState& state, int32_t fgCount, int32_t status,
                     const SpinRequest& req, rng::IRandom& random, rng::IRandom& randPro, StepImages* steps);
// No recording: the evaluation path.
inline constexpr StepImages* kNoImages = nullptr;
// The same, with the spin's images appended to `images` as records.
SpinOutcome PlaySpin(const Game& game, GameState& state, int32_t fgCount, int32_t status,
                     const SpinRequest& req, rng::IRandom& random, rng::IRandom& randPro,
                     gamedata::ImageList* images);

// The compact state of a CustomData, and back (a grid of another shape is read as far as it
// goes within 7 x 7, the rest 0).
GameState GameStateFrom(const gamedata::CustomData& data);
void StoreGameState(const GameState& state, gamedata::CustomData& data);

}  // namespace qorm::engine
