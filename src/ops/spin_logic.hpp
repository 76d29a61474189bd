#pragma once
// The adapter between a player slot and the spin engine.
//
// SpinLogicRealAxis reads what the engine carries from spin to spin out of the slot (the game
// state as JSON in "Data", the free spins left, the status), plays one spin with the pure
// engine, and writes the new state back: "Data", "FgCount", "Status", and "Select" when a
// feature ends. It writes no other cell; the spin operation settles the money.
//
// Thread-safety: the caller holds the slot's lock. Draws go through the given IRandom sources
// (the server's streams lock themselves).
#include <cstdint>
#include <string>

#include "base/clock.hpp"
#include "base/observer.hpp"
#include "engine/driver.hpp"
#include "engine/game.hpp"
#include "player/slot.hpp"
#include "rng/random.hpp"
#include "wallet/wallet.hpp"

namespace qorm::ops {

// Randomness and time of one spin. `random` replaces the named streams of the slot's operator
// (tests); otherwise they are drawn through `streams` and `fallback`. Null members take the
// process-wide sources (rng::DefaultRegistry, rng::Fallback, RandProSource) and the system clock
// (order ids).
struct SpinEnv {
    rng::IRandom* random = nullptr;
    rng::IRandom* randPro = nullptr;
    const Clock* clock = nullptr;
    rng::RandomRegistry* streams = nullptr;
    rng::FallbackRandom* fallback = nullptr;
    Observer* observer = nullptr;              // told of every settled spin; none when null
    const wallet::Wallets* wallets = nullptr;  // the operators' wallets; none: every player plays on credit
};

// The process-wide randPro as an IRandom (names are ignored). Thread-safe.
rng::IRandom& RandProSource();

// What the reply of a spin needs. Money amounts, nine decimals.
struct SpinLogicResult {
    std::string spinList;         // the spin's images: {"si":[...]}
    int32_t fgCount = 0;          // free spins left after the spin
    double win = 0;               // credited
    double mul = 0;               // win as a multiple of the bet
    bool featureStarted = false;  // a base or bought spin triggered a free-spin series
    bool maxWin = false;          // the win reached the mode's maximum
};

// Plays one spin of `req` for the slot. Throws engine::SpinRefused (a bet or mode the engine
// refuses) or engine::ConfigError (a configuration fault met mid-spin) with the slot unchanged.
SpinLogicResult SpinLogicRealAxis(const engine::Game& game, player::SlotCells& slot,
                                  const engine::SpinRequest& req, const SpinEnv& env = {});

}  // namespace qorm::ops
