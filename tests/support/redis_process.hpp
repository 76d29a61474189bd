#pragma once
// Debian's redis-server for tests: started on a free loopback port in a temporary folder, stopped
// (and the folder removed) when the handle goes away. Not thread-safe: one test thread drives it.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/server_process.hpp"

namespace qorm::testing {

class RedisServer {
  public:
    struct Options {
        // Every write in the append-only file before it is acknowledged, so that a restart keeps
        // everything (stop and start tests); otherwise nothing is written to disk.
        bool durable = false;
        std::string password;
    };

    RedisServer() : RedisServer(Options{}) {}
    // Starts the server and waits until it answers. Throws std::runtime_error when it does not.
    explicit RedisServer(Options options);
    ~RedisServer();
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    uint16_t Port() const { return port_; }
    // "127.0.0.1:<port>".
    std::string Address() const;

    // Stops the server: SIGKILL when `kill`, else SIGTERM (a clean shutdown); waits for its end.
    void Stop(bool kill = false);
    // Starts it again on the same port and folder; waits until it answers.
    void Start();
    // Pauses and resumes the process (SIGSTOP, SIGCONT): connections stay open, nothing answers.
    void Pause();
    void Resume();

    // Runs redis-cli with `args` against this server; its standard output (--raw), without the
    // last newline.
    std::string Cli(const std::vector<std::string>& args) const;

  private:
    Options options_;
    std::unique_ptr<ServerTree> tree_;
    std::unique_ptr<ServerProcess> process_;
    uint16_t port_ = 0;
};

// A Store section for server.yml using `redis`, with a key prefix of its own.
std::string RedisStoreYml(const RedisServer& redis, std::string_view keyPrefix, int64_t idleSeconds = 300,
                          int64_t timeoutMs = 1000);

// Whether this test process runs its servers on Redis: the flag --qorm-store=redis on its command
// line, or QORM_TEST_STORE=redis in its environment.
bool RedisStoreChosen();

// The redis-server shared by the servers of this test process when RedisStoreChosen() (started
// on first use); null otherwise.
RedisServer* SharedRedis();

}  // namespace qorm::testing
