#pragma once
// The spin operation: cost, wallet check, kind of spin, the engine, settlement and statistics.
#include "ops/caller.hpp"
#include "ops/spin_logic.hpp"
#include "slot.pb.h"

namespace qorm::ops {

// Plays one spin for the caller. Refusals answer only `err`: "server.bhf" (no uid, a bet that is
// not a positive number, a mode the game has no maximum win for), "server.dlgq" (unknown slot or
// wrong token), "server.bz" (no wallet covers the cost), "server.busy" (the store failed, or the
// slot kept changing under the spin: see Transact); a refused spin changes nothing.
//
// The whole operation holds the player's lock, so spins and purchases of one player are
// serialised within a process; different players never wait on each other. `env` injects the engine's
// randomness (tests); by default the spin draws from the named streams.
boost::asio::awaitable<slot::SpinRet> Spin(player::Store& store, const engine::Game& game, Caller caller,
                                           const slot::SpinReq& in, const SpinEnv& env = {});

}  // namespace qorm::ops
