/*
 * Answers a player's game information in two steps. Under the player's lock, Transact cancels a
 * lapsed purchase, builds the reply from the slot's cells and copies out the operator's details.
 * The operator's wallet is asked for its balance only after that commit, with the lock released,
 * so a slow wallet does not hold up the player's spins.
 */
#include "ops/game_info.hpp"

#include "ops/caller.hpp"
#include "ops/purse.hpp"
#include "ops/settings.hpp"
#include "ops/wallet_state.hpp"
#include "wallet/amount.hpp"

namespace qorm::ops {

namespace {

slot::GetInfoRet Info(player::SlotCells& c, const Caller& caller) {
    slot::GetInfoRet ret;
    ret.set_rate(kCurrencyRate);
    ret.set_currency(std::string(kCurrency));
    // A waiting bought series that neither wallet can pay any more is cancelled, and so is the
    // forced trigger armed for it.
    if (PurchaseLapses(PurseOf(c))) {
        // The whole count goes at once because its whole price was tested: two series at bet 1.5
        // cost 2 x 1.5 x 100 = 300 and lapse when both wallets hold less.
        c.FreeSpCount.Set(0);
        // Any other type stays, since it may belong to a series already running.
        if (SpinTypeOf(c.SpinType.Get()) == SpinType::kBuy) c.SpinType.Set(StoredSpinType(SpinType::kNormal));
    }
    ret.set_buybonus(kBuyBonus);
    ret.set_balance(c.GetBalance());
    ret.set_bet(c.Bet.Get());
    // Free spins left of the running series, not the bought series waiting in FreeSpCount.
    ret.set_freespcount(c.FgCount.Get());
    ret.set_uid(caller.uid);
    ret.set_pic(std::string(c.Pic.Get()));
    ret.set_betinfo(std::string(kBetInfo));
    ret.set_select(static_cast<int32_t>(c.Select.Get()));
    ret.set_customdata(c.Data.Get());
    return ret;
}

}  // namespace

boost::asio::awaitable<slot::GetInfoRet> GetInfo(player::Store& store, Caller caller,
                                                 const slot::GetInfoReq& in) {
    co_return co_await GetInfo(store, std::move(caller), in, nullptr);
}

boost::asio::awaitable<slot::GetInfoRet> GetInfo(player::Store& store, Caller caller,
                                                 const slot::GetInfoReq& /*in*/,
                                                 const wallet::Wallets* wallets) {
    std::string ops, user, opToken;
    int64_t owedWins = 0;
    slot::GetInfoRet ret = co_await Transact<slot::GetInfoRet>(
        store, caller, kGetInfoAdmission, "GetInfo", [](Refusal) { return slot::GetInfoRet{}; },
        [&](player::SlotCells& c) {
            // A conflict runs this body again, so each run overwrites what the last one captured.
            ops = std::string(c.Ops.Get());
            user = std::string(c.Opid.Get());
            opToken = std::string(c.OpToken.Get());
            const std::optional<WalletState> state = DecodeWallet(c.Wallet.Get());
            owedWins = state ? OwedWins(*state) : 0;
            return Info(c, caller);
        });
    // A run whose commit failed may have filled ops, but the refused reply has no uid, so no
    // wallet is asked.
    wallet::Wallet* w =
        wallets != nullptr && !ops.empty() && !ret.uid().empty() ? wallets->Find(ops) : nullptr;
    if (w == nullptr) co_return ret;
    wallet::Message ask;
    ask.Text("user", user).Text("token", opToken);
    const wallet::Answer answer = co_await w->Call("balance", ask);
    if (answer.kind == wallet::Answer::kSuccess) {
        // Changes the reply only, not the slot. With two decimals, 10000 minor units plus 250
        // still owed give 102.5.
        ret.set_balance(wallet::FromMinor(*answer.balance + owedWins, w->settings().decimals));
    }
    co_return ret;
}

}  // namespace qorm::ops
