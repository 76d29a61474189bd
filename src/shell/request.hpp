#pragma once
// Order ids, amount trimming and the alert hook. Stateless; safe from any thread.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "shell/number.hpp"

namespace qorm::shell {

// `uid` followed by the clock's wall time in milliseconds written in base 32 (0-9, a-v).
std::string GenOrderID(std::string_view uid, const Clock& clock);
// The same for a given millisecond time.
std::string GenOrderIDAt(std::string_view uid, int64_t unix_millis);

// The alert hook of the error middleware. Records and sends nothing.
void DingLogCatch(std::string_view service, std::string_view message, int64_t t);

}  // namespace qorm::shell
