#pragma once
// The client's keep-alive: refreshes the slot's lookup time and checks the token.
#include "ops/caller.hpp"
#include "slot.pb.h"

namespace qorm::ops {

// Always answers `code` 0 with an empty `info`; a refusal only logs. Takes no player lock (see
// Touch), so heartbeats never wait for a player's spins.
boost::asio::awaitable<slot::HeartRet> Heart(player::Store& store, Caller caller, const slot::HeartReq& in);

}  // namespace qorm::ops
