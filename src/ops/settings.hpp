#pragma once
// The game's fixed money settings.
#include <string_view>

#include "ops/money.hpp"

namespace qorm::ops {

// The game's type tag: the "gt" every game request presents.
inline constexpr std::string_view kGameType = "QORM";

// Brand tag passed when the slot's token is read; changes no reply.
inline constexpr std::string_view kBrand = "ZB";
inline constexpr std::string_view kCurrency = "USD";
inline constexpr double kCurrencyRate = 10;

// The bet-options document sent unchanged in GetInfo's `betInfo`. The client reads it; the
// server never does.
extern const std::string_view kBetInfo;

}  // namespace qorm::ops
