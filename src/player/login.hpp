#pragma once
// Login: every call makes a new player with a fresh uid, a token and a slot holding the
// starting credit. Safe to call from any thread.
#include <cstddef>

#include "auth2.pb.h"
#include "base/coro.hpp"

namespace qorm::player {

class Store;

// The longest game type a login accepts.
inline constexpr size_t kMaxGameTypeBytes = 64;
// Uids a login tries in a row when it finds them taken (see Auth).
inline constexpr int kUidAttempts = 16;

// Hands out a new uid and token and creates the player's slot under the request's game type.
// A uid whose slot exists already (the store's counter was set back) is passed over, with a
// warning, for the next one; a login never writes on an existing player. A game type longer than
// kMaxGameTypeBytes is refused: empty reply, nothing created. When the store fails, or
// kUidAttempts uids in a row were taken, the reply is empty too (logged at error level).
boost::asio::awaitable<auth2::AuthRet> Auth(Store& store, const auth2::AuthReq& in);

}  // namespace qorm::player
