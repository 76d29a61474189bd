#pragma once
#include <cmath>
#include <optional>

namespace qorm {

// `v` rounded to nine decimals: times 1e9, rounded to the nearest whole number with halves away
// from zero, divided by 1e9.
inline double ParseFloat64(double v) { return std::round(v * 1e9) / 1e9; }

// The bet a request plays at: `requested` rounded to nine decimals, as the wallets and the stored
// bet keep money. Empty when that rounding is not a finite number above 0 (NaN, infinities, 0,
// negatives, anything below 0.0000000005, anything too large to round); such a bet is refused by
// the operations and by the engine alike.
inline std::optional<double> PlayableBet(double requested) {
    const double bet = ParseFloat64(requested);
    if (!std::isfinite(bet) || !(bet > 0)) return std::nullopt;
    return bet;
}

}  // namespace qorm
