#pragma once
// Randomness that cannot be predicted from the outside.
//
// - OsRandomBytes: bytes from the operating system's random source (getrandom(2)).
// - ChaCha20: the ChaCha20 keystream (libsodium) as 64-bit words, its key and nonce drawn whole
//   from the operating system. Outputs reveal nothing about the next ones. The keystream is
//   made 16 blocks (1 KiB) at a time into a buffer that the draws consume.
//
// ChaCha20 does not lock; it is a plain value whose owner serialises draws (RandItem).
#include <array>
#include <cstddef>
#include <cstdint>

namespace qorm::rng {

// Fills `out` with `n` bytes from getrandom(2), resuming after interruptions. Throws
// std::system_error when the operating system refuses.
void OsRandomBytes(void* out, std::size_t n);

class ChaCha20 {
  public:
    static constexpr std::size_t kKeyBytes = 32;
    static constexpr std::size_t kNonceBytes = 8;
    using Key = std::array<unsigned char, kKeyBytes>;
    using Nonce = std::array<unsigned char, kNonceBytes>;

    // Key and nonce from the operating system.
    ChaCha20();
    // A given key and nonce (tests: the keystream is then known).
    ChaCha20(const Key& key, const Nonce& nonce) noexcept;
    ~ChaCha20();
    ChaCha20(const ChaCha20&) = delete;
    ChaCha20& operator=(const ChaCha20&) = delete;

    uint64_t Next() noexcept {
        if (pos_ == kWords) Refill();
        return buf_[pos_++];
    }

  private:
    static constexpr std::size_t kWords = 128;  // 16 blocks of 64 bytes
    void Refill() noexcept;

    Key key_;
    Nonce nonce_;
    uint64_t block_ = 0;  // block counter of the next refill
    std::array<uint64_t, kWords> buf_;
    std::size_t pos_ = kWords;
};

}  // namespace qorm::rng
