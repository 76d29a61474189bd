#include "ops/caller.hpp"

#include "app/globals.hpp"
#include "log/log.hpp"
#include "ops/settings.hpp"
#include "player/token.hpp"

namespace qorm::ops {

Admitted Admit(player::Registry& registry, const Caller& caller, const Admission& admission) {
    Admitted a;
    if (caller.uid.empty()) {
        QLOG_ERRORF(admission.uidError);
        a.refusal = Refusal::kNoUid;
        return a;
    }
    if (admission.gameTypeError && caller.gameType != app::kGameType) {
        if (admission.gameTypeErrorNamesBoth) {
            QLOG_ERRORF("{} {} {}", *admission.gameTypeError, log::Clip(caller.gameType), app::kGameType);
        } else {
            QLOG_ERRORF(*admission.gameTypeError);
        }
        a.refusal = Refusal::kGameType;
        return a;
    }
    if (auto slot = registry.GetSlot(caller.gameType, caller.uid)) {
        LockedSlot locked(std::move(slot));
        if (player::TokenEquals(caller.token, locked.cells->Token.GetNewest(kBrand))) {
            a.slot.emplace(std::move(locked));
            return a;
        }
    }
    QLOG_WARN("token error", log::Clip(caller.uid), log::Clip(caller.gameType));
    a.refusal = Refusal::kToken;
    return a;
}

}  // namespace qorm::ops
