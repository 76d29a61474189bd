#pragma once
// One named random stream (`RandItem`) and how streams are made (`randValue`).
//
// A stream is a generator and the mutex that every draw from it holds: the secure generator
// (ChaCha20 keyed from the operating system) for every stream the server draws from, or
// xoshiro256** from a given seed where a run must repeat (tests, the simulator). Streams are
// created once and never copied, moved or reseeded.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "rng/generators.hpp"
#include "rng/secure.hpp"

namespace qorm::rng {

class RandItem {
  public:
    // The fast generator seeded with `seed` (any value, 0 and negatives included). Repeatable.
    explicit RandItem(int64_t seed) noexcept
        : gen_(std::in_place_type<Xoshiro256>, static_cast<uint64_t>(seed)) {}
    // The secure generator, its whole state drawn from the operating system.
    struct Secure {};
    explicit RandItem(Secure) : gen_(std::in_place_type<ChaCha20>) {}
    RandItem(const RandItem&) = delete;
    RandItem& operator=(const RandItem&) = delete;

    // Uniform in [0, n); 0 when n < 1. Holds the stream's lock for the draw.
    int64_t Intn(int64_t n) {
        std::lock_guard lock(mu_);
        return std::visit([n](auto& g) { return UniformIntn(g, n); }, gen_);
    }
    // Uniform in [0, 1). Holds the stream's lock for the draw.
    double Float64() {
        std::lock_guard lock(mu_);
        return std::visit([](auto& g) { return UniformFloat64(g); }, gen_);
    }
    // The next raw 64-bit output. Holds the stream's lock.
    uint64_t Uint64() {
        std::lock_guard lock(mu_);
        return std::visit([](auto& g) { return g.Next(); }, gen_);
    }
    bool IsSecure() const noexcept { return std::holds_alternative<ChaCha20>(gen_); }

  private:
    std::mutex mu_;
    std::variant<Xoshiro256, ChaCha20> gen_;  // guarded by mu_
};

// Makes the stream of divisor `divisor` (1 for a set's default stream, 2, 3, ... for its named
// streams in order).
using StreamFactory = std::function<std::unique_ptr<RandItem>(int64_t divisor)>;

// A secure stream seeded from the operating system; the divisor plays no part. The server's
// streams are all made so.
std::unique_ptr<RandItem> SecureStream(int64_t divisor);

// Repeatable streams for tests and tools: the stream of divisor i is the fast generator seeded
// with the first output of SplitMix64(base / i) (truncating; a divisor of 0 is taken as 1).
StreamFactory SeededStreams(int64_t base);

// The stream of divisor `i` (0 taken as 1) and i + 1, the divisor of the next stream.
std::pair<std::unique_ptr<RandItem>, int64_t> randValue(int64_t i, const StreamFactory& make);

// The engine's own generator `randPro`: a secure stream made at first use, guarded by its own
// lock. Only the no-win board repair draws from it. Thread-safe.
RandItem& RandPro();
// Uniform in [0, n) from randPro; 0 when n < 1.
inline int64_t RandProIntn(int64_t n) { return RandPro().Intn(n); }

}  // namespace qorm::rng
