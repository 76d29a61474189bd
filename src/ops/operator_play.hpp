#pragma once
// Play against an operator's wallet (docs/wallet-api.md): the login, the balance, and the owed
// calls (wins and rollbacks) that the slot keeps until the wallet acknowledges them, delivered by
// the request that made them or, later, by any server's sweeper. The spin's own flow is in spin.cpp.
//
// Thread-safety: the functions run on any serving thread; OwedSweeper's Start and Stop come from
// one thread (main's).
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string>

#include "auth2.pb.h"
#include "base/clock.hpp"
#include "base/coro.hpp"
#include "ops/wallet_state.hpp"
#include "player/store.hpp"
#include "wallet/wallet.hpp"

namespace qorm::ops {

// A pending bet is rolled back once this long has passed without its spin (its server died, or
// could not commit the spin): longer than any request takes.
int64_t PendingBetGraceMs(const wallet::OperatorSettings& op);
// An owed call made by a request is left to the request this long before a sweeper sends it.
inline constexpr int64_t kOwnCallGraceMs = 5000;

// Logs in a player of `in.ops()` with the operator's token `in.opstoken()`: the operator's
// `session` names its user and balance; the player is the same uid for that user every time
// (made on the first login), with a new token, the operator's balance and the operator's token.
// Refused (an empty reply) for an unknown operator, a definite error, no answer, or a store
// failure.
boost::asio::awaitable<auth2::AuthRet> OperatorAuth(player::Store& store, const wallet::Wallets& wallets,
                                                    const auth2::AuthReq& in);

// The message and endpoint of an owed call of `user`.
wallet::Message OwedMessage(const OwedCall& call, const std::string& user,
                            const wallet::OperatorSettings& op);
std::string_view OwedEndpoint(const OwedCall& call);

// Takes the wallet's answer to the owed call (kind, round) into the slot: gone once acknowledged
// (the slot's balance then the wallet's, when the call is of the player's latest round), else sent
// again after a back-off. Sets `lease.owedDue()`. False when the call is no longer owed.
bool TakeOwedAnswer(player::Lease& lease, WalletState& state, OwedCall::Kind kind, const std::string& round,
                    const wallet::Answer& answer, int64_t nowMs, int decimals);

// Delivers what one player owes that is due by now, under the player's lock (skipped when a
// request of the player holds it: that request delivers, or a later sweep does). What the player
// still owes afterwards: how many calls, and since when the oldest (Unix ms; 0: none).
struct StillOwed {
    int64_t calls = 0;
    int64_t oldestMs = 0;
    int64_t dueMs = 0;     // when the first of those calls is due; 0: none
    bool skipped = false;  // the player's lock was held: nothing was read or delivered
};
boost::asio::awaitable<StillOwed> DeliverOwed(player::Store& store, const wallet::Wallets& wallets,
                                              const Clock& clock, std::string gameType, std::string uid);

// Every `period`, asks the store which players owe calls that are due, and delivers them. What a
// delivery left owed counts until the player is due again, so that a call backing off between its
// tries still shows.
class OwedSweeper {
  public:
    OwedSweeper(player::Store& store, const wallet::Wallets& wallets, const Clock& clock,
                std::chrono::milliseconds period)
        : store_(store), wallets_(wallets), clock_(clock), period_(period) {}
    void Start(const boost::asio::any_io_executor& executor);
    // Ends the loop (its timer cancelled); the coroutine finishes on its executor.
    void Stop();
    // What the last sweep left owed (calls the wallets have not acknowledged, due or backing off):
    // how many, and the age of the oldest in seconds. Any thread.
    int64_t Owed() const { return owed_->load(); }
    double OldestSeconds() const;

  private:
    boost::asio::awaitable<void> Loop();
    player::Store& store_;
    const wallet::Wallets& wallets_;
    const Clock& clock_;
    std::chrono::milliseconds period_;
    std::shared_ptr<boost::asio::steady_timer> timer_;
    std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<int64_t>> owed_ = std::make_shared<std::atomic<int64_t>>(0);
    std::shared_ptr<std::atomic<int64_t>> oldestMs_ = std::make_shared<std::atomic<int64_t>>(0);
};

}  // namespace qorm::ops
