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
        // everything (stop and start tests, a kill among them: the file is written before the
        // reply goes, and only a crash of the machine would need it synced); otherwise nothing is
        // written to disk.
        bool durable = false;
        std::string password;
        std::vector<std::string> args;  // more options for redis-server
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
    // last newline. `follow`: as a cluster client (-c), following redirections.
    std::string Cli(const std::vector<std::string>& args, bool follow = false) const;
    bool Running() { return process_ && process_->Running(); }

  private:
    Options options_;
    std::unique_ptr<ServerTree> tree_;
    std::unique_ptr<ServerProcess> process_;
    uint16_t port_ = 0;
};

// A Redis Cluster of `primaries` primaries with `replicas` replicas each, on free loopback ports,
// made with `redis-cli --cluster create` and a short cluster-node-timeout (2 s); the constructor
// returns once every node reports the cluster healthy.
class RedisCluster {
  public:
    explicit RedisCluster(int primaries = 3, int replicas = 1, std::vector<std::string> args = {});

    // "127.0.0.1:<port>,..." of the first `primaries` nodes (the seeds for a server).
    std::string Seeds() const;
    RedisServer& Node(size_t i) { return *nodes_[i]; }
    size_t Size() const { return nodes_.size(); }
    // The node that serves `key` as a primary now, as seen by a live node.
    size_t PrimaryOf(const std::string& key);
    // Node indexes of the live primaries.
    std::vector<size_t> Primaries();
    std::string IdOf(size_t node);
    // Waits until every live node reports cluster_state:ok, every live replica is in sync with its
    // primary, and there are as many primaries as made.
    bool WaitHealthy(Clock::duration within = std::chrono::seconds(30));
    // redis-cli --cluster <args> against a live node; its combined output.
    std::string Admin(const std::vector<std::string>& args);
    // A live node (to run Cli on).
    RedisServer& Live();

  private:
    std::vector<std::unique_ptr<RedisServer>> nodes_;
    int primaries_;
};

// A Store section for server.yml using `redis`, with a key prefix of its own.
std::string RedisStoreYml(const RedisServer& redis, std::string_view keyPrefix, int64_t idleSeconds = 300,
                          int64_t timeoutMs = 1000);
// The same for a cluster, commits waiting for `minReplicas`.
std::string RedisClusterYml(const RedisCluster& cluster, std::string_view keyPrefix, int64_t minReplicas,
                            int64_t timeoutMs = 1000);

// Whether this test process runs its servers on Redis: the flag --qorm-store=redis on its command
// line, or QORM_TEST_STORE=redis in its environment.
bool RedisStoreChosen();

// The redis-server shared by the servers of this test process when RedisStoreChosen() (started
// on first use); null otherwise.
RedisServer* SharedRedis();

}  // namespace qorm::testing
