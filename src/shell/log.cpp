// Placeholder outputs until the configured logger is installed: entries are dropped.
#include "shell/log.hpp"

namespace qorm::log {

bool Enabled(Level) noexcept { return false; }
void Write(Level, Site, std::string_view) noexcept {}

}  // namespace qorm::log
