#pragma once
// Login: every call makes a new player with a fresh uid, a token and a slot holding the
// starting credit. Safe to call from any thread.
#include "auth2.pb.h"

namespace qorm::player {

class Registry;

// Hands out a new uid and token and creates the player's slot under the request's game type.
// Never fails.
auth2::AuthRet Auth(Registry& registry, const auth2::AuthReq& in);

}  // namespace qorm::player
