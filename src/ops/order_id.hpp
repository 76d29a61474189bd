#pragma once
// Order ids of rounds (spins and purchases). Stateless; safe from any thread.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.hpp"

namespace qorm::ops {

// `uid` followed by the clock's wall time in milliseconds written in base 32 (0-9, a-v).
std::string GenOrderID(std::string_view uid, const Clock& clock);
// The same for a given millisecond time.
std::string GenOrderIDAt(std::string_view uid, int64_t unix_millis);
// The player's next order id: at the clock's millisecond, or at the one after the player's last
// order id (`lastMillis`, which it moves on) when that is not earlier, so that no two of a player's
// rounds share one. Several servers keep this across them: the cell is committed with the round.
std::string NextOrderID(std::string_view uid, const Clock& clock, int64_t& lastMillis);

}  // namespace qorm::ops
