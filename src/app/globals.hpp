#pragma once
// Constants of the process.

namespace qorm::app {

// The game's type tag, "QORM".
inline constexpr const char* kGameType = "QORM";

}  // namespace qorm::app
