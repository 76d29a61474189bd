#pragma once
// Login: every call makes a new player with a fresh uid, a token and a slot holding the
// starting credit. Safe to call from any thread.
#include <cstddef>

#include "auth2.pb.h"

namespace qorm::player {

class Registry;

// The longest game type a login accepts.
inline constexpr size_t kMaxGameTypeBytes = 64;

// Hands out a new uid and token and creates the player's slot under the request's game type.
// A game type longer than kMaxGameTypeBytes is refused: empty reply, nothing created.
auth2::AuthRet Auth(Registry& registry, const auth2::AuthReq& in);

}  // namespace qorm::player
