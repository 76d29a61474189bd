#pragma once
// The client of one operator's wallet: POST <WalletUrl>/<endpoint> with a signed JSON message,
// over keep-alive connections kept per serving thread (http://, or https:// with the server's
// certificate checked against the system's CAs or the operator's CaFile, and its name against the
// URL's host). Every call runs on the caller's executor, is bounded in time and never blocks a
// thread.
//
// Thread-safety: Call may be used from every serving thread at once; a connection is used by one
// call at a time, on the context it was made on.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/coro.hpp"
#include "base/observer.hpp"
#include "wallet/message.hpp"

namespace qorm::wallet {

struct OperatorSettings {
    std::string name;       // the login's `ops`
    std::string walletUrl;  // http(s)://host[:port][/path]
    std::string secret;     // HMAC key; never logged
    std::string currency = "EUR";
    int decimals = 2;
    std::chrono::milliseconds timeout{2000};  // one call's bound
    std::string caFile;                       // https: the CAs to trust instead of the system's
};

// What a call got. A definite answer is HTTP 200 with a body signed with the operator's secret
// that echoes the request's id: a success (no "error") or an error code. Anything else is no
// answer: the call may or may not have taken effect.
struct Answer {
    enum Kind { kNone, kSuccess, kError };
    Kind kind = kNone;
    std::string error;               // kError: the operator's code
    std::optional<int64_t> balance;  // minor units, when the reply carried a well-formed one
    std::string user;                // session: the operator's user id
    std::string currency;
    std::string why;  // kNone: what happened instead, for the log (no secret)
    bool definite() const { return kind != kNone; }
};

class Wallet {
  public:
    // Throws std::invalid_argument for a URL that is not http(s)://host[:port][/path] or a CaFile
    // that cannot be loaded.
    explicit Wallet(OperatorSettings settings, Observer* observer = nullptr);
    ~Wallet();
    Wallet(const Wallet&) = delete;
    Wallet& operator=(const Wallet&) = delete;

    const OperatorSettings& settings() const { return settings_; }

    // Sends `message` (a fresh "requestId" is put first) to `endpoint`, within `within` (at most
    // the operator's TimeoutMs). A connection kept from an earlier call that fails is replaced
    // once within the time left (every call is safe to repeat). Network faults are answers of
    // kind kNone, never exceptions.
    boost::asio::awaitable<Answer> Call(std::string_view endpoint, const Message& message,
                                        std::optional<std::chrono::milliseconds> within = std::nullopt);

    // Closes the connections kept for later calls: before the contexts they were made on go.
    void DropIdle();

  private:
    struct Url {
        bool tls = false;
        std::string host, port, path;
    };
    class Connection;
    boost::asio::awaitable<Answer> Exchange(Connection& conn, std::string_view endpoint,
                                            const std::string& requestId, const std::string& body,
                                            std::chrono::steady_clock::time_point deadline);
    std::unique_ptr<Connection> TakeIdle(const void* context);
    void GiveBack(const void* context, std::unique_ptr<Connection> conn);

    OperatorSettings settings_;
    Url url_;
    Observer* observer_;
    struct Tls;
    std::unique_ptr<Tls> tls_;  // https only
    std::mutex mu_;
    std::unordered_map<const void*, std::vector<std::unique_ptr<Connection>>> idle_;  // guarded by mu_
};

// The configured operators by name.
class Wallets {
  public:
    void Add(std::unique_ptr<Wallet> wallet);
    // Null when no operator has that name.
    Wallet* Find(std::string_view name) const;
    bool empty() const { return wallets_.empty(); }
    const std::vector<std::unique_ptr<Wallet>>& all() const { return wallets_; }

  private:
    std::vector<std::unique_ptr<Wallet>> wallets_;
};

}  // namespace qorm::wallet
