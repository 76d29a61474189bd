#pragma once
// Message signatures between the server and an operator's wallet: lower-case hex of
// HMAC-SHA256(secret, body bytes), in the "X-Signature" header of every request and reply.
// Thread-safe (libsodium is initialised on first use).
#include <string>
#include <string_view>

namespace qorm::wallet {

inline constexpr char kSignatureHeader[] = "X-Signature";

std::string Sign(std::string_view secret, std::string_view body);
// Whether `signature` is the signature of `body`, compared in constant time.
bool SignatureMatches(std::string_view secret, std::string_view body, std::string_view signature);
// 32 lower-case hex characters from the system's random source: a request id.
std::string NewRequestId();

}  // namespace qorm::wallet
