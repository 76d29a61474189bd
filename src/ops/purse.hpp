#pragma once
// The money rules' view of a slot.
#include "ops/money.hpp"
#include "player/slot.hpp"

namespace qorm::ops {

inline Purse PurseOf(const player::SlotCells& c) {
    return {c.FreeSpCount.Get(), c.FgCount.Get(), c.Bet.Get(), c.RealBalance.Get(), c.Balance.Get()};
}

}  // namespace qorm::ops
