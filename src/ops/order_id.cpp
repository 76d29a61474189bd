/*
 * Builds order ids by appending a millisecond time in base 32 to the uid.
 */
#include "ops/order_id.hpp"

#include <algorithm>

namespace qorm::ops {

std::string GenOrderIDAt(std::string_view uid, int64_t unix_millis) {
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuv";
    char buf[16];
    size_t n = 0;
    auto v = static_cast<uint64_t>(unix_millis);
    // Digits come out lowest first and are read back in reverse; the loop runs once for 0, giving
    // "0".
    do {
        buf[n++] = kDigits[v & 31U];
        v >>= 5;
    } while (v != 0);
    std::string id(uid);
    id.reserve(uid.size() + n);
    while (n > 0) id.push_back(buf[--n]);
    return id;
}

std::string GenOrderID(std::string_view uid, const Clock& clock) {
    return GenOrderIDAt(uid, clock.UnixMillis());
}

std::string NextOrderID(std::string_view uid, const Clock& clock, int64_t& lastMillis) {
    // With a last id at 1000 and the clock at 990, this gives 1001.
    lastMillis = std::max(clock.UnixMillis(), lastMillis + 1);
    return GenOrderIDAt(uid, lastMillis);
}

}  // namespace qorm::ops
