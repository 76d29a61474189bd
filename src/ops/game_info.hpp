#pragma once
// Game information: balance, bet, carried game state and the game's money settings.
#include "ops/caller.hpp"
#include "slot.pb.h"
#include "wallet/wallet.hpp"

namespace qorm::ops {

// Refusals (missing uid, foreign game type, unknown slot, wrong token) give the empty reply, and
// so does a store failure.
boost::asio::awaitable<slot::GetInfoRet> GetInfo(player::Store& store, Caller caller,
                                                 const slot::GetInfoReq& in);
// The same; an operator's player's balance is its wallet's (asked with `balance`, plus the wins
// still owed to it), or the slot's last word from the wallet when the wallet does not answer.
boost::asio::awaitable<slot::GetInfoRet> GetInfo(player::Store& store, Caller caller,
                                                 const slot::GetInfoReq& in, const wallet::Wallets* wallets);

}  // namespace qorm::ops
