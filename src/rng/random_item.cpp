#include "rng/random_item.hpp"

#include <chrono>

namespace qorm::rng {

int64_t SystemNanos() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::pair<std::unique_ptr<RandItem>, int64_t> randValue(int64_t i, const NanoClock& now) {
    if (i == 0) i = 1;
    const int64_t t = now();
    // INT64_MIN / -1 overflows; no real clock reads that, but keep the division defined.
    const int64_t s = (i == -1) ? static_cast<int64_t>(0 - static_cast<uint64_t>(t)) : t / i;
    SplitMix64 temp(static_cast<uint64_t>(s));
    const auto u = static_cast<int64_t>(temp.Next());
    return {std::make_unique<RandItem>(u), i + 1};
}

RandItem& RandPro() {
    static RandItem pro(SystemNanos());
    return pro;
}

}  // namespace qorm::rng
