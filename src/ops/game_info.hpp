#pragma once
// Game information: balance, bet, carried game state and the game's money settings.
#include "ops/caller.hpp"
#include "slot.pb.h"

namespace qorm::ops {

// Refusals (missing uid, foreign game type, unknown slot, wrong token) give the empty reply, and
// so does a store failure.
boost::asio::awaitable<slot::GetInfoRet> GetInfo(player::Store& store, Caller caller,
                                                 const slot::GetInfoReq& in);

}  // namespace qorm::ops
