#include "ops/spin.hpp"

#include "engine/game.hpp"
#include "log/log.hpp"
#include "ops/caller.hpp"
#include "ops/operator_play.hpp"
#include "ops/order_id.hpp"
#include "ops/purse.hpp"
#include "ops/round_record.hpp"
#include "ops/settings.hpp"
#include "ops/spin_logic.hpp"
#include "wallet/amount.hpp"

namespace qorm::ops {
namespace {

slot::SpinRet Refused(std::string_view err) {
    slot::SpinRet ret;
    ret.set_err(std::string(err));
    return ret;
}

}  // namespace

namespace {

// A spin of an operator's player, as SettleSpin plays it.
struct OperatorRound {
    std::string round;           // in: the round whose bet was taken; out: the round played
    double balanceAfterBet = 0;  // in: the wallet's balance after the bet (a free spin: the slot's)
    int decimals = 2;
    int64_t winMinor = 0;         // out: the win owed, rounded down to the currency's unit
    bool featureStarted = false;  // out
    bool bought = false;          // out: the spin started a bought series
};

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
                         std::vector<player::SettledRound>& rounds, OperatorRound* op = nullptr) {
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
    if (purse.freeSpCount > 0 && asked != purse.bet) {
        QLOG_WARNF("buy bet err {} {:.6f} {:.6f}", log::Clip(gt), asked, purse.bet);
    }
    if (terms.play == SpinType::kFree && asked != purse.bet) {
        QLOG_WARNF("free bet err {:.6f} {:.6f}", asked, purse.bet);
    }
    if (!terms.refusal.empty()) return Refused(terms.refusal);
    const double bet = terms.bet;
    const double cost = terms.cost;
    const SpinType spinType = SpinTypeDuring(terms.play, SpinTypeOf(c.SpinType.Get()));

    SpinLogicResult result = SpinLogicRealAxis(game, c, {bet, in.mode(), spinType}, env);

    const double win = result.win;
    const Clock& clock = env.clock != nullptr ? *env.clock : SystemClock();
    int64_t orderMs = c.OrderMs.Get();
    std::string orderId = op != nullptr && !op->round.empty() ? op->round : NextOrderID(uid, clock, orderMs);
    c.OrderMs.Set(orderMs);
    slot::SpinRet ret;
    ret.set_free(result.fgCount);
    ret.set_orderid(orderId);
    ret.set_mul(result.mul);
    settled = {in.mode(), spinType, cost, win, result.featureStarted, result.maxWin};

    if (terms.play == SpinType::kBuy) c.FreeSpCount.Add(-1);
    c.SpinType.Set(StoredSpinType(SpinTypeAfter(terms.play, spinType, result.fgCount, c.FreeSpCount.Get())));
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
    if (op != nullptr) {
        // The wallet's balance after the bet, and the win (in whole minor units) it is owed.
        op->round = orderId;
        op->winMinor = wallet::FloorMinor(win, op->decimals);
        op->featureStarted = result.featureStarted;
        op->bought = terms.play == SpinType::kBuy;
        c.Balance.Set(op->balanceAfterBet + wallet::FromMinor(op->winMinor, op->decimals));
        c.RealBalance.Set(0);
    }
    ret.set_bet(static_cast<float>(bet));
    ret.set_balance(c.GetBalance());
    rounds.push_back(RoundRecord(
        c, caller, orderMs,
        {orderId, in.mode(), spinType, bet, cost, win, result.mul, result.fgCount, result.spinList}));
    ret.set_spinlist(std::move(result.spinList));
    return ret;
}

}  // namespace

namespace {

// What the first step of an operator's player's spin decided.
struct OperatorPlan {
    enum Step { kDone, kBet, kWin } step = kDone;
    wallet::Wallet* wallet = nullptr;
    std::string round;
    int64_t costMinor = 0;
    std::string user;
    std::string opToken;
    OwedCall win;  // kWin: the win owed
};

// The terms of a spin of an operator's player, in whole minor units; nothing when the game's rules
// refuse it (SettleSpin says why, and refuses before it changes anything).
struct OperatorTerms {
    SpinTerms terms;
    int64_t costMinor = 0;
    // False: the bet or its cost is not a whole number of the currency's smallest unit.
    bool whole = true;
};
std::optional<OperatorTerms> TermsOfOperatorSpin(const player::SlotCells& c, const slot::SpinReq& in,
                                                 const engine::Game& game, int decimals) {
    if (in.mode() < 0 || static_cast<size_t>(in.mode()) >= game.MaxWinLimit().size()) return std::nullopt;
    OperatorTerms t{DecideSpin(PurseOf(c), in.bet())};
    if (!t.terms.refusal.empty()) return std::nullopt;
    const std::optional<int64_t> bet = wallet::ExactMinor(t.terms.bet, decimals);
    const std::optional<int64_t> cost = wallet::ExactMinor(t.terms.cost, decimals);
    t.whole = bet && cost;
    if (t.whole) t.costMinor = *cost;
    return t;
}

slot::SpinRet BeginOperatorSpin(player::Lease& lease, const engine::Game& game, const Caller& caller,
                                const slot::SpinReq& in, const SpinEnv& env, SettledSpin& settled,
                                OperatorPlan& plan) {
    player::SlotCells& c = lease.cells();
    plan = OperatorPlan{};
    plan.wallet = env.wallets->Find(c.Ops.Get());
    std::optional<WalletState> state = DecodeWallet(c.Wallet.Get());
    if (plan.wallet == nullptr || !state) {
        QLOG_ERRORF("Spin: {} plays for operator {}, which {}", log::Clip(caller.uid), log::Clip(c.Ops.Get()),
                    state ? "is not configured" : "left a wallet state the server cannot read");
        return Refused("server.busy");
    }
    const wallet::OperatorSettings& op = plan.wallet->settings();
    const std::optional<OperatorTerms> t = TermsOfOperatorSpin(c, in, game, op.decimals);
    if (!t) return SettleSpin(c, game, caller, in, env, settled, lease.rounds());
    if (!t->whole) {
        // Not played: SettleSpin would play it, and the refusal's commit keep that play.
        QLOG_CLIENTF("Spin bet error {} {}: not whole {}", log::Clip(caller.uid), in.bet(), op.currency);
        return Refused("server.bhf");
    }
    const Clock& clock = env.clock != nullptr ? *env.clock : SystemClock();
    const int64_t now = clock.UnixMillis();
    plan.user = std::string(c.Opid.Get());
    plan.opToken = std::string(c.OpToken.Get());
    if (t->costMinor > 0) {
        // The bet is recorded before it is asked for: a server that dies from here on leaves it
        // pending, and whichever server finds it rolls it back.
        int64_t orderMs = c.OrderMs.Get();
        plan.round = NextOrderID(caller.uid, clock, orderMs);
        c.OrderMs.Set(orderMs);
        state->owed.push_back(
            {OwedCall::kPendingBet, plan.round, t->costMinor, {}, now, now + PendingBetGraceMs(op), 0});
        c.Wallet.Set(EncodeWallet(*state));
        lease.owedDue() = state->FirstDue();
        plan.costMinor = t->costMinor;
        plan.step = OperatorPlan::kBet;
        return slot::SpinRet{};
    }
    // A free spin: nothing to take; played now, its win owed with the series' bet.
    OperatorRound round{{}, c.GetBalance(), op.decimals};
    slot::SpinRet ret = SettleSpin(c, game, caller, in, env, settled, lease.rounds(), &round);
    if (!ret.err().empty()) return ret;
    plan.win = {OwedCall::kWin, round.round, round.winMinor, state->seriesBet, now, now + kOwnCallGraceMs, 0};
    state->owed.push_back(plan.win);
    c.Wallet.Set(EncodeWallet(*state));
    lease.owedDue() = state->FirstDue();
    plan.round = round.round;
    plan.step = OperatorPlan::kWin;
    return ret;
}

// After the wallet took the bet (its balance after it: `balanceMinor`): the spin played and
// committed with the win it owes, unless the pending bet was rolled back meanwhile.
slot::SpinRet PlayOperatorSpin(player::Lease& lease, const engine::Game& game, const Caller& caller,
                               const slot::SpinReq& in, const SpinEnv& env, SettledSpin& settled,
                               OperatorPlan& plan, int64_t balanceMinor) {
    player::SlotCells& c = lease.cells();
    const wallet::OperatorSettings& op = plan.wallet->settings();
    std::optional<WalletState> state = DecodeWallet(c.Wallet.Get());
    OwedCall* pending = state ? state->Find(OwedCall::kPendingBet, plan.round) : nullptr;
    if (pending == nullptr) {
        QLOG_WARNF("Spin: the bet of round {} was rolled back before its spin could commit",
                   log::Clip(plan.round));
        return Refused("server.busy");
    }
    const Clock& clock = env.clock != nullptr ? *env.clock : SystemClock();
    const int64_t now = clock.UnixMillis();
    const std::optional<OperatorTerms> t = TermsOfOperatorSpin(c, in, game, op.decimals);
    if (!t || !t->whole || t->costMinor != pending->amount) {
        // Another server changed the player's state meanwhile: the bet no longer fits; rolled back.
        QLOG_WARNF("Spin: round {} no longer costs what its bet took: rolled back", log::Clip(plan.round));
        pending->kind = OwedCall::kRollback;
        pending->dueMs = now;
        c.Wallet.Set(EncodeWallet(*state));
        lease.owedDue() = state->FirstDue();
        return Refused("server.busy");
    }
    // The wallet's balance does not hold the wins of earlier rounds still owed to it yet.
    OperatorRound round{plan.round, wallet::FromMinor(balanceMinor + OwedWins(*state), op.decimals),
                        op.decimals};
    slot::SpinRet ret = SettleSpin(c, game, caller, in, env, settled, lease.rounds(), &round);
    if (!ret.err().empty()) return ret;
    state->Remove(pending);
    const std::string betTx = BetTransaction(plan.round);
    plan.win = {OwedCall::kWin, plan.round, round.winMinor, betTx, now, now + kOwnCallGraceMs, 0};
    state->owed.push_back(plan.win);
    if (round.bought || round.featureStarted) state->seriesBet = betTx;
    c.Wallet.Set(EncodeWallet(*state));
    lease.owedDue() = state->FirstDue();
    return ret;
}

std::string_view RefusalOfBetError(std::string_view error) {
    if (error == "INSUFFICIENT_FUNDS") return "server.bz";
    if (error == "INVALID_TOKEN" || error == "TOKEN_EXPIRED" || error == "USER_BLOCKED") return "server.dlgq";
    return "server.busy";
}

boost::asio::awaitable<slot::SpinRet> OperatorSpin(player::Store& store, const engine::Game& game,
                                                   const Caller& caller, const slot::SpinReq& in,
                                                   const SpinEnv& env) {
    Held held = co_await HoldPlayer(store, caller, kSpinAdmission, "Spin");
    if (!held.hold) co_return RefusedCaller(held.refusal);
    SettledSpin settled;
    OperatorPlan plan;
    slot::SpinRet ret = co_await TransactHeld<slot::SpinRet>(
        store, caller, "Spin", RefusedCaller, [&](player::Lease& lease) -> slot::SpinRet {
            plan = OperatorPlan{};
            if (lease.cells().Ops.Get().empty()) {
                return SettleSpin(lease.cells(), game, caller, in, env, settled, lease.rounds());
            }
            return BeginOperatorSpin(lease, game, caller, in, env, settled, plan);
        });
    if (!ret.err().empty() || plan.step == OperatorPlan::kDone) {
        if (env.observer != nullptr && ret.err().empty()) env.observer->Spin(settled);
        co_return ret;
    }
    const Clock& clock = env.clock != nullptr ? *env.clock : SystemClock();
    const wallet::OperatorSettings& op = plan.wallet->settings();
    if (plan.step == OperatorPlan::kBet) {
        wallet::Message bet;
        bet.Text("user", plan.user)
            .Text("token", plan.opToken)
            .Text("game", std::string(ops::kGameType))
            .Text("round", plan.round)
            .Text("transaction", BetTransaction(plan.round))
            .Text("amount", wallet::FormatAmount(plan.costMinor, op.decimals))
            .Text("currency", op.currency);
        const wallet::Answer taken = co_await plan.wallet->Call("bet", bet);
        if (taken.kind != wallet::Answer::kSuccess) {
            // Not taken (a definite error: the pending bet goes), or not known (no answer: it is
            // rolled back from now on).
            const bool definite = taken.definite();
            if (definite) {
                QLOG_CLIENTF("Spin: operator {} refused the bet of round {}: {}", log::Clip(op.name),
                             log::Clip(plan.round), log::Clip(taken.error));
            } else {
                QLOG_WARNF("Spin: operator {} did not answer the bet of round {} ({}): rolled back",
                           log::Clip(op.name), log::Clip(plan.round), taken.why);
            }
            co_await TransactHeld<slot::SpinRet>(
                store, caller, "Spin", RefusedCaller, [&](player::Lease& lease) -> slot::SpinRet {
                    player::SlotCells& c = lease.cells();
                    std::optional<WalletState> state = DecodeWallet(c.Wallet.Get());
                    OwedCall* pending = state ? state->Find(OwedCall::kPendingBet, plan.round) : nullptr;
                    if (pending == nullptr) return slot::SpinRet{};
                    if (definite) {
                        state->Remove(pending);
                        if (taken.balance) {
                            c.Balance.Set(wallet::FromMinor(*taken.balance + OwedWins(*state), op.decimals));
                        }
                    } else {
                        pending->kind = OwedCall::kRollback;
                        pending->dueMs = clock.UnixMillis();
                    }
                    c.Wallet.Set(EncodeWallet(*state));
                    lease.owedDue() = state->FirstDue();
                    return slot::SpinRet{};
                });
            co_return Refused(definite ? RefusalOfBetError(taken.error) : std::string_view("server.busy"));
        }
        ret = co_await TransactHeld<slot::SpinRet>(
            store, caller, "Spin", RefusedCaller, [&](player::Lease& lease) -> slot::SpinRet {
                return PlayOperatorSpin(lease, game, caller, in, env, settled, plan, *taken.balance);
            });
        // Refused here, the spin was not played: its pending bet is rolled back once due.
        if (!ret.err().empty()) co_return ret;
    }
    if (env.observer != nullptr) env.observer->Spin(settled);
    // The spin is committed with the win it owes: whatever the wallet says now, the reply is a
    // success. Its balance is the wallet's after the win, or, while the win is owed, after the bet
    // plus the win.
    const wallet::Message win = OwedMessage(plan.win, plan.user, op);
    const wallet::Answer paid = co_await plan.wallet->Call("win", win);
    if (paid.kind != wallet::Answer::kSuccess) {
        QLOG_WARNF("Spin: operator {} did not acknowledge the win of round {} ({}): sent again later",
                   log::Clip(op.name), log::Clip(plan.round),
                   paid.kind == wallet::Answer::kError ? paid.error : paid.why);
    }
    double balance = ret.balance();
    int64_t othersOwed = 0;
    co_await TransactHeld<slot::SpinRet>(
        store, caller, "Spin", RefusedCaller, [&](player::Lease& lease) -> slot::SpinRet {
            WalletState state = DecodeWallet(lease.cells().Wallet.Get()).value_or(WalletState{});
            TakeOwedAnswer(lease, state, OwedCall::kWin, plan.round, paid, clock.UnixMillis(), op.decimals);
            othersOwed = OwedWins(state);
            return slot::SpinRet{};
        });
    if (paid.kind == wallet::Answer::kSuccess && paid.balance) {
        balance = wallet::FromMinor(*paid.balance + othersOwed, op.decimals);
    }
    ret.set_balance(balance);
    co_return ret;
}

}  // namespace

boost::asio::awaitable<slot::SpinRet> Spin(player::Store& store, const engine::Game& game, Caller caller,
                                           const slot::SpinReq& in, const SpinEnv& env) {
    if (env.wallets != nullptr && !env.wallets->empty())
        co_return co_await OperatorSpin(store, game, caller, in, env);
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
