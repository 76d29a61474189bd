#pragma once
// The reference operator wallet (qorm-wallet-sim) for tests: started on a free loopback port in a
// temporary folder, over http or https (a certificate of a test CA made with the openssl command,
// for 127.0.0.1), stopped when the handle goes away. Not thread-safe: one test thread drives it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/server_process.hpp"

namespace qorm::testing {

class WalletSim {
  public:
    struct Options {
        std::string secret = "wallet-test-secret";
        bool https = false;
        bool durable = false;           // the ledger in a file (kept across Restart), else in memory
        std::vector<std::string> args;  // more flags (--player, fault knobs, --decimals)
    };

    WalletSim() : WalletSim(Options{}) {}
    // Starts the sim and waits until it listens. Throws std::runtime_error when it does not.
    explicit WalletSim(Options options);
    ~WalletSim();
    WalletSim(const WalletSim&) = delete;
    WalletSim& operator=(const WalletSim&) = delete;

    // "http(s)://127.0.0.1:<port>/wallet".
    std::string Url() const;
    uint16_t Port() const { return port_; }
    const std::string& Secret() const { return options_.secret; }
    // https: the test CA's certificate (PEM), to trust as the operator's CaFile.
    std::filesystem::path CaFile() const;
    // Another CA's certificate, that did not sign the sim's.
    std::filesystem::path OtherCaFile() const;

    // The admin routes (http only): a player with `balance` (a decimal text), fault knobs (a JSON
    // object of texts, as the sim takes them), and the ledger as JSON.
    void PutPlayer(std::string_view user, std::string_view token, std::string_view balance,
                   bool blocked = false, bool expired = false);
    void SetFaults(std::string_view json);
    std::string Ledger() const;

    ServerProcess& Process() { return *process_; }

  private:
    void Start();
    Options options_;
    std::unique_ptr<ServerTree> tree_;
    std::unique_ptr<ServerProcess> process_;
    uint16_t port_ = 0;
};

// $QORM_BIN_DIR/qorm-wallet-sim.
std::filesystem::path WalletSimBinary();

}  // namespace qorm::testing
