#pragma once
// The money rules' view of a slot.
#include "ops/money.hpp"
#include "player/slot.hpp"

namespace qorm::ops {

// An operator's player: its money is at the operator, whose wallet decides whether a bet is covered
// (the slot's balance is only the wallet's last word): the rules see a purse that covers any cost.
inline constexpr double kOperatorCover = 1e15;

inline Purse PurseOf(const player::SlotCells& c) {
    if (!c.Ops.Get().empty()) return {c.FreeSpCount.Get(), c.FgCount.Get(), c.Bet.Get(), 0, kOperatorCover};
    return {c.FreeSpCount.Get(), c.FgCount.Get(), c.Bet.Get(), c.RealBalance.Get(), c.Balance.Get()};
}

}  // namespace qorm::ops
