#include "ops/spin.hpp"

#include <cmath>

#include "engine/driver.hpp"
#include "engine/game.hpp"
#include "ops/identity.hpp"
#include "ops/settings.hpp"
#include "shell/log.hpp"
#include "spin_logic.pb.h"

namespace qorm::ops {
namespace {

slot::SpinRet Refused(std::string_view err) {
    slot::SpinRet ret;
    ret.set_err(std::string(err));
    return ret;
}

}  // namespace

slot::SpinRet Spin(player::Registry& registry, const engine::Game& game, const shell::Headers& header,
                   const slot::SpinReq& in) {
    return Spin(registry, game, header, in, engine::SpinEnv{});
}

slot::SpinRet Spin(player::Registry& registry, const engine::Game& game, const shell::Headers& header,
                   const slot::SpinReq& in, const engine::SpinEnv& env) {
    const std::string uid = shell::GetUid(header);
    if (uid.empty()) {
        QLOG_ERRORF("Spin uid error \n");
        return Refused("server.bhf");
    }
    const std::string gt = shell::GetGameType(header);
    auto locked = AuthorizedSlot(registry, gt, uid, shell::GetToken(header));
    if (!locked) return Refused("server.dlgq");
    player::SlotCells& c = *locked->cells;

    // A negative bet would pay the player its cost and NaN would poison the wallet; a mode without
    // a maximum win cannot be played.
    if (!std::isfinite(in.bet()) || in.bet() <= 0) {
        QLOG_WARNF("Spin bet error {} {}", uid, in.bet());
        return Refused("server.bhf");
    }
    if (in.mode() < 0 || static_cast<size_t>(in.mode()) >= game.MaxWinLimit().size()) {
        QLOG_WARNF("Spin mode error {} {}", uid, in.mode());
        return Refused("server.bhf");
    }

    const int64_t freeSpCount = c.FreeSpCount.Get();
    const int64_t fgCount = c.FgCount.Get();
    const double storedBet = c.Bet.Get();
    const double realBalance = c.RealBalance.Get();
    const double balance = c.Balance.Get();

    if (freeSpCount > 0 && in.bet() != storedBet) {
        QLOG_WARNF("buy bet err {} {:.6f} {:.6f}", gt, in.bet(), storedBet);
    }
    // Free spins left come first and cost nothing; only once they are played does a bought series
    // start, always at the bet it was bought at.
    double bet = in.bet();
    double cost = 0;
    bool buying = false;
    if (fgCount > 0) {
        if (bet != storedBet) {
            QLOG_WARNF("free bet err {:.6f} {:.6f}", bet, storedBet);
            bet = storedBet;
        }
    } else if (freeSpCount > 0) {
        buying = true;
        bet = storedBet;
        cost = bet * kBuyBonus;
    } else {
        cost = bet;
    }
    if (cost > realBalance && cost > balance) return Refused("server.bz");

    if (buying) {
        c.SpinType.Set(player::kSpinBuyWaits);
    } else if (fgCount > 0) {
        if (c.SpinType.Get() != player::kSpinBuyRuns) c.SpinType.Set(player::kSpinFree);
    } else {
        c.SpinType.Set(player::kSpinNormal);
    }

    spin::SpinLogicReq req;
    req.set_bet(bet);
    req.set_mode(in.mode());
    req.set_select(static_cast<int32_t>(c.Select.Get()));
    req.set_balance(c.GetBalance());
    req.set_fgcount(static_cast<int32_t>(fgCount));
    req.set_data(c.Data.Get());
    req.set_ops(c.Ops.Get());
    req.set_istest(false);
    req.set_stype(static_cast<int32_t>(c.SpinType.Get()));
    req.set_randomtype(2);
    spin::SpinLogicRet result = engine::SpinLogicRealAxis(game, c, req, env);

    const double win = result.win();
    slot::SpinRet ret;
    ret.set_spinlist(std::move(*result.mutable_spinlist()));
    ret.set_free(result.fgcount());
    ret.set_orderid(shell::GenOrderID(uid));
    ret.set_mul(result.mul());

    c.Data.Set(std::move(*result.mutable_data()));
    c.FgCount.Set(result.fgcount());
    if (buying) {
        c.SpinType.Set(player::kSpinBuyRuns);
        c.FreeSpCount.Add(-1);
    }
    // When the series is over and bought ones still wait, the next spin starts the next one.
    if (result.fgcount() <= 0 && c.FreeSpCount.Get() > 0) c.SpinType.Set(player::kSpinBuyWaits);
    if (cost <= c.RealBalance.Get()) {
        c.RealBalance.Add(win - cost);
    } else {
        c.Balance.Add(win - cost);
    }
    c.Status.Set(result.status());
    c.SpinBalance.Add(cost);
    c.SpinCount.Add(1);
    if (win > 0) {
        c.WinBalance.Add(win);
        c.WinCount.Add(1);
    }
    c.Bet.Set(bet);
    ret.set_bet(static_cast<float>(bet));
    ret.set_balance(c.GetBalance());
    c.SaveUserData();
    return ret;
}

}  // namespace qorm::ops
