#pragma once
// Process-wide values written once during start-up and only read afterwards.
#include <string>

namespace qorm::app {

// The game's type tag, "QORM".
inline constexpr const char* kGameType = "QORM";

// The server's display name (the `Name` of the server section), set during start-up.
const std::string& ServerName();
void SetServerName(std::string name);

}  // namespace qorm::app
