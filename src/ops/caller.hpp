#pragma once
// Who calls a game operation, how each operation admits its caller, and the one way every game
// operation runs against the store (`Transact`).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/coro.hpp"
#include "log/log.hpp"
#include "player/registry.hpp"
#include "player/store.hpp"

namespace qorm::ops {

// The caller's identity as its request presented it (the "uid", "gt" and "token" headers),
// neither trimmed nor validated.
struct Caller {
    std::string uid;
    std::string gameType;
    std::string token;
};

// How an operation admits its caller, in this order: a uid must be present (else `uidError` is
// logged as a client's mistake, QLOG_CLIENTF); when `gameTypeError` is set, the game type must be
// exactly "QORM" (else that error is logged so, followed by a blank, the presented and the expected game type
// when `gameTypeErrorNamesBoth`); then the slot of (game type, uid) must exist and hold the presented token
// (else the warning "token error" with the uid and game type).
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
inline constexpr Admission kHistoryAdmission{"History uid error \n", "gameType error \n"};

// Why a caller was not served: refused by its admission, or (kBusy) the store failed or the
// player's slot kept changing under the operation.
enum class Refusal { kNone, kNoUid, kGameType, kToken, kBusy };

// The checks of `admission` that need no slot (uid, game type), logging a refusal.
Refusal CheckCaller(const Caller& caller, const Admission& admission);

// The caller's slot as read from the store when it exists and holds the presented token; else
// null, with the "token error" warning. Reading an existing slot moves its idle deadline forward
// whether or not the token matches; no slot is ever created here. Throws player::StoreError.
boost::asio::awaitable<std::unique_ptr<player::Lease>> ReadAdmitted(player::Store& store,
                                                                    const Caller& caller);

// Whether `lease`'s slot holds the presented token, without logging.
bool HoldsToken(const Caller& caller, player::Lease& lease);
// Logs the "token error" warning of a refused caller.
void WarnToken(const Caller& caller);

struct Admitted {
    std::unique_ptr<player::Lease> lease;  // set when admitted
    Refusal refusal = Refusal::kNone;
    explicit operator bool() const { return lease != nullptr; }
    player::SlotCells& cells() { return lease->cells(); }
};

// CheckCaller, then ReadAdmitted.
boost::asio::awaitable<Admitted> Admit(player::Store& store, const Caller& caller,
                                       const Admission& admission);

// A player's operation gives up after this many commits that found the slot changed.
inline constexpr int kMaxAttempts = 10;

// After the `attempt`-th commit (from 0) found the slot changed: a random pause of up to
// attempt + 1 milliseconds, so that two processes busy with one player take turns instead of
// spoiling each other's commits in step.
boost::asio::awaitable<void> ConflictPause(int attempt);

// Runs one operation of `caller` on the store: the checks of `admission`; the token, asked of the
// store without the player's lock (Store::MayHoldToken), so that requests with a wrong token never
// wait for the player's lock nor hold up the player's own requests; then, holding the player's
// lock (waited for at most Store::LockWait, else kBusy), the read of the slot
// (Store::ReadToCommit), `body(cells)` (which decides, plays and changes the cells) and the commit
// of the changes against the version read (a refusal commits no change, which still confirms the
// version; so does a token refusal, which is decided on what the read answered). When another
// process changed the slot in between, all of it runs again from the read (at most kMaxAttempts
// times), so a result is never applied to a state it was not decided on. The reply is `body`'s; a
// refusal answers `refused(why)`: the admission's refusal, or kBusy when the store failed (logged
// at error level; nothing changed: a commit whose reply was lost is answered by what the store
// holds, see the store), the lock was not had in time, or the attempts ran out.
// The first half of Transact: the checks of `admission`, the token asked of the store, then the
// player's lock. The hold, or why the caller is refused.
struct Held {
    std::optional<player::KeyedLocks::Hold> hold;
    Refusal refusal = Refusal::kNone;
};
boost::asio::awaitable<Held> HoldPlayer(player::Store& store, const Caller& caller,
                                        const Admission& admission, std::string_view name);

// The second half of Transact, for an operation that holds the player's lock already (HoldPlayer):
// the read, `body` and the commit, again from the read after a conflict. `body` takes the cells
// and the lease's rounds, or the cells only, or the whole lease.
template <typename Ret, typename Refused, typename Body>
boost::asio::awaitable<Ret> TransactHeld(player::Store& store, const Caller& caller, std::string_view name,
                                         Refused refused, Body body) {
    try {
        for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
            std::unique_ptr<player::Lease> lease = co_await store.ReadToCommit(caller.gameType, caller.uid);
            if (!lease) {
                WarnToken(caller);
                co_return refused(Refusal::kToken);
            }
            const bool admitted = HoldsToken(caller, *lease);
            Ret ret = refused(Refusal::kToken);
            if (admitted) {
                if constexpr (std::is_invocable_v<Body&, player::Lease&>) {
                    ret = body(*lease);
                } else if constexpr (std::is_invocable_v<Body&, player::SlotCells&,
                                                         std::vector<player::SettledRound>&>) {
                    ret = body(lease->cells(), lease->rounds());
                } else {
                    ret = body(lease->cells());
                }
            }
            bool committed = false;
            try {
                committed = co_await store.Commit(*lease);
            } catch (const player::StoreError&) {
                store.NoteCommit(CommitResult::kError);
                throw;
            }
            store.NoteCommit(committed ? CommitResult::kOk : CommitResult::kConflict);
            if (committed) {
                if (!admitted) WarnToken(caller);
                store.NoteSettled(lease->rounds());
                co_return ret;
            }
            if (attempt + 1 < kMaxAttempts) co_await ConflictPause(attempt);
        }
        QLOG_WARNF("{}: the slot of {} changed under {} attempts; refused", name, log::Clip(caller.uid),
                   kMaxAttempts);
    } catch (const player::StoreError& e) {
        store.LogFailure(name, e);
    }
    co_return refused(Refusal::kBusy);
}

template <typename Ret, typename Refused, typename Body>
boost::asio::awaitable<Ret> Transact(player::Store& store, const Caller& caller, const Admission& admission,
                                     std::string_view name, Refused refused, Body body) {
    Held held = co_await HoldPlayer(store, caller, admission, name);
    if (!held.hold) co_return refused(held.refusal);
    co_return co_await TransactHeld<Ret>(store, caller, name, refused, std::move(body));
}

// Admits `caller` on one read of the slot, without the player's lock and without a commit, for an
// operation that needs nothing of the slot but its existence and token (the heartbeat): a token is
// written once, by the login that makes the slot, so reading it needs no lock even beside a spin
// changing the same slot in memory. The read moves the slot's idle deadline. kBusy when the store
// failed (logged at error level). `renewal`: the caller answers alike whatever the token (the
// heartbeat), so the store may answer from what this process renewed lately (Store::RenewToken).
boost::asio::awaitable<Refusal> Touch(player::Store& store, const Caller& caller, const Admission& admission,
                                      std::string_view name, bool renewal = false);

}  // namespace qorm::ops
