#pragma once
// Amounts at an operator's wallet: whole numbers of the currency's smallest unit ("minor units",
// 1/10^decimals of the currency), written on the wire as decimal texts with exactly `decimals`
// fractional digits ("250.40" at 2). The game holds money as doubles at nine decimals; these are
// the only conversions between the two. Pure functions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qorm::wallet {

// The most fractional digits an operator may use (the game's own precision).
inline constexpr int kMaxDecimals = 9;

// `amount` in minor units when it is a whole number of them (a bet must be); nothing otherwise,
// and for amounts that are negative, not finite or beyond 2^53 minor units.
std::optional<int64_t> ExactMinor(double amount, int decimals);
// `amount` rounded down to minor units (a win); 0 for amounts that are not positive numbers.
int64_t FloorMinor(double amount, int decimals);
// Minor units as the game's double.
double FromMinor(int64_t minor, int decimals);
// "-12.30": an optional minus, the whole part, and exactly `decimals` fractional digits (none and
// no point at 0 decimals).
std::string FormatAmount(int64_t minor, int decimals);
// The inverse of FormatAmount, strictly: nothing for any other text (a leading '+', blanks, a
// missing or extra digit, more than 18 digits).
std::optional<int64_t> ParseAmount(std::string_view text, int decimals);

}  // namespace qorm::wallet
