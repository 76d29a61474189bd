#pragma once
// The reference operator's ledger: players, their balances and every transaction, in SQLite, with
// the wallet contract's rules (docs/wallet-api.md): idempotency on the transaction id, rollbacks
// that refund a bet or, for a bet never seen, refuse it when it arrives.
//
// Thread-safety: none; the simulator calls it from its one thread.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "wallet/message.hpp"

namespace qorm::wallet_sim {

struct Player {
    std::string user;
    std::string token;
    int64_t balance = 0;  // minor units
    bool blocked = false;
    bool expired = false;  // the token has expired
};

class Ledger {
  public:
    // Opens (and makes) the ledger at `path` (":memory:" for one in memory). Throws
    // std::runtime_error.
    Ledger(const std::string& path, std::string currency, int decimals);
    ~Ledger();
    Ledger(const Ledger&) = delete;
    Ledger& operator=(const Ledger&) = delete;

    // Adds the player, or sets its token, balance and flags.
    void Put(const Player& player);

    // Answers one request of the contract's endpoints (session, balance, bet, win, rollback), the
    // request's id not yet echoed. Applies it at most once per transaction id.
    wallet::Message Handle(const std::string& endpoint, const wallet::Message& request);

    // The players and every transaction, as JSON.
    std::string Json();

    struct Statements;

  private:
    struct Tx;
    // The player of the first row `sql` (bound to `value`) selects.
    std::optional<Player> FindBy(const char* sql, const std::string& value);
    std::optional<Player> Find(const std::string& user);
    std::optional<Player> FindByToken(const std::string& token);
    void SetBalance(const std::string& user, int64_t balance);
    std::optional<Tx> FindTx(const std::string& transaction);
    void Record(const Tx& tx);
    wallet::Message Success(int64_t balance) const;
    wallet::Message Error(const std::string& code, std::optional<int64_t> balance) const;
    wallet::Message Replay(const Tx& tx) const;
    // bet, win and rollback, inside one SQLite transaction.
    wallet::Message Apply(const std::string& endpoint, const wallet::Message& request);
    void Exec(const char* sql);

    sqlite3* db_ = nullptr;
    std::unique_ptr<Statements> statements_;
    std::string currency_;
    int decimals_;
};

}  // namespace qorm::wallet_sim
