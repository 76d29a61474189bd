#pragma once
// The record of a settled round (a spin, or an accepted purchase): slot.SpinLogData in a
// history.Round with its time, as docs/rounds.md describes each field. The store keeps it with the
// commit that settles the round.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/spin_type.hpp"
#include "ops/caller.hpp"
#include "player/slot.hpp"
#include "player/store.hpp"

namespace qorm::ops {

struct RoundFacts {
    std::string_view orderId;
    int32_t mode = 0;
    SpinType type = SpinType::kNormal;
    double bet = 0;    // the round's bet
    double inBet = 0;  // what it charged
    double win = 0;
    double mul = 0;             // win over bet
    int64_t free = 0;           // free spins left (a purchase: series bought and not started)
    std::string_view spinList;  // the spin's images (none for a purchase)
};

// The round settled at `timeMs` on `c` (the cells as the round left them): its id and record.
player::SettledRound RoundRecord(const player::SlotCells& c, const Caller& caller, int64_t timeMs,
                                 const RoundFacts& f);

}  // namespace qorm::ops
