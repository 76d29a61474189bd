#pragma once
// Recall of a player's recent rounds (docs/rounds.md): for the player (the history route) and for
// support staff (the admin listener's /rounds, as JSON).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history.pb.h"
#include "ops/caller.hpp"

namespace qorm::ops {

inline constexpr int kHistoryDefault = 20;
inline constexpr int kHistoryMost = 100;

// Up to `limit` rounds of `newestFirst` (serialized history.Round), newest first, from the one
// settled before the round with order id `before` ("" for the newest; none when no kept round has
// it). Records that do not parse are left out.
std::vector<history::Round> Page(const std::vector<std::string>& newestFirst, int limit, std::string_view before);

// The player's rounds. Refusals: a limit outside 0..100 "server.bhf"; a missing uid or a foreign
// game type, an unknown slot or a wrong token "server.dlgq"; the store failed "server.busy".
boost::asio::awaitable<history::HistoryRet> History(player::Store& store, Caller caller,
                                                    const history::HistoryReq& in);

// {"rounds":[{...}, ...]}: each round's order id, time, game type, uid, mode, bet, inBet, win, mul,
// balance, spinType, free, the images ("spinList", JSON as the spin's reply gave it; null for a
// purchase) and the game state after it ("custom", as a string).
std::string RoundsJson(const std::vector<history::Round>& rounds);

}  // namespace qorm::ops
