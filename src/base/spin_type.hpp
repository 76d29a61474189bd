#pragma once
// The kind of a spin, in one vocabulary for the engine, the money rules, the operations, the books
// and the player's slot. The values are the slot's stored "SpinType" (what the player's coming spin
// is) and the engine's request; they never change.
#include <cstdint>
#include <string_view>

namespace qorm {

enum class SpinType : int32_t {
    kNormal = 0,      // paid at its bet
    kFree = 1,        // a free spin: costs nothing (stored: of a series won on the board)
    kBuy = 2,         // the spin that starts a bought series, at its price (stored: a bought series waits)
    kBoughtFree = 3,  // a free spin of a bought series
};

// Whether the spin belongs to a bought series: its reels are the bought feature's.
constexpr bool Bought(SpinType t) { return t == SpinType::kBuy || t == SpinType::kBoughtFree; }

// The stored value of the slot's "SpinType" cell, and back (an unknown value reads as kNormal).
constexpr int64_t StoredSpinType(SpinType t) { return static_cast<int64_t>(t); }
constexpr SpinType SpinTypeOf(int64_t stored) {
    return stored >= 0 && stored <= 3 ? static_cast<SpinType>(stored) : SpinType::kNormal;
}

// The books' kind of a settled spin: "base", "free" or "buy".
constexpr std::string_view KindLabel(SpinType t) {
    switch (t) {
        case SpinType::kFree:
        case SpinType::kBoughtFree:
            return "free";
        case SpinType::kBuy:
            return "buy";
        case SpinType::kNormal:
            break;
    }
    return "base";
}

}  // namespace qorm
