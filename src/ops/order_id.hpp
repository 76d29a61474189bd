#pragma once
// Order ids of spins. Stateless; safe from any thread.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.hpp"

namespace qorm::ops {

// `uid` followed by the clock's wall time in milliseconds written in base 32 (0-9, a-v).
std::string GenOrderID(std::string_view uid, const Clock& clock);
// The same for a given millisecond time.
std::string GenOrderIDAt(std::string_view uid, int64_t unix_millis);

}  // namespace qorm::ops
