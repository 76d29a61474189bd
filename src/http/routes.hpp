#pragma once
// The server's routes: the router with its middleware and every game route whose operation
// exists, all POST, registered in this order:
//   "/auth/auth"          AuthReq    -> AuthRet     player::Auth
//   "/qorm/slot/spin"     SpinReq    -> SpinRet     ops::Spin     (decode faults answered in `err`)
//   "/qorm/slot/getInfo"  GetInfoReq -> GetInfoRet  ops::GetInfo  (decode faults also on stderr)
//   "/qorm/slot/getFreeInfo" GetFreeInfoReq -> GetFreeInfoRet ops::GetFreeInfo
//   "/qorm/slot/buyFree"  BuyFreeReq -> BuyFreeRet  ops::BuyFree
//   "/qorm/slot/heart"    HeartReq   -> HeartRet    ops::Heart
// Adding a route is one line in routes.cpp.
#include "http/caller.hpp"
#include "http/controller.hpp"
#include "http/router.hpp"
#include "ops/spin_logic.hpp"

namespace qorm::player {
class Store;
}
namespace qorm::engine {
class Game;
}

namespace qorm::http {

// A game route's operation: the caller is read from the headers here, once; the operation sees
// only it. The operation keeps its own copy of the caller, so this needs no coroutine frame.
template <typename Req, typename Ret>
Operation<Req, Ret> GameRoute(boost::asio::awaitable<Ret> (*op)(player::Store&, ops::Caller, const Req&),
                              player::Store& store) {
    return [op, &store](const Headers& headers, const Req& in) { return op(store, CallerOf(headers), in); };
}

// Builds the router on the process's standard streams and `clock`, with the alert hook
// DingLogCatch and the display name `serverName`; spins draw from the sources of `spin`, and
// `observer` (none when null) is told of every answered request, settled spin and login.
// `store`, `game`, `clock`, the sources and the observer must outlive the router. Performs no input
// or output.
Router SetupRouter(player::Store& store, const engine::Game& game, const Clock& clock, std::string serverName,
                   const ops::SpinEnv& spin, Observer* observer = nullptr);

// The same on a given environment (tests), whose observer the operations report to as well; spins
// take the default sources.
Router SetupRouter(player::Store& store, const engine::Game& game, Env env, const ops::SpinEnv& spin = {});

}  // namespace qorm::http
