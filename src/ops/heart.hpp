#pragma once
// The client's keep-alive: refreshes the slot's lookup time and checks the token.
#include "ops/caller.hpp"
#include "slot.pb.h"

namespace qorm::ops {

// Always answers `code` 0 with an empty `info`; a refusal only logs.
boost::asio::awaitable<slot::HeartRet> Heart(player::Store& store, const Caller& caller,
                                             const slot::HeartReq& in);

}  // namespace qorm::ops
