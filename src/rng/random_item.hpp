#pragma once
// One named random stream (`RandItem`) and its seeding (`randValue`).
//
// A stream is a xoshiro256** generator and the mutex that every draw from it holds. Streams
// are created once and never copied, moved or reseeded.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "rng/generators.hpp"

namespace qorm::rng {

// Nanoseconds since the Unix epoch. Injected wherever a seed comes from the clock so that
// tests are repeatable.
using NanoClock = std::function<int64_t()>;

// The wall clock in nanoseconds since the Unix epoch.
int64_t SystemNanos() noexcept;

class RandItem {
  public:
    // The generator is seeded with `seed` (any value, 0 and negatives included).
    explicit RandItem(int64_t seed) noexcept : gen_(static_cast<uint64_t>(seed)) {}
    RandItem(const RandItem&) = delete;
    RandItem& operator=(const RandItem&) = delete;

    // Uniform in [0, n); 0 when n < 1. Holds the stream's lock for the draw.
    int64_t Intn(int64_t n) {
        std::lock_guard lock(mu_);
        return UniformIntn(gen_, n);
    }
    // Uniform in [0, 1). Holds the stream's lock for the draw.
    double Float64() {
        std::lock_guard lock(mu_);
        return UniformFloat64(gen_);
    }

  private:
    std::mutex mu_;
    Xoshiro256 gen_;  // guarded by mu_
};

// Seeds one stream from the clock with divisor `i` (not 0): s = now() / i (truncating),
// u = the first 64-bit output of a SplitMix64 seeded with s, the stream is seeded with u.
// Returns the stream and i + 1, the divisor of the next stream. A divisor of 0 is taken as 1.
std::pair<std::unique_ptr<RandItem>, int64_t> randValue(int64_t i, const NanoClock& now);

// The engine's own generator `randPro`: seeded once from the wall clock at first use, guarded
// by its own lock. Only the no-win board repair draws from it. Thread-safe.
RandItem& RandPro();
// Uniform in [0, n) from randPro; 0 when n < 1.
inline int64_t RandProIntn(int64_t n) { return RandPro().Intn(n); }

}  // namespace qorm::rng
