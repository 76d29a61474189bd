/*
 * Builds random streams, either secure ones or repeatable ones whose seed is derived from a base
 * and a divisor.
 */
#include "rng/random_item.hpp"

namespace qorm::rng {

std::unique_ptr<RandItem> SecureStream(int64_t /*divisor*/) {
    return std::make_unique<RandItem>(RandItem::Secure{});
}

StreamFactory SeededStreams(int64_t base) {
    return [base](int64_t i) {
        if (i == 0) i = 1;
        // INT64_MIN / -1 overflows; keep the division defined.
        const int64_t s = (i == -1) ? static_cast<int64_t>(0 - static_cast<uint64_t>(base)) : base / i;
        // Equal quotients give identical streams: with base 10, divisors 6 and 7 both seed from 1.
        SplitMix64 temp(static_cast<uint64_t>(s));
        return std::make_unique<RandItem>(static_cast<int64_t>(temp.Next()));
    };
}

std::pair<std::unique_ptr<RandItem>, int64_t> randValue(int64_t i, const StreamFactory& make) {
    // Inputs 0 and 1 both make stream 1 and return 2.
    if (i == 0) i = 1;
    return {make(i), i + 1};
}

RandItem& RandPro() {
    static RandItem pro(RandItem::Secure{});
    return pro;
}

}  // namespace qorm::rng
