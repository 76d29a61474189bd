#include "ops/buy_free.hpp"

#include <cmath>
#include <limits>

#include "ops/identity.hpp"
#include "ops/settings.hpp"
#include "shell/globals.hpp"
#include "shell/log.hpp"

namespace qorm::ops {

slot::BuyFreeRet BuyFree(player::Registry& registry, const shell::Headers& header,
                         const slot::BuyFreeReq& in) {
    slot::BuyFreeRet ret;
    std::string uid = shell::GetUid(header);
    if (uid.empty()) {
        QLOG_ERRORF("uid error \n");
        return ret;
    }
    std::string gt = shell::GetGameType(header);
    if (gt != shell::kGameType) {
        QLOG_ERRORF("gameType error \n");
        return ret;
    }
    auto locked = AuthorizedSlot(registry, gt, uid, shell::GetToken(header));
    if (!locked) return ret;
    player::SlotCells& c = *locked->cells;

    ret.set_buybonus(kBuyBonus);
    if (in.buybonus() != kBuyBonus) {
        QLOG_ERRORF("BuyBonus error \n");
        return ret;
    }

    // A bet that is not a positive number would credit the player or poison the wallet; a count
    // below 1 would arm the forced trigger for the price of a plain spin; a count that overflows
    // the waiting count has no meaning. Such purchases are treated as unpayable.
    const double bet = in.bet();
    const int64_t count = in.count();
    const bool usable = std::isfinite(bet) && bet > 0 && count >= 1 &&
                        c.FreeSpCount.Get() <= std::numeric_limits<int64_t>::max() - count;
    if (!usable) {
        QLOG_WARNF("buyFree refused: bet {} count {}", bet, count);
    } else {
        const double price = static_cast<double>(count) * bet * kBuyBonus;
        if (c.RealBalance.Get() >= price || c.Balance.Get() >= price) {
            c.FreeSpCount.Add(count);
            c.Bet.Set(bet);
            c.SpinType.Set(player::kSpinBuyWaits);
        }
    }
    ret.set_bet(c.Bet.Get());
    ret.set_count(c.FreeSpCount.Get());
    c.SaveUserData();
    return ret;
}

}  // namespace qorm::ops
