#include "ops/game_info.hpp"

#include "ops/identity.hpp"
#include "ops/purse.hpp"
#include "ops/settings.hpp"
#include "shell/globals.hpp"
#include "shell/log.hpp"

namespace qorm::ops {

slot::GetInfoRet GetInfo(player::Registry& registry, const shell::Headers& header,
                         const slot::GetInfoReq& /*in*/) {
    slot::GetInfoRet ret;
    std::string uid = shell::GetUid(header);
    if (uid.empty()) {
        QLOG_ERRORF("GetInfo uid error \n");
        return ret;
    }
    std::string gt = shell::GetGameType(header);
    if (gt != shell::kGameType) {
        QLOG_ERRORF("gameType error \n {} {}", gt, shell::kGameType);
        return ret;
    }
    auto locked = AuthorizedSlot(registry, gt, uid, shell::GetToken(header));
    if (!locked) return ret;
    player::SlotCells& c = *locked->cells;

    ret.set_rate(kCurrencyRate);
    ret.set_currency(std::string(kCurrency));
    // A waiting bought series that neither wallet can pay any more is cancelled, and so is the
    // forced trigger armed for it.
    if (PurchaseLapses(PurseOf(c))) {
        c.FreeSpCount.Set(0);
        if (c.SpinType.Get() == player::kSpinBuyWaits) c.SpinType.Set(player::kSpinNormal);
    }
    ret.set_buybonus(kBuyBonus);
    ret.set_balance(c.GetBalance());
    ret.set_bet(c.Bet.Get());
    ret.set_freespcount(c.FgCount.Get());
    ret.set_uid(uid);
    ret.set_pic(c.Pic.Get());
    ret.set_betinfo(std::string(kBetInfo));
    ret.set_select(static_cast<int32_t>(c.Select.Get()));
    ret.set_customdata(c.Data.Get());
    // In-memory slots cannot fail to save.
    c.SaveUserData();
    return ret;
}

}  // namespace qorm::ops
