/*
 * Answers wallet requests out of two SQLite tables, one row per player and one per transaction id.
 * Handle serves session and balance as plain reads and runs the rest through Apply between BEGIN
 * IMMEDIATE and COMMIT, so a balance and the row explaining it change together or not at all.
 * Apply looks the transaction id up first and replays the stored outcome; otherwise it decides,
 * moves the balance, records a Tx and answers from that same Tx. Amounts are whole minor units
 * inside and decimal texts in messages.
 */
#include "wallet_sim/ledger.hpp"

#include <chrono>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "wallet/amount.hpp"

namespace qorm::wallet_sim {

using wallet::Message;

// Statements are prepared once, on first use, and kept by their SQL text's address (each call site
// has a literal of its own).
struct Ledger::Statements {
    sqlite3* db = nullptr;
    // The key is compared as a pointer, not as text. SQL built at run time in a reused buffer
    // would therefore find another query's statement: pass literals.
    std::unordered_map<const char*, sqlite3_stmt*> prepared;
    ~Statements() {
        for (auto& [sql, stmt] : prepared) sqlite3_finalize(stmt);
    }
};

namespace {

// One prepared statement, bound by position (from 1), reset for its next use on scope exit.
class Stmt {
  public:
    // Borrows the cached statement, preparing it if this is its first use. Two live Stmt objects
    // for the same literal would share one cursor and one set of bindings, so do not nest them.
    Stmt(Ledger::Statements& cache, const char* sql) : db_(cache.db) {
        sqlite3_stmt*& kept = cache.prepared[sql];
        if (kept == nullptr && sqlite3_prepare_v2(db_, sql, -1, &kept, nullptr) != SQLITE_OK) {
            // The map entry stays behind as null, so the next use tries to prepare again, and
            // finalising it later does nothing.
            kept = nullptr;
            throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db_));
        }
        s_ = kept;
    }
    ~Stmt() {
        // FindBy and FindTx stop after one row, which leaves the statement mid-read; the reset
        // ends that read. Clearing the bindings makes parameters NULL again, which Record relies
        // on.
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& Bind(int i, const std::string& v) {
        // SQLITE_TRANSIENT makes SQLite take its own copy, so the bound string need not outlive
        // this call.
        sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& Bind(int i, int64_t v) {
        sqlite3_bind_int64(s_, i, v);
        return *this;
    }
    // True while there is a row.
    bool Step() {
        // An INSERT or UPDATE is done at its first step and gives false, which its callers ignore.
        // A broken constraint, such as a repeated primary key, throws.
        const int rc = sqlite3_step(s_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db_));
    }
    std::string Text(int col) const {
        // The text is fetched before its length, because sqlite3_column_text may convert the value
        // and sqlite3_column_bytes then counts the converted form. NULL becomes an empty string.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
        return p != nullptr ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, col)))
                            : std::string();
    }
    int64_t Int(int col) const { return sqlite3_column_int64(s_, col); }

  private:
    sqlite3* db_;
    sqlite3_stmt* s_ = nullptr;
};

// Whether `m` has a text under every one of `keys`.
bool HasAll(const Message& m, std::initializer_list<std::string_view> keys) {
    for (std::string_view k : keys) {
        if (m.GetText(k) == nullptr) return false;
    }
    return true;
}

// Why `token` does not let `p` play; empty when it does.
std::string TokenError(const Player& p, const std::string& token) {
    if (p.token != token) return "INVALID_TOKEN";
    if (p.blocked) return "USER_BLOCKED";
    if (p.expired) return "TOKEN_EXPIRED";
    return {};
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// One row of `transactions`. FindTx and Apply fill it by position, so a field added or moved here
// must be moved in those initialisers too.
struct Ledger::Tx {
    std::string transaction, kind, user, round, reference;
    int64_t amount = 0;
    std::string error;  // empty: applied
    int64_t balance = 0;
    bool hasBalance = false;
    bool rolledBack = false;  // a bet refunded by a rollback
};

Ledger::Ledger(const std::string& path, std::string currency, int decimals)
    : currency_(std::move(currency)), decimals_(decimals) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
        // On failure SQLite usually still hands out a handle, which holds the message and must be
        // closed. The text is copied first because closing frees it.
        std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        throw std::runtime_error("cannot open the ledger " + path + ": " + why);
    }
    statements_ = std::make_unique<Statements>();
    statements_->db = db_;
    Exec("PRAGMA journal_mode=WAL");
    // With a write-ahead log this level keeps the file consistent after a power cut, though the
    // last commits may be lost. It spares a disk sync per commit.
    Exec("PRAGMA synchronous=NORMAL");
    Exec(
        "CREATE TABLE IF NOT EXISTS players (user TEXT PRIMARY KEY, token TEXT NOT NULL, balance INTEGER NOT "
        "NULL,"
        " blocked INTEGER NOT NULL DEFAULT 0, expired INTEGER NOT NULL DEFAULT 0)");
    // A session request names no user, so its player is looked up by token alone.
    Exec("CREATE INDEX IF NOT EXISTS players_token ON players (token)");
    Exec(
        "CREATE TABLE IF NOT EXISTS transactions (tx TEXT PRIMARY KEY, kind TEXT NOT NULL, user TEXT NOT "
        "NULL,"
        " round TEXT NOT NULL, reference TEXT NOT NULL, amount INTEGER NOT NULL, error TEXT NOT NULL,"
        " balance INTEGER, rolled_back INTEGER NOT NULL DEFAULT 0, at INTEGER NOT NULL)");
    // A bet looks for a rollback that came before it.
    Exec("CREATE INDEX IF NOT EXISTS transactions_reference ON transactions (reference)");
}

Ledger::~Ledger() {
    statements_.reset();  // finalised before the database closes
    sqlite3_close(db_);
}

void Ledger::Exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        // SQLite allocated the message, so it is copied and freed before the throw.
        std::string why = err != nullptr ? err : "?";
        sqlite3_free(err);
        throw std::runtime_error("sqlite: " + why);
    }
}

// Overwrites the balance instead of adding to it, and writes no transaction row, so the recorded
// transactions need not add up to a balance set here.
void Ledger::Put(const Player& p) {
    Stmt s(*statements_,
           "INSERT INTO players (user, token, balance, blocked, expired) VALUES (?, ?, ?, ?, ?) "
           "ON CONFLICT (user) DO UPDATE SET token = excluded.token, balance = excluded.balance, "
           "blocked = excluded.blocked, expired = excluded.expired");
    s.Bind(1, p.user)
        .Bind(2, p.token)
        .Bind(3, p.balance)
        .Bind(4, int64_t{p.blocked})
        .Bind(5, int64_t{p.expired});
    s.Step();
}

// `sql` must select user, token, balance, blocked and expired in that order, as the columns are
// read by position, and must be a literal, as for any Stmt.
std::optional<Player> Ledger::FindBy(const char* sql, const std::string& value) {
    Stmt s(*statements_, sql);
    s.Bind(1, value);
    if (!s.Step()) return std::nullopt;
    return Player{s.Text(0), s.Text(1), s.Int(2), s.Int(3) != 0, s.Int(4) != 0};
}

std::optional<Player> Ledger::Find(const std::string& user) {
    return FindBy("SELECT user, token, balance, blocked, expired FROM players WHERE user = ?", user);
}

std::optional<Player> Ledger::FindByToken(const std::string& token) {
    return FindBy("SELECT user, token, balance, blocked, expired FROM players WHERE token = ?", token);
}

// Takes the new balance, not a change to it. Apply reads the old one and writes this one inside
// the same SQLite transaction, so nothing can come between.
void Ledger::SetBalance(const std::string& user, int64_t balance) {
    Stmt s(*statements_, "UPDATE players SET balance = ? WHERE user = ?");
    s.Bind(1, balance).Bind(2, user);
    s.Step();
}

std::optional<Ledger::Tx> Ledger::FindTx(const std::string& transaction) {
    // Reading a NULL balance as an integer gives 0, so `balance IS NOT NULL` is selected as a
    // column of its own to tell the two apart.
    Stmt s(
        *statements_,
        "SELECT tx, kind, user, round, reference, amount, error, balance, balance IS NOT NULL, rolled_back "
        "FROM transactions WHERE tx = ?");
    s.Bind(1, transaction);
    if (!s.Step()) return std::nullopt;
    Tx tx{s.Text(0), s.Text(1), s.Text(2), s.Text(3),     s.Text(4),
          s.Int(5),  s.Text(6), s.Int(7),  s.Int(8) != 0, s.Int(9) != 0};
    return tx;
}

// A plain INSERT with no conflict clause: a transaction id already stored throws, and Handle then
// undoes the balance change made just before.
void Ledger::Record(const Tx& tx) {
    Stmt s(*statements_,
           "INSERT INTO transactions (tx, kind, user, round, reference, amount, error, balance, rolled_back, "
           "at) "
           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    s.Bind(1, tx.transaction).Bind(2, tx.kind).Bind(3, tx.user).Bind(4, tx.round).Bind(5, tx.reference);
    s.Bind(6, tx.amount).Bind(7, tx.error);
    // Left unbound, parameter 8 is stored as NULL.
    if (tx.hasBalance) s.Bind(8, tx.balance);
    s.Bind(9, int64_t{tx.rolledBack}).Bind(10, NowMs());
    s.Step();
}

Message Ledger::Success(int64_t balance) const {
    Message m;
    m.Text("balance", wallet::FormatAmount(balance, decimals_)).Text("currency", currency_);
    return m;
}

Message Ledger::Error(const std::string& code, std::optional<int64_t> balance) const {
    Message m;
    m.Text("error", code);
    if (balance) m.Text("balance", wallet::FormatAmount(*balance, decimals_));
    return m;
}

// Builds the answer from the stored outcome, so a repeat gets the balance of that time. If a bet
// left 97.50 and a later win made it 107.50, repeating the bet still answers 97.50.
Message Ledger::Replay(const Tx& tx) const {
    const std::optional<int64_t> balance = tx.hasBalance ? std::optional(tx.balance) : std::nullopt;
    if (!tx.error.empty()) return Error(tx.error, balance);
    return Success(tx.balance);
}

Message Ledger::Handle(const std::string& endpoint, const Message& in) {
    const auto field = [&](std::string_view key) -> const std::string* { return in.GetText(key); };
    const auto has = [&](std::initializer_list<std::string_view> keys) { return HasAll(in, keys); };

    if (endpoint == "session") {
        if (!has({"token", "game"})) return Error("BAD_REQUEST", std::nullopt);
        const std::optional<Player> p = FindByToken(*field("token"));
        if (!p) return Error("INVALID_TOKEN", std::nullopt);
        // The player was found by this very token, so only the blocked and expired checks can
        // refuse here.
        if (std::string e = TokenError(*p, *field("token")); !e.empty()) return Error(e, p->balance);
        Message m;
        m.Text("user", p->user).Append(Success(p->balance));
        return m;
    }
    if (endpoint == "balance") {
        if (!has({"user", "token"})) return Error("BAD_REQUEST", std::nullopt);
        const std::optional<Player> p = Find(*field("user"));
        if (!p) return Error("INVALID_TOKEN", std::nullopt);
        if (std::string e = TokenError(*p, *field("token")); !e.empty()) return Error(e, p->balance);
        return Success(p->balance);
    }

    // IMMEDIATE takes the write lock before the first read, so the balance that Apply checks is
    // still the current one when it writes.
    Exec("BEGIN IMMEDIATE");
    try {
        // A refusal is an ordinary answer, not an exception, so it is committed and its recorded
        // row survives.
        Message answer = Apply(endpoint, in);
        Exec("COMMIT");
        return answer;
    } catch (...) {
        Exec("ROLLBACK");
        throw;
    }
}

Message Ledger::Apply(const std::string& endpoint, const Message& in) {
    const auto field = [&](std::string_view key) -> const std::string* { return in.GetText(key); };
    const auto has = [&](std::initializer_list<std::string_view> keys) { return HasAll(in, keys); };
    if (endpoint == "bet") {
        if (!has({"user", "token", "game", "round", "transaction", "amount", "currency"})) {
            return Error("BAD_REQUEST", std::nullopt);
        }
        // The lookup comes before the token, amount and currency are judged. A retry therefore
        // gets its first outcome even if the token has expired or the balance has dropped since.
        if (std::optional<Tx> known = FindTx(*field("transaction"))) return Replay(*known);
        const std::optional<int64_t> amount = wallet::ParseAmount(*field("amount"), decimals_);
        std::optional<Player> p = Find(*field("user"));
        // A malformed request is answered without recording anything, so its transaction id stays
        // free for a corrected one. The refusals further down are recorded and stick to the id.
        if (!amount || *amount < 0 || *field("currency") != currency_) {
            return Error("BAD_REQUEST", p ? std::optional(p->balance) : std::nullopt);
        }
        if (!p) return Error("INVALID_TOKEN", std::nullopt);
        // Starts as a bet with no effect, carrying the present balance. The branches below either
        // set an error, leaving that balance to be reported, or take the amount off.
        Tx tx{
            *field("transaction"), "bet", p->user, *field("round"), {}, *amount, {}, p->balance, true, false};
        // A rollback may overtake its bet, so its reference is looked up before any money moves.
        // The query filters on the kind because wins keep their bet's id in the same column. The
        // token is judged first, so an expired one gives TOKEN_EXPIRED even for a bet already
        // rolled back.
        if (std::string refused = TokenError(*p, *field("token")); !refused.empty()) {
            tx.error = std::move(refused);
        } else if (Stmt s(*statements_,
                          "SELECT 1 FROM transactions WHERE kind = 'rollback' AND reference = ?");
                   s.Bind(1, tx.transaction).Step()) {
            tx.error = "ROLLED_BACK";
        } else if (p->balance < *amount) {
            tx.error = "INSUFFICIENT_FUNDS";
        } else {
            // With 10000 in the balance and a bet of 250, 9750 is stored both for the player and
            // in the transaction row. A bet equal to the balance passes and leaves 0.
            tx.balance = p->balance - *amount;
            SetBalance(p->user, tx.balance);
        }
        // Refused bets are recorded as well, so a repeat is refused alike even after the player
        // has been topped up.
        Record(tx);
        return Replay(tx);
    }
    if (endpoint == "win") {
        // A win asks for no token: a round can end after the player's token has expired or the
        // player was blocked, and the win is credited all the same. The roundClosed flag must be
        // present, with either value.
        if (!has({"user", "game", "round", "transaction", "betTransaction", "amount", "currency"}) ||
            !in.GetFlag("roundClosed")) {
            return Error("BAD_REQUEST", std::nullopt);
        }
        if (std::optional<Tx> known = FindTx(*field("transaction"))) return Replay(*known);
        const std::optional<int64_t> amount = wallet::ParseAmount(*field("amount"), decimals_);
        std::optional<Player> p = Find(*field("user"));
        if (!amount || *amount < 0 || !p || *field("currency") != currency_) {
            return Error("BAD_REQUEST", p ? std::optional(p->balance) : std::nullopt);
        }
        Tx tx{*field("transaction"), "win", p->user, *field("round"), *field("betTransaction"), *amount, {},
              p->balance + *amount,  true,  false};
        SetBalance(p->user, tx.balance);
        Record(tx);
        return Replay(tx);
    }
    if (endpoint == "rollback") {
        if (!has({"user", "game", "round", "transaction", "referenceTransaction"})) {
            return Error("BAD_REQUEST", std::nullopt);
        }
        if (std::optional<Tx> known = FindTx(*field("transaction"))) return Replay(*known);
        std::optional<Player> p = Find(*field("user"));
        if (!p) return Error("BAD_REQUEST", std::nullopt);
        std::optional<Tx> bet = FindTx(*field("referenceTransaction"));
        // The named transaction may be unknown, but if it is known it must be a bet of this same
        // player; a win or another player's bet cannot be refunded.
        if (bet && (bet->kind != "bet" || bet->user != p->user)) return Error("BAD_REQUEST", p->balance);
        Tx tx{*field("transaction"),
              "rollback",
              p->user,
              *field("round"),
              *field("referenceTransaction"),
              0,
              {},
              p->balance,
              true,
              false};
        // Money goes back only for a bet that was applied and not yet refunded. A refused bet took
        // nothing, and a second rollback under a new id finds rolledBack set. In those cases, and
        // for an unknown bet, the answer is a success with the balance unchanged and an amount of
        // 0.
        if (bet && bet->error.empty() && !bet->rolledBack) {
            tx.amount = bet->amount;
            tx.balance = p->balance + bet->amount;
            SetBalance(p->user, tx.balance);
            Stmt s(*statements_, "UPDATE transactions SET rolled_back = 1 WHERE tx = ?");
            s.Bind(1, bet->transaction).Step();
        }
        // Recorded even when nothing was refunded: for a bet not seen yet, this row is what
        // refuses it on arrival.
        Record(tx);
        return Replay(tx);
    }
    return Error("BAD_REQUEST", std::nullopt);
}

// Writes amounts as texts with the configured decimals, as the messages do, so 25040 at 2 decimals
// appears as "250.40".
std::string Ledger::Json() {
    std::string out = "{\"players\":[";
    {
        Stmt s(*statements_, "SELECT user, balance, blocked, expired FROM players ORDER BY user");
        bool first = true;
        while (s.Step()) {
            if (!first) out += ',';
            first = false;
            out += "{\"user\":";
            wallet::AppendJsonString(out, s.Text(0));
            out += ",\"balance\":";
            wallet::AppendJsonString(out, wallet::FormatAmount(s.Int(1), decimals_));
            out += ",\"blocked\":";
            out += s.Int(2) != 0 ? "true" : "false";
            out += ",\"expired\":";
            out += s.Int(3) != 0 ? "true" : "false";
            out += '}';
        }
    }
    out += "],\"transactions\":[";
    {
        // Ordering by rowid lists transactions as they were recorded; `at` comes from the system
        // clock, which may be set back.
        Stmt s(*statements_,
               "SELECT tx, kind, user, round, reference, amount, error, balance, balance IS NOT NULL, "
               "rolled_back, at FROM transactions ORDER BY rowid");
        bool first = true;
        while (s.Step()) {
            if (!first) out += ',';
            first = false;
            const auto text = [&](const char* key, const std::string& v) {
                out += '"';
                out += key;
                out += "\":";
                wallet::AppendJsonString(out, v);
                out += ',';
            };
            out += '{';
            text("transaction", s.Text(0));
            text("kind", s.Text(1));
            text("user", s.Text(2));
            text("round", s.Text(3));
            text("reference", s.Text(4));
            text("amount", wallet::FormatAmount(s.Int(5), decimals_));
            text("error", s.Text(6));
            // The key is left out when no balance was stored, while "error" is written even when
            // empty, which means applied.
            if (s.Int(8) != 0) text("balance", wallet::FormatAmount(s.Int(7), decimals_));
            out += "\"rolledBack\":";
            out += s.Int(9) != 0 ? "true" : "false";
            out += ",\"at\":" + std::to_string(s.Int(10)) + '}';
        }
    }
    out += "]}";
    return out;
}

}  // namespace qorm::wallet_sim
