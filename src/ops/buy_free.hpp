#pragma once
// Buying free-spin series: marks the slot so that the next spin pays the price and starts the
// feature. No money moves here.
#include "base/clock.hpp"
#include "ops/caller.hpp"
#include "slot.pb.h"

namespace qorm::ops {

// Refusals: missing uid, foreign game type, unknown slot or wrong token give the empty reply; a
// price factor other than the server's gives a reply with only `buyBonus`. A purchase that no
// wallet could pay, or whose bet or count is not usable, changes nothing and answers the slot's
// unchanged bet and count.
// When the store fails, or the slot kept changing under the purchase, the reply is empty too.
// An accepted purchase takes an order id and leaves a round record (at `clock`'s time).
boost::asio::awaitable<slot::BuyFreeRet> BuyFree(player::Store& store, Caller caller, const slot::BuyFreeReq& in,
                                                 const Clock& clock);
// On the system clock.
boost::asio::awaitable<slot::BuyFreeRet> BuyFree(player::Store& store, Caller caller, const slot::BuyFreeReq& in);

}  // namespace qorm::ops
