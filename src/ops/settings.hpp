#pragma once
// The game's fixed money settings.
#include <string_view>

namespace qorm::ops {

// Brand tag passed when the slot's token is read; changes no reply.
inline constexpr std::string_view kBrand = "ZB";
inline constexpr std::string_view kCurrency = "USD";
inline constexpr double kCurrencyRate = 10;
// Price factor of a bought free-spin series: one series costs bet x kBuyBonus.
inline constexpr double kBuyBonus = 100;

// The bet-options document sent unchanged in GetInfo's `betInfo`. The client reads it; the
// server never does.
extern const std::string_view kBetInfo;

}  // namespace qorm::ops
