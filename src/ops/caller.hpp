#pragma once
// Who calls a game operation, and how each operation admits its caller.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "player/registry.hpp"

namespace qorm::ops {

// The caller's identity as its request presented it (the "uid", "gt" and "token" headers),
// neither trimmed nor validated.
struct Caller {
    std::string uid;
    std::string gameType;
    std::string token;
};

// A slot held under its lock for the rest of an operation.
struct LockedSlot {
    explicit LockedSlot(std::shared_ptr<player::Slot> s) : slot(std::move(s)), cells(*slot) {}
    std::shared_ptr<player::Slot> slot;
    player::Slot::Guard cells;
};

// How an operation admits its caller, in this order: a uid must be present (else `uidError` is
// logged at error level); when `gameTypeError` is set, the game type must be exactly "QORM" (else
// that error is logged, followed by a blank, the presented and the expected game type when
// `gameTypeErrorNamesBoth`); then the slot of (game type, uid) must exist and hold the presented
// token (else the warning "token error" with the uid and game type).
struct Admission {
    std::string_view uidError;
    std::optional<std::string_view> gameTypeError;
    bool gameTypeErrorNamesBoth = false;
};

// The admissions of the game routes, side by side: getInfo, getFreeInfo and buyFree compare the
// game type; spin and heartbeat use it as sent (a foreign one only finds no slot).
inline constexpr Admission kGetInfoAdmission{"GetInfo uid error \n", "gameType error \n", true};
inline constexpr Admission kGetFreeInfoAdmission{"GetInfo uid error \n", "gameType error \n"};
inline constexpr Admission kBuyFreeAdmission{"uid error \n", "gameType error \n"};
inline constexpr Admission kSpinAdmission{"Spin uid error \n", std::nullopt};
inline constexpr Admission kHeartAdmission{"Spin uid error \n", std::nullopt};

enum class Refusal { kNone, kNoUid, kGameType, kToken };

struct Admitted {
    std::optional<LockedSlot> slot;  // set when admitted
    Refusal refusal = Refusal::kNone;
    explicit operator bool() const { return slot.has_value(); }
    player::SlotCells& cells() { return *slot->cells; }
};

// Admits `caller` by `admission` (logging the refusal). Looking up an existing slot moves its
// lookup time forward whether or not the token matches; no slot is ever created here.
Admitted Admit(player::Registry& registry, const Caller& caller, const Admission& admission);

}  // namespace qorm::ops
