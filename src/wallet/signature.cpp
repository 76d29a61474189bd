/*
 * Signs message bodies with HMAC-SHA256, checks such signatures and draws random request ids. Sign
 * and NewRequestId run InitSodium first; SignatureMatches gets there through Sign.
 */
#include "wallet/signature.hpp"

#include <sodium.h>

#include <array>
#include <stdexcept>

namespace qorm::wallet {
namespace {

void InitSodium() {
    // The static runs sodium_init once even with several threads; 1 means it was already
    // initialised, hence >= 0.
    static const bool ready = sodium_init() >= 0;
    if (!ready) throw std::runtime_error("libsodium failed to initialise");
}

std::string Hex(const unsigned char* bytes, size_t size) {
    // sodium_bin2hex also writes a terminating NUL: one extra byte, dropped afterwards.
    std::string hex(size * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), bytes, size);
    hex.pop_back();
    return hex;
}

}  // namespace

std::string Sign(std::string_view secret, std::string_view body) {
    InitSodium();
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(body.data()), body.size());
    std::array<unsigned char, crypto_auth_hmacsha256_BYTES> mac{};
    crypto_auth_hmacsha256_final(&state, mac.data());
    // The state derives from the secret, so it is wiped.
    sodium_memzero(&state, sizeof state);
    return Hex(mac.data(), mac.size());
}

bool SignatureMatches(std::string_view secret, std::string_view body, std::string_view signature) {
    const std::string expected = Sign(secret, body);
    // sodium_memcmp reads expected.size() bytes from both sides, so the lengths must agree first.
    if (signature.size() != expected.size()) return false;
    return sodium_memcmp(expected.data(), signature.data(), expected.size()) == 0;
}

std::string NewRequestId() {
    InitSodium();
    std::array<unsigned char, 16> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    return Hex(bytes.data(), bytes.size());
}

}  // namespace qorm::wallet
