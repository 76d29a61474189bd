#pragma once
// The server configuration: where the file is found, and how its YAML is decoded.
//
// Decoding is lenient, as operators write these files by hand: keys match without regard to
// letter case, unknown keys are ignored, texts that spell numbers or truth values fill numeric and
// truth fields, numbers fill text fields, a single value fills a list, and a text given for a list
// of texts is split at every comma.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "log/log_config.hpp"

namespace qorm::app {

struct ServerSection {
    std::string Listen;  // "host:port" or ":port"
    std::string Name;    // display name used in the start-up line and in alerts
    std::string Web;     // folder of the browser client's files, served under /play/; empty: none
    // Connections open at once, at most (start-up lowers it below the descriptor limit if need be).
    int64_t MaxConnections = 10000;
};

// Where player slots are kept.
struct StoreSection {
    std::string Kind = "memory";                       // "memory" or "redis" (any letter case)
    std::vector<std::string> Addrs{"127.0.0.1:6379"};  // "host:port" of the Redis nodes
    std::string Password;                              // optional; never logged
    std::string KeyPrefix = "qorm";                    // prefix of every key written
    int64_t IdleSeconds = 300;                         // how long an idle slot lives
    int64_t ExpiryPeriodMs = 300000;                   // memory: how often idle slots are dropped
    int64_t TimeoutMs = 1000;                          // bound on any one store request
    bool Cluster = false;                              // Addrs are seed nodes of a Redis Cluster
    int64_t MinReplicas = 0;  // a commit waits until this many replicas have it (0: no wait)
};

// The admin listener (metrics, health, readiness, rounds).
struct AdminSection {
    std::string Listen;  // "host:port"; empty: no admin listener
    std::string Token;   // when set, every route but /healthz and /readyz asks for it (Bearer); never logged
};

// The round stream: every round published to Kafka.
struct RoundsKafkaSection {
    std::vector<std::string> Addrs;  // bootstrap brokers; none: no stream
    std::string Topic = "qorm-rounds";
    int64_t OutboxMax = 10000;  // rounds waiting for the broker, at most, per outbox
    int64_t GraceMs = 10000;    // a round this long in the outbox is sent again, by any server
    int64_t SweepMs = 2000;     // how often each server looks through the outbox
};

// Round records (docs/rounds.md).
struct RoundsSection {
    int64_t Kept = 100;     // a player's last rounds kept
    int64_t KeepDays = 30;  // how long after the player's latest round
    RoundsKafkaSection Kafka;
};

// An operator whose players play on its wallet (docs/wallet-api.md).
struct OperatorSection {
    std::string Name;       // the login's `ops`
    std::string WalletUrl;  // http(s)://host[:port][/path]
    std::string Secret;     // the HMAC key of both sides' signatures; never logged
    std::string Currency = "EUR";
    int64_t Decimals = 2;      // fractional digits of its amounts (0 to 9)
    int64_t TimeoutMs = 2000;  // one call's bound
    std::string CaFile;        // https: the CAs to trust instead of the system's
};

struct ServerConfig {
    ServerSection Server;
    StoreSection Store;
    AdminSection Admin;
    RoundsSection Rounds;
    std::vector<OperatorSection> Operators;
};

struct PXGConfig {
    std::string Sname;
    log::LogConfig Logger;
    ServerConfig QORM;
};

// The file is missing, unreadable or not valid YAML.
class ConfigReadError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A value in the file cannot be converted to its field's type.
class ConfigDecodeError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A command-line flag error, including a help request. what() is the parser's message followed
// by the usage text.
class FlagError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The configuration file to read. The configuration folder is `cwd`/../../conf; the default path
// is that folder joined with `cfgName`. A "--cmdName <value>" or "--cmdName=<value>" flag names
// another file, always taken relative to the configuration folder. `args` are the command-line
// arguments after the program name. Throws FlagError.
std::filesystem::path ConfigPath(std::string_view cfgName, std::string_view cmdName,
                                 const std::vector<std::string>& args, const std::filesystem::path& cwd,
                                 std::string_view program = "qorm-server");

// Decodes YAML text. Throws ConfigReadError for text that is not YAML, ConfigDecodeError for values
// of the wrong kind.
PXGConfig ParseConfig(std::string_view yaml);

// Reads and decodes the file. Throws ConfigReadError or ConfigDecodeError.
PXGConfig ReadConfigFile(const std::filesystem::path& path);

// Reads the configuration named by the command line: "server.yml" when there are no arguments,
// else the first argument, overridable with --config. Throws as the functions above.
PXGConfig InitConfig(const std::vector<std::string>& args, const std::filesystem::path& cwd);

}  // namespace qorm::app
