#pragma once
// Raw pseudo-random generators and the two mappings every stream uses.
//
// - SplitMix64: 64-bit state; expands seeds and serves as the one-shot seeding generator.
// - Xoshiro256: xoshiro256** (256-bit state), the generator of every named stream and of randPro.
// - Pcg128: PCG XSL RR 128/64 with the published multiplier and increment; the process-wide
//   fallback generator.
// - UniformIntn: an integer uniform in [0, n) without modulo bias (Lemire's multiply-and-reject).
// - UniformFloat64: a real uniform in [0, 1) from the top 53 bits of one draw (1 never comes out).
//
// None of these types locks; they are plain values. Thread-safety is the owner's business
// (RandItem, FallbackRandom).
#include <array>
#include <cstdint>

namespace qorm::rng {

class SplitMix64 {
  public:
    explicit SplitMix64(uint64_t seed) noexcept : state_(seed) {}
    uint64_t Next() noexcept {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

  private:
    uint64_t state_;
};

class Xoshiro256 {
  public:
    // The four state words are the first four outputs of SplitMix64(seed), so every seed
    // (0 included) gives a valid, non-zero state.
    explicit Xoshiro256(uint64_t seed) noexcept {
        SplitMix64 sm(seed);
        for (auto& w : s_) w = sm.Next();
    }
    uint64_t Next() noexcept {
        const uint64_t result = Rotl(s_[1] * 5, 7) * 9;
        const uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = Rotl(s_[3], 45);
        return result;
    }

  private:
    static constexpr uint64_t Rotl(uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }
    std::array<uint64_t, 4> s_;
};

class Pcg128 {
  public:
    static constexpr unsigned __int128 kMultiplier =
        (static_cast<unsigned __int128>(0x2360ED051FC65DA4ULL) << 64) | 0x4385DF649FCCF645ULL;
    static constexpr unsigned __int128 kIncrement =
        (static_cast<unsigned __int128>(0x5851F42D4C957F2DULL) << 64) | 0x14057B7EF767814FULL;

    // Both 64-bit halves of the state are set to `seed`.
    explicit Pcg128(uint64_t seed) noexcept : state_((static_cast<unsigned __int128>(seed) << 64) | seed) {}

    // Advances the state, then returns (high ^ low) rotated right by the top six bits of the state.
    uint64_t Next() noexcept {
        state_ = state_ * kMultiplier + kIncrement;
        const auto hi = static_cast<uint64_t>(state_ >> 64);
        const auto lo = static_cast<uint64_t>(state_);
        const auto rot = static_cast<unsigned>(hi >> 58);
        const uint64_t x = hi ^ lo;
        return (x >> rot) | (x << ((64 - rot) & 63));
    }

  private:
    unsigned __int128 state_;
};

// Uniform integer in [0, n). A bound below 1 returns 0 without drawing.
template <typename Gen>
int64_t UniformIntn(Gen& gen, int64_t n) noexcept {
    if (n < 1) return 0;
    const auto bound = static_cast<uint64_t>(n);
    unsigned __int128 m = static_cast<unsigned __int128>(gen.Next()) * bound;
    auto low = static_cast<uint64_t>(m);
    if (low < bound) {
        const uint64_t threshold = (0 - bound) % bound;
        while (low < threshold) {
            m = static_cast<unsigned __int128>(gen.Next()) * bound;
            low = static_cast<uint64_t>(m);
        }
    }
    return static_cast<int64_t>(m >> 64);
}

// Uniform real in [0, 1) with 53 random bits.
template <typename Gen>
double UniformFloat64(Gen& gen) noexcept {
    return static_cast<double>(gen.Next() >> 11) * 0x1.0p-53;
}

}  // namespace qorm::rng
