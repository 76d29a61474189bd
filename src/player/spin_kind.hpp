#pragma once
// The values of a slot's `SpinType` cell: what the coming spin of the player is.
#include <cstdint>

namespace qorm::player {

enum SpinKind : int64_t {
    kSpinNormal = 0,    // normal spin
    kSpinFree = 1,      // free spin of a series won on the board
    kSpinBuyWaits = 2,  // a bought series waits: the next spin forces the trigger
    kSpinBuyRuns = 3,   // a bought series runs
};

}  // namespace qorm::player
