/*
 * Holds one process-wide name, built on first use; references handed out see later changes.
 */
#include "app/globals.hpp"

namespace qorm::app {
namespace {
std::string& ServerNameStore() {
    static std::string name;
    return name;
}
}  // namespace

const std::string& ServerName() { return ServerNameStore(); }
void SetServerName(std::string name) { ServerNameStore() = std::move(name); }

}  // namespace qorm::app
