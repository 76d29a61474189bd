#pragma once
// The money rules of the game: what a spin costs and plays as, whether a purchase of free-spin
// series is accepted, and when a waiting purchase lapses.
//
// Pure functions of a player's counters and the request; the spin, purchase and game-info
// operations and the simulator all decide through them. Every bet these rules hand back is a
// playable bet (see PlayableBet), so no request reaches the engine with a bet it refuses.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/number.hpp"
#include "base/spin_type.hpp"

namespace qorm::ops {

// Price factor of a bought free-spin series: one series costs bet x kBuyBonus.
inline constexpr double kBuyBonus = 100;

// What the rules read of a player.
struct Purse {
    int64_t freeSpCount = 0;  // bought series not started yet
    int64_t fgCount = 0;      // free spins left of the running series
    double bet = 0;           // the stored bet: of the last spin, or of the bought series
    double realBalance = 0;   // the second wallet
    double balance = 0;       // the main wallet

    bool operator==(const Purse&) const = default;
};

// The bet a request plays at, empty when it is refused (nine-decimal rounding above 0).
using qorm::PlayableBet;

// Price of `count` bought series at `bet`.
double BuyPrice(double bet, int64_t count);

// The terms of one spin. `refusal` is the reply's `err` when the spin may not be played
// ("server.bhf": no playable bet; "server.bz": neither wallet covers the cost), else empty.
struct SpinTerms {
    std::string_view refusal;
    // How the spin is paid for: kNormal (no free spins left, no bought series waiting: costs the
    // bet), kFree (free spins left: costs nothing, plays at the stored bet) or kBuy (a bought series
    // waits: costs its price and starts it, at the stored bet).
    SpinType play = SpinType::kNormal;
    double asked = 0;  // the request's bet at nine decimals (set unless the bet was refused)
    double bet = 0;    // the bet the spin plays at, answers with and stores
    double cost = 0;   // money taken on one wallet
};

// Free spins left come first; only once they are played does a bought series start. A series
// always plays at the bet at which it was won or bought, whatever bet the spin asks.
SpinTerms DecideSpin(const Purse& purse, double requestedBet);

// The wallet a spin settles win minus cost on: RealBalance when the cost is not above it.
inline bool SettlesOnRealBalance(double cost, double realBalance) { return cost <= realBalance; }

// The spin's type while the engine plays a spin paid as `play`, from the type the slot holds: a
// free spin of a bought series stays one.
SpinType SpinTypeDuring(SpinType play, SpinType current);
// The type the slot holds after the spin: a started purchase runs; once a series is over, a
// further bought one waits.
SpinType SpinTypeAfter(SpinType play, SpinType during, int64_t fgCountAfter, int64_t freeSpCountAfter);

// The outcome of a purchase of free-spin series.
enum class Purchase {
    kAccepted,
    kUnusable,   // no playable bet, a count below 1, or a waiting count that would overflow
    kRepricing,  // a series runs or waits at another bet: it would change what that series pays
    kUnpayable,  // neither wallet covers the price
};

struct PurchaseTerms {
    Purchase outcome = Purchase::kUnpayable;
    double bet = 0;  // the bet to store when accepted
};

// A purchase only checks that the price of every series waiting after it could be paid; the spin
// that starts a series pays for it.
// While free spins are left or bought series wait, only a purchase at the stored bet is accepted
// (it adds to the waiting count); any other is refused and changes nothing.
PurchaseTerms DecidePurchase(const Purse& purse, double requestedBet, int64_t count);

// Whether the waiting purchases have lapsed: neither wallet can pay them any more.
bool PurchaseLapses(const Purse& purse);

}  // namespace qorm::ops
