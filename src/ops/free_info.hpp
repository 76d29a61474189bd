#pragma once
// Replaying the last free-spin feature: the images kept in the carried game state.
#include "ops/caller.hpp"
#include "slot.pb.h"

namespace qorm::ops {

// Empty reply on refusal (missing uid, foreign game type, unknown slot, wrong token) and before the
// player's first feature. Changes nothing in the slot.
// So is a store failure.
boost::asio::awaitable<slot::GetFreeInfoRet> GetFreeInfo(player::Store& store, Caller caller,
                                                         const slot::GetFreeInfoReq& in);

}  // namespace qorm::ops
