/*
 * Fetches random bytes from the operating system and turns a key and nonce into a keystream read
 * as 64-bit words. Refill overwrites the used-up buffer with the next stretch of keystream and
 * moves the block counter on.
 */
#include "rng/secure.hpp"

#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace qorm::rng {

void OsRandomBytes(void* out, std::size_t n) {
    auto* p = static_cast<unsigned char*>(out);
    while (n > 0) {
        // getrandom may return fewer bytes than asked for, so the loop goes on from where it
        // stopped.
        const ssize_t got = ::getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        p += got;
        n -= static_cast<std::size_t>(got);
    }
}

ChaCha20::ChaCha20() {
    // Picks libsodium's fastest ChaCha20 for this processor; safe to call from any thread, again.
    static const int ready = sodium_init();
    if (ready < 0) throw std::runtime_error("libsodium cannot start");
    OsRandomBytes(key_.data(), key_.size());
    OsRandomBytes(nonce_.data(), nonce_.size());
}

ChaCha20::ChaCha20(const Key& key, const Nonce& nonce) noexcept : key_(key), nonce_(nonce) {
    static const int ready = sodium_init();
    (void)ready;
}

ChaCha20::~ChaCha20() {
    // Unlike a plain memset, this wipe is not optimised away.
    sodium_memzero(key_.data(), key_.size());
    sodium_memzero(buf_.data(), sizeof buf_);
}

void ChaCha20::Refill() noexcept {
    auto* bytes = reinterpret_cast<unsigned char*>(buf_.data());
    std::memset(bytes, 0, sizeof buf_);
    // The keystream XORed onto zeros is the keystream itself.
    crypto_stream_chacha20_xor_ic(bytes, bytes, sizeof buf_, nonce_.data(), block_, key_.data());
    // 1024 / 64 = 16 blocks, so the next refill starts where this one ended.
    block_ += sizeof buf_ / 64;
    pos_ = 0;
}

}  // namespace qorm::rng
