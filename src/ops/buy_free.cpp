/*
 * Decides one purchase of free-spin series and writes it to the player's slot. BuyFree hands Buy
 * to Transact, which admits the caller and commits the cells and the round record together.
 */
#include "ops/buy_free.hpp"

#include "log/log.hpp"
#include "ops/caller.hpp"
#include "ops/order_id.hpp"
#include "ops/purse.hpp"
#include "ops/round_record.hpp"

namespace qorm::ops {

namespace {

// May run several times for one request, each time on freshly read cells, when a commit finds the
// slot changed. It must therefore change nothing but c and rounds.
slot::BuyFreeRet Buy(player::SlotCells& c, const Caller& caller, const slot::BuyFreeReq& in,
                     const Clock& clock, std::vector<player::SettledRound>& rounds) {
    slot::BuyFreeRet ret;
    ret.set_buybonus(kBuyBonus);
    if (in.buybonus() != kBuyBonus) {
        QLOG_CLIENTF("BuyBonus error \n");
        return ret;
    }

    const Purse purse = PurseOf(c);
    const PurchaseTerms terms = DecidePurchase(purse, in.bet(), in.count());
    switch (terms.outcome) {
        case Purchase::kAccepted: {
            c.FreeSpCount.Add(in.count());
            // The bet from the terms, not the request: a request for 2.0000000004 on a waiting bet
            // of 2 stays at 2.
            c.Bet.Set(terms.bet);
            c.SpinType.Set(StoredSpinType(SpinType::kBuy));
            int64_t orderMs = c.OrderMs.Get();
            const std::string orderId = NextOrderID(caller.uid, clock, orderMs);
            c.OrderMs.Set(orderMs);
            // Nothing is charged yet: the series' first spin pays its price.
            rounds.push_back(
                RoundRecord(c, caller, orderMs,
                            {orderId, 0, SpinType::kBuy, terms.bet, 0, 0, 0, c.FreeSpCount.Get(), {}}));
            break;
        }
        case Purchase::kUnusable:
            QLOG_WARNF("buyFree refused: bet {} count {}", in.bet(), in.count());
            break;
        case Purchase::kRepricing:
            QLOG_WARNF("buyFree refused: bet {} while a series is pending at {}", in.bet(), purse.bet);
            break;
        case Purchase::kUnpayable:
            break;
    }
    // Read back from the cells for accepted and refused purchases alike: bet 3 against one series
    // waiting at 2 answers bet 2, count 1.
    ret.set_bet(c.Bet.Get());
    ret.set_count(c.FreeSpCount.Get());
    return ret;
}

}  // namespace

boost::asio::awaitable<slot::BuyFreeRet> BuyFree(player::Store& store, Caller caller,
                                                 const slot::BuyFreeReq& in, const Clock& clock) {
    // The lambda holds caller, in and clock by reference, so the request and the clock must live
    // until this awaitable completes.
    co_return co_await Transact<slot::BuyFreeRet>(
        store, caller, kBuyFreeAdmission, "BuyFree", [](Refusal) { return slot::BuyFreeRet{}; },
        [&](player::SlotCells& c, std::vector<player::SettledRound>& rounds) {
            return Buy(c, caller, in, clock, rounds);
        });
}

boost::asio::awaitable<slot::BuyFreeRet> BuyFree(player::Store& store, Caller caller,
                                                 const slot::BuyFreeReq& in) {
    co_return co_await BuyFree(store, std::move(caller), in, SystemClock());
}

}  // namespace qorm::ops
