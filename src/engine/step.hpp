#pragma once
// The amounts and awards of one board image, as the engine computes them.
#include <cstdint>

namespace qorm::engine {

// Amounts are multiples of the bet until the driver turns them into money. Field meanings are
// those of gamedata::ImagesItem.
struct ImageFields {
    double WinGold = 0;
    double TumbleWinGold = 0;
    double FreeGold = 0;
    double TotalWinGold = 0;
    int64_t FreeSpins = 0;
    int64_t GainedFreeSpins = 0;
    bool WonFreeSpins = false;
    bool MaxWin = false;
};

}  // namespace qorm::engine
