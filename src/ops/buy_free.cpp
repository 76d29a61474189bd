#include "ops/buy_free.hpp"

#include "log/log.hpp"
#include "ops/caller.hpp"
#include "ops/purse.hpp"

namespace qorm::ops {

namespace {

slot::BuyFreeRet Buy(player::SlotCells& c, const slot::BuyFreeReq& in) {
    slot::BuyFreeRet ret;
    ret.set_buybonus(kBuyBonus);
    if (in.buybonus() != kBuyBonus) {
        QLOG_CLIENTF("BuyBonus error \n");
        return ret;
    }

    const Purse purse = PurseOf(c);
    const PurchaseTerms terms = DecidePurchase(purse, in.bet(), in.count());
    switch (terms.outcome) {
        case Purchase::kAccepted:
            c.FreeSpCount.Add(in.count());
            c.Bet.Set(terms.bet);
            c.SpinType.Set(StoredSpinType(SpinType::kBuy));
            break;
        case Purchase::kUnusable:
            QLOG_WARNF("buyFree refused: bet {} count {}", in.bet(), in.count());
            break;
        case Purchase::kRepricing:
            QLOG_WARNF("buyFree refused: bet {} while a series is pending at {}", in.bet(), purse.bet);
            break;
        case Purchase::kUnpayable:
            break;
    }
    ret.set_bet(c.Bet.Get());
    ret.set_count(c.FreeSpCount.Get());
    return ret;
}

}  // namespace

boost::asio::awaitable<slot::BuyFreeRet> BuyFree(player::Store& store, Caller caller,
                                                 const slot::BuyFreeReq& in) {
    co_return co_await Transact<slot::BuyFreeRet>(
        store, caller, kBuyFreeAdmission, "BuyFree", [](Refusal) { return slot::BuyFreeRet{}; },
        [&](player::SlotCells& c) { return Buy(c, in); });
}

}  // namespace qorm::ops
