#pragma once
// The caller of a game operation: its slot, locked, once the token has been checked.
#include <memory>
#include <optional>
#include <string_view>

#include "player/registry.hpp"

namespace qorm::ops {

// A slot held under its lock for the rest of an operation.
struct LockedSlot {
    explicit LockedSlot(std::shared_ptr<player::Slot> s) : slot(std::move(s)), cells(*slot) {}
    std::shared_ptr<player::Slot> slot;
    player::Slot::Guard cells;
};

// Looks the slot of (gameType, uid) up and checks the presented token against the stored one.
// No slot, an empty token or a different one is refused alike: a warning "token error" with the
// uid and game type is logged and nothing is returned. Looking up an existing slot moves its
// lookup time forward whether or not the token matches.
std::optional<LockedSlot> AuthorizedSlot(player::Registry& registry, std::string_view gameType,
                                         std::string_view uid, std::string_view token);

}  // namespace qorm::ops
