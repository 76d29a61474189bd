/*
 * Finds a player's slot, locks it and compares the token under that lock, so the caller receives
 * the very cells that were checked, still held.
 */
#include "ops/identity.hpp"

#include "ops/settings.hpp"
#include "player/token.hpp"
#include "shell/log.hpp"

namespace qorm::ops {

std::optional<LockedSlot> AuthorizedSlot(player::Registry& registry, std::string_view gameType,
                                         std::string_view uid, std::string_view token) {
    if (auto slot = registry.GetSlot(gameType, uid)) {
        // On a mismatch this goes out of scope, letting go of the slot before the warning is
        // logged.
        LockedSlot locked(std::move(slot));
        if (player::TokenEquals(token, locked.cells->Token.GetNewest(kBrand))) return locked;
    }
    QLOG_WARN("token error", uid, gameType);
    return std::nullopt;
}

}  // namespace qorm::ops
