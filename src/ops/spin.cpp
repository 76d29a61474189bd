/*
 * Plays one spin as a single transaction on the player's cells. The money rules first turn a
 * snapshot of the counters and wallets into terms, and a refusal returns before any cell is
 * written. The engine then plays at those terms and updates the carried game state, after which
 * the order id, counters, spin type, wallets and statistics are settled and the round's record is
 * queued. The observer hears of the spin only after the transaction returns without an error.
 */
#include "ops/spin.hpp"

#include "engine/game.hpp"
#include "log/log.hpp"
#include "ops/caller.hpp"
#include "ops/order_id.hpp"
#include "ops/purse.hpp"
#include "ops/round_record.hpp"
#include "ops/spin_logic.hpp"

namespace qorm::ops {
namespace {

slot::SpinRet Refused(std::string_view err) {
    slot::SpinRet ret;
    ret.set_err(std::string(err));
    return ret;
}

}  // namespace

namespace {

slot::SpinRet RefusedCaller(Refusal why) {
    switch (why) {
        case Refusal::kNoUid:
            return Refused("server.bhf");
        case Refusal::kBusy:
            return Refused("server.busy");
        default:
            return Refused("server.dlgq");
    }
}

// Decides, plays and settles one spin on the player's cells: the terms (money rules), the engine
// (through the slot adapter), then the wallets and counters. `settled` describes the spin played
// (for the books, once it is committed).
slot::SpinRet SettleSpin(player::SlotCells& c, const engine::Game& game, const Caller& caller,
                         const slot::SpinReq& in, const SpinEnv& env, SettledSpin& settled,
                         std::vector<player::SettledRound>& rounds) {
    const std::string& uid = caller.uid;
    const std::string& gt = caller.gameType;

    // A mode without a maximum win cannot be played.
    if (in.mode() < 0 || static_cast<size_t>(in.mode()) >= game.MaxWinLimit().size()) {
        QLOG_WARNF("Spin mode error {} {}", log::Clip(uid), in.mode());
        return Refused("server.bhf");
    }

    const Purse purse = PurseOf(c);
    const SpinTerms terms = DecideSpin(purse, in.bet());
    if (terms.refusal == "server.bhf") {
        // NaN would poison the wallet, a negative bet pay the player its cost, and a bet that
        // rounds to nothing would be stored as 0.
        QLOG_WARNF("Spin bet error {} {}", log::Clip(uid), in.bet());
        return Refused(terms.refusal);
    }
    const double asked = terms.asked;
    // A differing request is only logged here: a free or buying spin plays the stored bet, not the
    // one asked for.
    if (purse.freeSpCount > 0 && asked != purse.bet) {
        QLOG_WARNF("buy bet err {} {:.6f} {:.6f}", log::Clip(gt), asked, purse.bet);
    }
    if (terms.play == SpinType::kFree && asked != purse.bet) {
        QLOG_WARNF("free bet err {:.6f} {:.6f}", asked, purse.bet);
    }
    if (!terms.refusal.empty()) return Refused(terms.refusal);
    const double bet = terms.bet;
    const double cost = terms.cost;
    // The stored type is read before it is overwritten below, because it tells a free spin of a
    // bought series from one of a won series.
    const SpinType spinType = SpinTypeDuring(terms.play, SpinTypeOf(c.SpinType.Get()));

    SpinLogicResult result = SpinLogicRealAxis(game, c, {bet, in.mode(), spinType}, env);

    const double win = result.win;
    const Clock& clock = env.clock != nullptr ? *env.clock : SystemClock();
    int64_t orderMs = c.OrderMs.Get();
    std::string orderId = NextOrderID(uid, clock, orderMs);
    c.OrderMs.Set(orderMs);
    slot::SpinRet ret;
    ret.set_free(result.fgCount);
    ret.set_orderid(orderId);
    ret.set_mul(result.mul);
    settled = {in.mode(), spinType, cost, win, result.featureStarted, result.maxWin};

    // The series comes off before SpinTypeAfter reads the count; otherwise the one just started
    // would still count as waiting.
    if (terms.play == SpinType::kBuy) c.FreeSpCount.Add(-1);
    c.SpinType.Set(StoredSpinType(SpinTypeAfter(terms.play, spinType, result.fgCount, c.FreeSpCount.Get())));
    // Cost and win settle on the same wallet as one change: cost 2 and win 5 add 3.
    if (SettlesOnRealBalance(cost, c.RealBalance.Get())) {
        c.RealBalance.Add(win - cost);
    } else {
        c.Balance.Add(win - cost);
    }
    c.SpinBalance.Add(cost);
    c.SpinCount.Add(1);
    if (win > 0) {
        c.WinBalance.Add(win);
        c.WinCount.Add(1);
    }
    c.Bet.Set(bet);
    ret.set_bet(static_cast<float>(bet));
    ret.set_balance(c.GetBalance());
    // The record reads the balance and game data from the cells, so it follows the settlement; it
    // copies the images, so it must come before they are moved into the reply.
    rounds.push_back(RoundRecord(c, caller, orderMs,
                                 {orderId, in.mode(), spinType, bet, cost, win, result.mul, result.fgCount,
                                  result.spinList}));
    ret.set_spinlist(std::move(result.spinList));
    return ret;
}

}  // namespace

// `game`, `in` and `env` are held by reference across the co_await, so they must live until the
// spin finishes.
boost::asio::awaitable<slot::SpinRet> Spin(player::Store& store, const engine::Game& game, Caller caller,
                                           const slot::SpinReq& in, const SpinEnv& env) {
    SettledSpin settled;
    slot::SpinRet ret = co_await Transact<slot::SpinRet>(
        store, caller, kSpinAdmission, "Spin", RefusedCaller,
        [&](player::SlotCells& c, std::vector<player::SettledRound>& rounds) {
            return SettleSpin(c, game, caller, in, env, settled, rounds);
        });
    if (env.observer != nullptr && ret.err().empty()) env.observer->Spin(settled);
    co_return ret;
}

}  // namespace qorm::ops
