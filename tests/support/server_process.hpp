#pragma once
// Process-level test harness: runs the real qorm-server binary in a temporary tree.
//
// The tree mirrors a deployment:
//   <root>/conf/server.yml      the server configuration (written by the test)
//   <root>/config/qorm/         the game data, copied from the repository's config/qorm
//   <root>/run/bin/             the working directory (two levels below <root>)
//   <root>/out/                 the server's captured standard output and error
// ctest sets QORM_BIN_DIR (where qorm-server is) and QORM_SOURCE_DIR (the repository) for tests
// registered with qorm_test.
//
// Waiting is always bounded: readiness is polled with connect attempts until a deadline, and
// the server is killed (SIGKILL after a grace period) when its handle goes away.
// Not thread-safe: one test thread drives a ServerProcess.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/testing/http_client.hpp"

namespace qorm::testing {

using Clock = std::chrono::steady_clock;

// $QORM_BIN_DIR/qorm-server and $QORM_SOURCE_DIR; throw std::runtime_error when unset.
std::filesystem::path ServerBinary();
std::filesystem::path SourceDir();

// A loopback port that was free a moment ago (bound to port 0, then released).
uint16_t FreeLoopbackPort();

// A server configuration listening on 127.0.0.1:<port>, console on standard output at
// `console_level`, file and Kafka outputs off; `store` (a "  Store:" section) is added under QORM.
std::string ServerYml(uint16_t port, std::string_view console_level = "debug",
                      std::string_view name = "qorm-test", std::string_view store = "");

// The temporary tree; removed with everything in it on destruction (kept when the environment
// variable QORM_KEEP_TMP is set, for debugging).
class ServerTree {
  public:
    // Creates the folders and copies the game data (unless `copy_game_data` is false).
    explicit ServerTree(bool copy_game_data = true);
    ~ServerTree();
    ServerTree(const ServerTree&) = delete;
    ServerTree& operator=(const ServerTree&) = delete;

    // Writes `text` to the file at `relative` (folders created), e.g. "conf/server.yml".
    void WriteFile(const std::filesystem::path& relative, std::string_view text) const;
    void WriteServerYml(std::string_view text) const { WriteFile("conf/server.yml", text); }

    const std::filesystem::path& Root() const { return root_; }
    std::filesystem::path WorkDir() const { return root_ / "run" / "bin"; }

  private:
    std::filesystem::path root_;
};

struct ProcessOptions {
    std::vector<std::string> args;                         // after the program name
    std::vector<std::pair<std::string, std::string>> env;  // added to the inherited environment
    std::filesystem::path binary;                          // empty: ServerBinary()
    std::optional<std::filesystem::path> cwd;              // empty: the tree's working directory
};

// One started server process with its output captured to files.
class ServerProcess {
  public:
    // Forks and executes the binary in the tree. Throws std::runtime_error when it cannot fork.
    ServerProcess(const ServerTree& tree, ProcessOptions options = {});
    // Kills the process if it still runs (SIGTERM, then SIGKILL after 5 s) and reaps it.
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Polls connect() to 127.0.0.1:<port> until it succeeds on a listener of this process (true)
    // or the process exits or the deadline passes (false).
    bool WaitReady(uint16_t port, Clock::duration within = std::chrono::seconds(20));

    // Waits for the process to end; its exit status (128 + n when killed by signal n), or
    // nullopt when it still runs at the deadline.
    std::optional<int> WaitExit(Clock::duration within = std::chrono::seconds(20));

    // Sends `signal`; no-op after the process ended.
    void Signal(int signal);
    bool Running();

    // Everything the process wrote so far.
    std::string Stdout() const;
    std::string Stderr() const;

    // Polls the captured output until it contains `needle` (true) or the deadline passes.
    bool WaitForStdout(std::string_view needle, Clock::duration within = std::chrono::seconds(10)) const;
    bool WaitForStderr(std::string_view needle, Clock::duration within = std::chrono::seconds(10)) const;

    pid_t Pid() const { return pid_; }

  private:
    bool Reap(bool block);

    std::filesystem::path stdout_path_;
    std::filesystem::path stderr_path_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The usual case: a tree with ServerYml on a free port, the server started and accepting.
// Retries with another port when the server could not take the chosen one. When
// RedisStoreChosen() (redis_process.hpp), the server keeps its players in the shared test Redis (under a key
// prefix of its own, so it starts with no players and the first uid), with the idle time asked for.
class RunningServer {
  public:
    struct Options {
        std::string console_level = "debug";
        std::vector<std::pair<std::string, std::string>> env;
        // The store's IdleSeconds and, for the memory store, ExpiryPeriodMs; the defaults when unset.
        std::optional<int64_t> idle_seconds;
        std::optional<int64_t> expiry_period_ms;
        std::string qorm_yml;  // more sections under QORM ("  Admin:\n    Listen: ...\n")
    };

    RunningServer() : RunningServer(Options{}) {}
    explicit RunningServer(Options options);

    uint16_t Port() const { return port_; }
    ServerTree& Tree() { return *tree_; }
    ServerProcess& Process() { return *process_; }

    http::testing::HttpClient Client() const { return http::testing::HttpClient(port_); }

  private:
    std::unique_ptr<ServerTree> tree_;
    std::unique_ptr<ServerProcess> process_;
    uint16_t port_ = 0;
};

}  // namespace qorm::testing
