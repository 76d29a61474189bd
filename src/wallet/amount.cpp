/*
 * Converts between the game's doubles and whole minor units, and between minor units and decimal
 * text. ExactMinor refuses an amount that is not whole where FloorMinor rounds it down; both scale
 * by a power of ten and allow a millionth of a unit for binary error. FormatAmount and ParseAmount
 * work on integers alone, so no rounding enters the text.
 */
#include "wallet/amount.hpp"

#include <cmath>

namespace qorm::wallet {
namespace {

double Scale(int decimals) {
    double s = 1;
    for (int i = 0; i < decimals; ++i) s *= 10;
    return s;
}

// Beyond this doubles no longer hold every whole number.
constexpr double kMostMinor = 9007199254740992.0;  // 2^53

}  // namespace

std::optional<int64_t> ExactMinor(double amount, int decimals) {
    if (!std::isfinite(amount) || amount < 0) return std::nullopt;
    const double scaled = amount * Scale(decimals);
    if (scaled > kMostMinor) return std::nullopt;
    const double whole = std::round(scaled);
    // Money is held at nine decimals: what is left beyond a millionth of a minor unit is a real
    // fraction, not the binary representation's.
    if (std::fabs(scaled - whole) > 1e-6) return std::nullopt;
    return static_cast<int64_t>(whole);
}

int64_t FloorMinor(double amount, int decimals) {
    if (!std::isfinite(amount) || amount <= 0) return 0;
    const double scaled = amount * Scale(decimals);
    if (scaled > kMostMinor) return static_cast<int64_t>(kMostMinor);
    // The added millionth keeps 28.999999999999996 (0.29 at 2 decimals) from flooring to 28.
    return static_cast<int64_t>(std::floor(scaled + 1e-6));
}

double FromMinor(int64_t minor, int decimals) { return static_cast<double>(minor) / Scale(decimals); }

std::string FormatAmount(int64_t minor, int decimals) {
    const bool negative = minor < 0;
    // In unsigned arithmetic, so that the smallest int64 has a magnitude too.
    uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(minor) : static_cast<uint64_t>(minor);
    std::string digits = std::to_string(magnitude);
    if (decimals > 0) {
        const auto d = static_cast<size_t>(decimals);
        // Pads to at least one digit before the point: 5 at 2 decimals becomes "005", then "0.05".
        if (digits.size() <= d) digits.insert(0, d + 1 - digits.size(), '0');
        digits.insert(digits.size() - d, 1, '.');
    }
    if (negative) digits.insert(0, 1, '-');
    return digits;
}

std::optional<int64_t> ParseAmount(std::string_view text, int decimals) {
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    const auto d = static_cast<size_t>(decimals);
    const size_t point = text.find('.');
    if (decimals == 0 ? point != std::string_view::npos
                      : point == std::string_view::npos || text.size() - point - 1 != d) {
        return std::nullopt;
    }
    const std::string_view whole = text.substr(0, decimals == 0 ? text.size() : point);
    // Eighteen digits fit an int64, so the loop below cannot overflow.
    if (whole.empty() || whole.size() + d > 18) return std::nullopt;
    int64_t v = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (decimals > 0 && i == point) continue;
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return negative ? -v : v;
}

}  // namespace qorm::wallet
