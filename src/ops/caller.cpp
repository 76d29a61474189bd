#include "ops/caller.hpp"

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <random>
#include <thread>

#include "app/globals.hpp"
#include "log/log.hpp"
#include "ops/settings.hpp"
#include "player/token.hpp"

namespace qorm::ops {

Refusal CheckCaller(const Caller& caller, const Admission& admission) {
    if (caller.uid.empty()) {
        QLOG_ERRORF(admission.uidError);
        return Refusal::kNoUid;
    }
    if (admission.gameTypeError && caller.gameType != app::kGameType) {
        if (admission.gameTypeErrorNamesBoth) {
            QLOG_ERRORF("{} {} {}", *admission.gameTypeError, log::Clip(caller.gameType), app::kGameType);
        } else {
            QLOG_ERRORF(*admission.gameTypeError);
        }
        return Refusal::kGameType;
    }
    return Refusal::kNone;
}

namespace {

// Whether the caller's token is the slot's (none: no slot); logs a refusal.
bool TokenAdmits(const Caller& caller, std::optional<std::string_view> token) {
    if (token && player::TokenEquals(caller.token, *token)) return true;
    QLOG_WARN("token error", log::Clip(caller.uid), log::Clip(caller.gameType));
    return false;
}

}  // namespace

boost::asio::awaitable<std::unique_ptr<player::Lease>> ReadAdmitted(player::Store& store,
                                                                    const Caller& caller, bool toCommit) {
    std::unique_ptr<player::Lease> lease;
    if (toCommit) {
        lease = co_await store.ReadToCommit(caller.gameType, caller.uid);
    } else {
        lease = co_await store.Read(caller.gameType, caller.uid);
    }
    if (lease && !lease->verified() &&
        !player::TokenEquals(caller.token, lease->cells().Token.GetNewest(kBrand))) {
        // What this process last committed says otherwise: a login may have replaced the slot since.
        lease.reset();
        lease = co_await store.Read(caller.gameType, caller.uid);
    }
    if (TokenAdmits(caller, lease ? std::optional(lease->cells().Token.GetNewest(kBrand)) : std::nullopt))
        co_return lease;
    co_return nullptr;
}

boost::asio::awaitable<void> ConflictPause(int attempt) {
    thread_local std::minstd_rand jitter(static_cast<unsigned>(
        std::hash<std::thread::id>{}(std::this_thread::get_id()) ^
        static_cast<size_t>(std::chrono::steady_clock::now().time_since_epoch().count())));
    const auto pause = std::chrono::microseconds(jitter() % (1000 * static_cast<unsigned>(attempt + 1)));
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<Refusal> Touch(player::Store& store, const Caller& caller, const Admission& admission,
                                      std::string_view name) {
    if (const Refusal r = CheckCaller(caller, admission); r != Refusal::kNone) co_return r;
    try {
        const std::optional<std::string> token = co_await store.ReadToken(caller.gameType, caller.uid);
        co_return TokenAdmits(caller, token) ? Refusal::kNone : Refusal::kToken;
    } catch (const player::StoreError& e) {
        player::LogStoreFailure(name, e);
    }
    co_return Refusal::kBusy;
}

boost::asio::awaitable<Admitted> Admit(player::Store& store, const Caller& caller,
                                       const Admission& admission) {
    Admitted a;
    a.refusal = CheckCaller(caller, admission);
    if (a.refusal != Refusal::kNone) co_return a;
    a.lease = co_await ReadAdmitted(store, caller);
    if (!a.lease) a.refusal = Refusal::kToken;
    co_return a;
}

}  // namespace qorm::ops
