#include "ops/money.hpp"

#include <limits>

namespace qorm::ops {

double BuyPrice(double bet, int64_t count) { return static_cast<double>(count) * bet * kBuyBonus; }

SpinTerms DecideSpin(const Purse& purse, double requestedBet) {
    SpinTerms t;
    const std::optional<double> asked = PlayableBet(requestedBet);
    if (!asked) {
        t.refusal = "server.bhf";
        return t;
    }
    t.asked = *asked;
    if (purse.fgCount > 0) {
        t.play = SpinType::kFree;
        t.bet = purse.bet;
    } else if (purse.freeSpCount > 0) {
        t.play = SpinType::kBuy;
        t.bet = purse.bet;
        t.cost = BuyPrice(purse.bet, 1);
    } else {
        t.play = SpinType::kNormal;
        t.bet = *asked;
        t.cost = *asked;
    }
    // A stored bet that cannot be played (a record from before bets were checked) is refused like
    // a bad request rather than handed to the engine.
    if (!PlayableBet(t.bet)) {
        t.refusal = "server.bhf";
    } else if (t.cost > purse.realBalance && t.cost > purse.balance) {
        t.refusal = "server.bz";
    }
    return t;
}

SpinType SpinTypeDuring(SpinType play, SpinType current) {
    switch (play) {
        case SpinType::kBuy:
            return SpinType::kBuy;
        case SpinType::kFree:
        case SpinType::kBoughtFree:
            return current == SpinType::kBoughtFree ? current : SpinType::kFree;
        case SpinType::kNormal:
            break;
    }
    return SpinType::kNormal;
}

SpinType SpinTypeAfter(SpinType play, SpinType during, int64_t fgCountAfter, int64_t freeSpCountAfter) {
    if (fgCountAfter <= 0 && freeSpCountAfter > 0) return SpinType::kBuy;
    if (play == SpinType::kBuy) return SpinType::kBoughtFree;
    return during;
}

PurchaseTerms DecidePurchase(const Purse& purse, double requestedBet, int64_t count) {
    PurchaseTerms t;
    const std::optional<double> bet = PlayableBet(requestedBet);
    if (!bet || count < 1 || purse.freeSpCount > std::numeric_limits<int64_t>::max() - count) {
        t.outcome = Purchase::kUnusable;
        return t;
    }
    t.bet = *bet;
    const bool pending = purse.fgCount > 0 || purse.freeSpCount > 0;
    if (pending && *bet != purse.bet) {
        t.outcome = Purchase::kRepricing;
        return t;
    }
    // Every series that will wait after this purchase must still be payable: otherwise the
    // first start would leave the next unpayable, and the player's spins refused behind it.
    const double price = BuyPrice(*bet, purse.freeSpCount + count);
    t.outcome =
        purse.realBalance >= price || purse.balance >= price ? Purchase::kAccepted : Purchase::kUnpayable;
    return t;
}

bool PurchaseLapses(const Purse& purse) {
    if (purse.freeSpCount <= 0) return false;
    // A series waiting at a bet that cannot be played would never start.
    if (!PlayableBet(purse.bet)) return true;
    const double price = BuyPrice(purse.bet, purse.freeSpCount);
    return price > purse.realBalance && price > purse.balance;
}

}  // namespace qorm::ops
