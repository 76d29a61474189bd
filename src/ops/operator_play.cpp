#include "ops/operator_play.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <unordered_map>
#include <unordered_set>

#include "log/log.hpp"
#include "ops/caller.hpp"
#include "ops/order_id.hpp"
#include "ops/settings.hpp"
#include "player/login.hpp"
#include "player/registry.hpp"
#include "player/token.hpp"
#include "wallet/amount.hpp"

namespace qorm::ops {

namespace net = boost::asio;

namespace {

// The longest operator user id a login takes: it names a key of the store.
constexpr size_t kMaxUserBytes = 128;

// Players one sweep visits, at most, and calls delivered for one player in one visit.
constexpr size_t kSweepMost = 200;
constexpr int kDeliverMost = 64;

}  // namespace

int64_t PendingBetGraceMs(const wallet::OperatorSettings& op) {
    return std::max<int64_t>(30000, 3 * op.timeout.count());
}

net::awaitable<auth2::AuthRet> OperatorAuth(player::Store& store, const wallet::Wallets& wallets,
                                            const auth2::AuthReq& in) {
    wallet::Wallet* w = wallets.Find(in.ops());
    if (w == nullptr) {
        QLOG_CLIENTF("Auth: no operator {}", log::Clip(in.ops()));
        co_return auth2::AuthRet{};
    }
    if (in.gametype().size() > player::kMaxGameTypeBytes) co_return auth2::AuthRet{};
    wallet::Message session;
    session.Text("token", in.opstoken()).Text("game", std::string(ops::kGameType));
    const wallet::Answer answer = co_await w->Call("session", session);
    if (answer.kind != wallet::Answer::kSuccess) {
        if (answer.kind == wallet::Answer::kError) {
            QLOG_CLIENTF("Auth: operator {} refused the session: {}", log::Clip(in.ops()),
                         log::Clip(answer.error));
        } else {
            QLOG_WARNF("Auth: operator {} did not answer the session ({}): refused", log::Clip(in.ops()),
                       answer.why);
        }
        co_return auth2::AuthRet{};
    }
    if (answer.user.empty() || answer.user.size() > kMaxUserBytes ||
        answer.user.find_first_of(" \n\r\t") != std::string::npos) {
        QLOG_ERRORF("Auth: operator {} named a user the server cannot keep: {}", log::Clip(in.ops()),
                    log::Clip(answer.user));
        co_return auth2::AuthRet{};
    }
    const std::string token = player::NewToken();
    const std::string& gameType = in.gametype();
    try {
        std::optional<std::string> uid = co_await store.OperatorUid(in.ops(), answer.user);
        if (!uid) {
            // The first login of this user: a slot of its own, then the binding (a login of the same
            // user on another server at the same moment may bind first; its uid is the one).
            for (int attempt = 0; attempt < player::kUidAttempts && !uid; ++attempt) {
                std::string fresh = std::to_string(co_await store.NextUid());
                if (co_await store.Create(gameType, fresh, token)) uid = std::move(fresh);
            }
            if (!uid) co_return auth2::AuthRet{};
            uid = co_await store.BindOperatorUid(in.ops(), answer.user, *uid);
        }
        Caller caller{*uid, gameType, token};
        // The slot: its token, the operator's token and user, and the operator's balance. A slot
        // that expired is made again (the money is the operator's; what it owed is delivered from
        // the index, not from here).
        std::unique_ptr<player::Lease> probe = co_await store.Read(gameType, *uid);
        if (!probe && !co_await store.Create(gameType, *uid, token)) {
            probe = co_await store.Read(gameType, *uid);
            if (!probe) co_return auth2::AuthRet{};
        }
        const std::string key = player::SlotKey(gameType, *uid);
        std::optional<player::KeyedLocks::Hold> hold = co_await store.Locks().Lock(key, store.LockWait());
        if (!hold) co_return auth2::AuthRet{};
        const double balance = wallet::FromMinor(*answer.balance, w->settings().decimals);
        bool done = false;
        for (int attempt = 0; attempt < kMaxAttempts && !done; ++attempt) {
            std::unique_ptr<player::Lease> lease = co_await store.ReadToCommit(gameType, *uid);
            if (!lease) co_return auth2::AuthRet{};
            player::SlotCells& c = lease->cells();
            c.Token.Set(token);
            c.Ops.Set(in.ops());
            c.OpToken.Set(in.opstoken());
            c.Opid.Set(answer.user);
            // What the operator owes (a win not yet acknowledged) is not in its balance yet.
            const std::optional<WalletState> state = DecodeWallet(c.Wallet.Get());
            const int64_t owedWins = state ? OwedWins(*state) : 0;
            c.Balance.Set(balance + wallet::FromMinor(owedWins, w->settings().decimals));
            c.RealBalance.Set(0);
            done = co_await store.Commit(*lease);
            store.NoteCommit(done ? CommitResult::kOk : CommitResult::kConflict);
        }
        if (!done) co_return auth2::AuthRet{};
        auth2::AuthRet ret;
        ret.mutable_user()->set_uid(*uid);
        ret.mutable_user()->set_gametype(gameType);
        ret.set_token(token);
        co_return ret;
    } catch (const player::StoreError& e) {
        store.LogFailure("Auth", e);
    }
    co_return auth2::AuthRet{};
}

wallet::Message OwedMessage(const OwedCall& call, const std::string& user,
                            const wallet::OperatorSettings& op) {
    wallet::Message m;
    m.Text("user", user).Text("game", std::string(ops::kGameType)).Text("round", call.round);
    if (call.kind == OwedCall::kWin) {
        m.Text("transaction", WinTransaction(call.round))
            .Text("betTransaction", call.betTransaction)
            .Text("amount", wallet::FormatAmount(call.amount, op.decimals))
            .Text("currency", op.currency)
            .Flag("roundClosed", true);
    } else {
        m.Text("transaction", RollbackTransaction(call.round))
            .Text("referenceTransaction", BetTransaction(call.round));
    }
    return m;
}

std::string_view OwedEndpoint(const OwedCall& call) {
    return call.kind == OwedCall::kWin ? "win" : "rollback";
}

bool TakeOwedAnswer(player::Lease& lease, WalletState& state, OwedCall::Kind kind, const std::string& round,
                    const wallet::Answer& answer, int64_t nowMs, int decimals) {
    player::SlotCells& c = lease.cells();
    OwedCall* call = state.Find(kind, round);
    if (call == nullptr) return false;
    if (answer.kind == wallet::Answer::kSuccess) {
        state.Remove(call);
        // The wallet's word is the balance, unless a later round of the player has spoken since
        // (or still owes a win, which the wallet's balance does not hold yet).
        // (plus the wins still owed, which it does not hold yet).
        const bool latest = GenOrderIDAt(c.dbo.Uid(), c.OrderMs.Get()) == round;
        if (latest && answer.balance) {
            c.Balance.Set(wallet::FromMinor(*answer.balance + OwedWins(state), decimals));
            c.RealBalance.Set(0);
        }
    } else {
        ++call->tries;
        call->dueMs = nowMs + BackOffMs(call->tries);
    }
    c.Wallet.Set(EncodeWallet(state));
    lease.owedDue() = state.FirstDue();
    return true;
}

namespace {

StillOwed Tally(const WalletState& state) {
    StillOwed left;
    for (const OwedCall& o : state.owed) {
        if (o.kind == OwedCall::kPendingBet) continue;
        if (left.dueMs == 0 || o.dueMs < left.dueMs) left.dueMs = o.dueMs;
        ++left.calls;
        if (left.oldestMs == 0 || o.sinceMs < left.oldestMs) left.oldestMs = o.sinceMs;
    }
    return left;
}

}  // namespace

net::awaitable<StillOwed> DeliverOwed(player::Store& store, const wallet::Wallets& wallets,
                                      const Clock& clock, std::string gameType, std::string uid) {
    std::optional<player::KeyedLocks::Hold> hold = store.Locks().TryLock(player::SlotKey(gameType, uid));
    if (!hold) co_return StillOwed{.skipped = true};
    StillOwed left;
    // Everything due, up to a bound a pass (the rest waits for the next sweep); the first call the
    // wallet does not acknowledge ends the pass (it backs off, and so do the others).
    for (int step = 0; step < kDeliverMost; ++step) {
        std::unique_ptr<player::Lease> lease = co_await store.ReadToCommit(gameType, uid);
        // What cannot be delivered is still owed, and counted: all of it when the calls can be
        // read (their operator was taken out of the configuration), else at least one.
        if (!lease) {
            QLOG_ERRORF("{} owes calls to an operator's wallet but its slot is gone", log::Clip(uid));
            co_return StillOwed{.calls = 1};
        }
        player::SlotCells& c = lease->cells();
        const std::optional<WalletState> decoded = DecodeWallet(c.Wallet.Get());
        wallet::Wallet* w = wallets.Find(c.Ops.Get());
        if (!decoded || w == nullptr) {
            QLOG_ERRORF("{} owes calls to operator {}, which {}", log::Clip(uid), log::Clip(c.Ops.Get()),
                        decoded ? "is not configured" : "the server cannot read");
            co_return decoded ? Tally(*decoded) : StillOwed{.calls = 1};
        }
        WalletState state = *decoded;
        left = Tally(state);
        const int64_t now = clock.UnixMillis();
        OwedCall* due = nullptr;
        for (OwedCall& o : state.owed) {
            if (o.dueMs <= now && (due == nullptr || o.dueMs < due->dueMs)) due = &o;
        }
        if (due == nullptr) {
            // Nothing due: the index is brought in line with the slot.
            lease->owedDue() = state.FirstDue();
            co_await store.Commit(*lease);
            co_return left;
        }
        if (due->kind == OwedCall::kPendingBet) {
            // Its spin never committed: from now on the bet is rolled back, and the spin can no
            // longer commit (this commit moves the slot's version on).
            QLOG_WARNF("bet of round {} left pending: rolled back", log::Clip(due->round));
            due->kind = OwedCall::kRollback;
            c.Wallet.Set(EncodeWallet(state));
            lease->owedDue() = state.FirstDue();
            // (Committed or not, the next step reads the slot again.)
            co_await store.Commit(*lease);
            continue;
        }
        const OwedCall call = *due;
        const wallet::Message message = OwedMessage(call, std::string(c.Opid.Get()), w->settings());
        const wallet::Answer answer = co_await w->Call(OwedEndpoint(call), message);
        if (answer.kind != wallet::Answer::kSuccess) {
            QLOG_WARNF("{} of round {} to operator {} not acknowledged ({}; tried {} times)",
                       OwedEndpoint(call), log::Clip(call.round), log::Clip(c.Ops.Get()),
                       answer.kind == wallet::Answer::kError ? answer.error : answer.why, call.tries + 1);
        }
        // The slot may have moved while the call was out: the answer is taken into what it is now.
        for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
            std::unique_ptr<player::Lease> now2 = co_await store.ReadToCommit(gameType, uid);
            if (!now2) co_return left;
            std::optional<WalletState> current = DecodeWallet(now2->cells().Wallet.Get());
            if (!current) co_return left;
            if (!TakeOwedAnswer(*now2, *current, call.kind, call.round, answer, clock.UnixMillis(),
                                w->settings().decimals)) {
                break;
            }
            left = Tally(*current);
            if (co_await store.Commit(*now2)) break;
        }
        if (answer.kind != wallet::Answer::kSuccess) co_return left;
    }
    co_return left;
}

double OwedSweeper::OldestSeconds() const {
    const int64_t oldest = oldestMs_->load();
    if (oldest == 0) return 0;
    return static_cast<double>(std::max<int64_t>(0, clock_.UnixMillis() - oldest)) / 1000.0;
}

void OwedSweeper::Start(const net::any_io_executor& executor) {
    timer_ = std::make_shared<net::steady_timer>(executor);
    net::co_spawn(executor, Loop(), net::detached);
}

void OwedSweeper::Stop() {
    stopped_->store(true);
    if (timer_) net::post(timer_->get_executor(), [timer = timer_] { timer->cancel(); });
}

net::awaitable<void> OwedSweeper::Loop() {
    const std::shared_ptr<std::atomic<bool>> stopped = stopped_;
    const std::shared_ptr<net::steady_timer> timer = timer_;
    // What this process's last delivery to each player left owed, by slot key.
    std::unordered_map<std::string, StillOwed> known;
    while (!stopped->load()) {
        try {
            const int64_t now = clock_.UnixMillis();
            const std::vector<player::Store::Owing> owing = co_await store_.OwingBy(now, kSweepMost);
            std::unordered_set<std::string> visited;
            for (const player::Store::Owing& who : owing) {
                if (stopped->load()) break;
                std::string key = player::SlotKey(who.gameType, who.uid);
                const StillOwed left = co_await DeliverOwed(store_, wallets_, clock_, who.gameType, who.uid);
                if (left.skipped) {
                    // A request of the player holds it (and delivers, or a later sweep does): as it was.
                    if (known.count(key) != 0) visited.insert(std::move(key));
                } else if (left.calls == 0) {
                    known.erase(key);
                } else {
                    StillOwed kept = left;
                    // Calls owed whose age cannot be read count from when this process first found them.
                    if (kept.oldestMs == 0) {
                        const auto it = known.find(key);
                        kept.oldestMs =
                            it != known.end() && it->second.oldestMs != 0 ? it->second.oldestMs : now;
                    }
                    known.insert_or_assign(key, kept);
                    visited.insert(std::move(key));
                }
            }
            // A player not due since its last delivery still owes what it left. One due by now that
            // this sweep did not list was delivered by another process (or left for a later sweep):
            // it counts again once delivered to here.
            int64_t calls = 0;
            int64_t oldest = 0;
            for (auto it = known.begin(); it != known.end();) {
                const StillOwed& left = it->second;
                if (left.dueMs <= now && visited.count(it->first) == 0) {
                    it = known.erase(it);
                    continue;
                }
                calls += left.calls;
                if (left.oldestMs != 0 && (oldest == 0 || left.oldestMs < oldest)) oldest = left.oldestMs;
                ++it;
            }
            owed_->store(calls);
            oldestMs_->store(oldest);
        } catch (const player::StoreError& e) {
            store_.LogFailure("the owed calls to operators' wallets", e);
        }
        timer->expires_after(period_);
        boost::system::error_code ec;
        co_await timer->async_wait(net::redirect_error(net::use_awaitable, ec));
    }
}

}  // namespace qorm::ops
