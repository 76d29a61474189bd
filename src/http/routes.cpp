/*
 * Builds the router for the game server by binding each POST path to an operation wrapped in a
 * Controller. One SetupRouter overload fills an Env and passes it to the other, which settles the
 * clock and observer the operations share and then registers the routes. The handlers keep
 * references to the store and game and raw pointers to the wallets, clock and observer, so these
 * must outlive the router.
 */
#include "http/routes.hpp"

#include "auth2.pb.h"
#include "http/caller.hpp"
#include "http/controller.hpp"
#include "ops/buy_free.hpp"
#include "ops/free_info.hpp"
#include "ops/game_info.hpp"
#include "ops/heart.hpp"
#include "ops/history.hpp"
#include "ops/operator_play.hpp"
#include "ops/settings.hpp"
#include "ops/spin.hpp"
#include "player/login.hpp"
#include "slot.pb.h"

namespace qorm::http {
namespace {

// getInfo's settings document is the same in every reply: its encoding is built once and spliced
// in, instead of 2 KB copied and checked for UTF-8 twice on every request.
bool EncodeInfo(slot::GetInfoRet& reply, std::string& out) {
    static const std::string kBetInfoField =
        EncodeStringField(slot::GetInfoRet::kBetInfoFieldNumber, ops::kBetInfo);
    static const bool kValid = IsValidUtf8(ops::kBetInfo);
    // The prebuilt field stands in only for this exact text; a reply with any other betinfo, or a
    // constant that is not valid UTF-8, takes the ordinary encoding.
    if (!kValid || reply.betinfo() != ops::kBetInfo) return Encode(reply, out);
    // Cleared so that the field comes from the prebuilt bytes alone and is not encoded from the
    // message as well.
    reply.clear_betinfo();
    return EncodeWith(reply, slot::GetInfoRet::kBetInfoFieldNumber, kBetInfoField, out);
}

}  // namespace

Router SetupRouter(player::Store& store, const engine::Game& game, const Clock& clock, std::string serverName,
                   const ops::SpinEnv& spin, Observer* observer) {
    Env env = DefaultEnv();
    env.observer = observer;
    env.clock = &clock;
    env.alert = &DingLogCatch;
    env.server_name = std::move(serverName);
    return SetupRouter(store, game, std::move(env), spin);
}

Router SetupRouter(player::Store& store, const engine::Game& game, Env env, const ops::SpinEnv& spin) {
    ops::SpinEnv spinEnv = spin;
    // A clock set in `spin` wins; otherwise spins and free-game purchases run on the router's. The
    // buyFree route dereferences this pointer, so one of the two must be set.
    if (spinEnv.clock == nullptr) spinEnv.clock = env.clock;
    // Read out before `env` is moved into the router below.
    Observer* observer = env.observer;
    // Replaces any observer the caller put in `spin`, so spins, logins and requests report to the
    // same one.
    spinEnv.observer = observer;
    Router router(std::move(env));
    const wallet::Wallets* wallets = spinEnv.wallets;
    router.Post(
        "/auth/auth",
        Controller(Operation<auth2::AuthReq, auth2::AuthRet>(
            [&store, observer, wallets](const Headers& /*headers*/,
                                        const auth2::AuthReq& in) -> boost::asio::awaitable<auth2::AuthRet> {
                // With operators configured, a login that names one plays on its wallet;
                // without, every login plays on the starting credit.
                auth2::AuthRet ret;
                if (wallets != nullptr && !wallets->empty() && !in.ops().empty()) {
                    ret = co_await ops::OperatorAuth(store, *wallets, in);
                } else {
                    ret = co_await player::Auth(store, in);
                }
                // A reply without a token is not counted as a login.
                if (observer != nullptr && !ret.token().empty()) observer->Login();
                co_return ret;
            })));
    // Called on the copy the router keeps, so the spin's reference to spinEnv outlives the request.
    auto spinOp = [&store, &game, spinEnv](const Headers& h, const slot::SpinReq& in) {
        return ops::Spin(store, game, CallerOf(h), in, spinEnv);
    };
    router.Post("/qorm/slot/spin",
                Controller<BodyFaults::kSetErr>(Operation<slot::SpinReq, slot::SpinRet>(std::move(spinOp))));
    auto infoOp = [&store, wallets](const Headers& h, const slot::GetInfoReq& in) {
        return ops::GetInfo(store, CallerOf(h), in, wallets);
    };
    router.Post("/qorm/slot/getInfo",
                Controller<BodyFaults::kEchoStderr>(
                    Operation<slot::GetInfoReq, slot::GetInfoRet>(std::move(infoOp)), &EncodeInfo));
    router.Post("/qorm/slot/getFreeInfo", Controller(GameRoute(ops::GetFreeInfo, store)));
    // Copies the clock pointer, not a reference to the local spinEnv, which is gone once this
    // function returns.
    auto buyOp = [&store, clock = spinEnv.clock](const Headers& h, const slot::BuyFreeReq& in) {
        return ops::BuyFree(store, CallerOf(h), in, *clock);
    };
    router.Post("/qorm/slot/buyFree",
                Controller(Operation<slot::BuyFreeReq, slot::BuyFreeRet>(std::move(buyOp))));
    router.Post("/qorm/slot/heart", Controller(GameRoute(ops::Heart, store)));
    router.Post("/qorm/slot/history", Controller<BodyFaults::kSetErr>(GameRoute(ops::History, store)));
    return router;
}

}  // namespace qorm::http
