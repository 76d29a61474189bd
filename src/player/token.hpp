#pragma once
// Login tokens.
#include <string>
#include <string_view>

namespace qorm::player {

// 128 bits from the operating system's random source, as 26 base-32 digits (0-9, a-v).
std::string NewToken();

// Compares a presented token with the stored one in time independent of where they differ.
// An empty token never matches.
bool TokenEquals(std::string_view presented, std::string_view stored);

}  // namespace qorm::player
