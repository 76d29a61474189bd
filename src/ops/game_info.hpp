#pragma once
// Game information: balance, bet, carried game state and the game's money settings.
#include "shell/request.hpp"
#include "slot.pb.h"

namespace qorm::player {
class Registry;
}

namespace qorm::ops {

// Refusals (missing uid, foreign game type, unknown slot, wrong token) give the empty reply.
slot::GetInfoRet GetInfo(player::Registry& registry, const shell::Headers& header,
                         const slot::GetInfoReq& in);

}  // namespace qorm::ops
