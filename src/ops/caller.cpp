/*
 * Decides whether a request's caller may act on a player slot. CheckCaller looks only at the
 * fields sent; Touch and Admit then compare the token with the slot's, and HoldPlayer asks the
 * store about the token and takes the player's lock. The cheap checks come first, so a malformed
 * request never reaches the store. Touch and HoldPlayer log a StoreError and answer kBusy, while
 * ReadAdmitted and Admit let it through to their caller.
 */
#include "ops/caller.hpp"

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <random>

#include "log/log.hpp"
#include "ops/settings.hpp"
#include "player/token.hpp"

namespace qorm::ops {

// The uid is checked first, so a request wrong in both ways gets kNoUid. A foreign game type is
// refused only if the admission carries a message for it; without one it passes. kNone says
// nothing yet about the token.
Refusal CheckCaller(const Caller& caller, const Admission& admission) {
    if (caller.uid.empty()) {
        QLOG_CLIENTF(admission.uidError);
        return Refusal::kNoUid;
    }
    if (admission.gameTypeError && caller.gameType != kGameType) {
        if (admission.gameTypeErrorNamesBoth) {
            QLOG_CLIENTF("{} {} {}", *admission.gameTypeError, log::Clip(caller.gameType), kGameType);
        } else {
            QLOG_CLIENTF(*admission.gameTypeError);
        }
        return Refusal::kGameType;
    }
    return Refusal::kNone;
}

namespace {

// Whether the caller's token is the slot's (none: no slot); logs a refusal.
bool TokenAdmits(const Caller& caller, std::optional<std::string_view> token) {
    // An unknown slot and a wrong token are logged and refused alike, so the answer does not tell
    // which it was.
    if (token && player::TokenEquals(caller.token, *token)) return true;
    WarnToken(caller);
    return false;
}

}  // namespace

// Gives null both for a missing slot and for a wrong token; on a refusal the lease just read is
// released on return.
boost::asio::awaitable<std::unique_ptr<player::Lease>> ReadAdmitted(player::Store& store,
                                                                    const Caller& caller) {
    std::unique_ptr<player::Lease> lease = co_await store.Read(caller.gameType, caller.uid);
    if (TokenAdmits(caller, lease ? std::optional(lease->cells().Token.GetNewest(kBrand)) : std::nullopt))
        co_return lease;
    co_return nullptr;
}

// The same comparison for a lease already read; unlike TokenAdmits it logs nothing.
bool HoldsToken(const Caller& caller, player::Lease& lease) {
    return player::TokenEquals(caller.token, lease.cells().Token.GetNewest(kBrand));
}

void WarnToken(const Caller& caller) {
    // A client's mistake (a stale session, a forged token): rate-limited like the others.
    QLOG_CLIENTF("token error{}{}", log::Clip(caller.uid), log::Clip(caller.gameType));
}

// Waits a random time that can grow with the attempt, so that rivals do not retry in step.
// Attempts count from 0: attempt 0 waits 0 to 999 microseconds, attempt 2 up to 2999. An attempt
// of -1 would make the divisor zero.
boost::asio::awaitable<void> ConflictPause(int attempt) {
    thread_local std::minstd_rand jitter(std::random_device{}());
    const auto pause = std::chrono::microseconds(jitter() % (1000 * static_cast<unsigned>(attempt + 1)));
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<Refusal> Touch(player::Store& store, const Caller& caller, const Admission& admission,
                                      std::string_view name, bool renewal) {
    if (const Refusal r = CheckCaller(caller, admission); r != Refusal::kNone) co_return r;
    try {
        // (Not a conditional expression around the co_awaits: GCC 12 miscompiles that.)
        std::optional<std::string> token;
        if (renewal) {
            token = co_await store.RenewToken(caller.gameType, caller.uid);
        } else {
            token = co_await store.ReadToken(caller.gameType, caller.uid);
        }
        // Both branches end in the same comparison, so a renewal is also refused when the store
        // returns no token or a different one.
        co_return TokenAdmits(caller, token) ? Refusal::kNone : Refusal::kToken;
    } catch (const player::StoreError& e) {
        store.LogFailure(name, e);
    }
    co_return Refusal::kBusy;
}

// The lease is set exactly when the refusal is kNone.
boost::asio::awaitable<Admitted> Admit(player::Store& store, const Caller& caller,
                                       const Admission& admission) {
    Admitted a;
    a.refusal = CheckCaller(caller, admission);
    if (a.refusal != Refusal::kNone) co_return a;
    a.lease = co_await ReadAdmitted(store, caller);
    if (!a.lease) a.refusal = Refusal::kToken;
    co_return a;
}

// The hold is set exactly when the refusal is kNone.
boost::asio::awaitable<Held> HoldPlayer(player::Store& store, const Caller& caller,
                                        const Admission& admission, std::string_view name) {
    Held held;
    held.refusal = CheckCaller(caller, admission);
    if (held.refusal != Refusal::kNone) co_return held;
    bool mayHold = false;
    try {
        // The token first, without the player's lock: a stranger's requests never queue before the
        // player's own.
        mayHold = co_await store.MayHoldToken(caller.gameType, caller.uid, caller.token);
    } catch (const player::StoreError& e) {
        store.LogFailure(name, e);
        held.refusal = Refusal::kBusy;
        co_return held;
    }
    if (!mayHold) {
        WarnToken(caller);
        held.refusal = Refusal::kToken;
        co_return held;
    }
    std::string key = player::SlotKey(caller.gameType, caller.uid);
    // A free lock is taken without suspending. The key is passed unmoved here because a failed try
    // still needs it for the wait below.
    if (std::optional<player::KeyedLocks::Hold> now = store.Locks().TryLock(key))
        held.hold.emplace(std::move(*now));
    if (!held.hold) {
        std::optional<player::KeyedLocks::Hold> waited =
            co_await store.Locks().Lock(std::move(key), store.LockWait());
        if (waited) held.hold.emplace(std::move(*waited));
    }
    // The player's earlier requests still hold it after the request's share of the time-out.
    if (!held.hold) held.refusal = Refusal::kBusy;
    co_return held;
}

}  // namespace qorm::ops
