/*
 * Runs real redis-server processes for tests, alone or joined into a cluster, and talks to them by
 * running redis-cli in a shell and reading its text. A server keeps one port and one folder for
 * its whole life, so a stop followed by a start finds its old files and its clients find the same
 * address. The cluster is built from such servers and learns roles, slots and health by parsing
 * what the nodes print. The YAML helpers turn these addresses into the Store section that the game
 * server reads.
 */
#include "support/redis_process.hpp"

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qorm::testing {
namespace {

// Single quotes for the shell, with any quote in the text closed, escaped and opened again.
std::string Quote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            // For example it's becomes 'it'\''s', which the shell joins back into one word.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

// The combined output of a shell command.
std::string Shell(const std::string& command) {
    // Standard error is merged in and the exit status is dropped at pclose, so callers judge a
    // command by its text alone.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("popen failed");
    std::string out;
    std::array<char, 4096> buf{};
    size_t n = 0;
    while ((n = ::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    ::pclose(pipe);
    return out;
}

}  // namespace

RedisServer::RedisServer(Options options) : options_(std::move(options)) {
    tree_ = std::make_unique<ServerTree>(false);
    // The port is picked once and kept across restarts. A cluster node draws again above 55000,
    // because the bus port must fit too: 55536 + 10000 would already pass 65535.
    port_ = FreeLoopbackPort();
    // A cluster node also listens on its port + 10000 (the cluster bus).
    const bool cluster =
        std::find(options_.args.begin(), options_.args.end(), "--cluster-enabled") != options_.args.end();
    while (cluster && port_ > 55000) port_ = FreeLoopbackPort();
    Start();
}

RedisServer::~RedisServer() {
    // A paused process would not act on the SIGTERM that the handle's destructor sends, and would
    // hold it up until the SIGKILL. The process is destroyed before the tree, as it is declared
    // after it, so the folder goes last.
    if (process_ && process_->Running()) Resume();
}

std::string RedisServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

// A running server must be stopped first: the old handle is replaced only after the new process
// has been launched, and both would want the same port.
void RedisServer::Start() {
    ProcessOptions o;
    o.binary = "/usr/bin/redis-server";
    o.cwd = tree_->Root();
    o.args = {"--port", std::to_string(port_), "--bind", "127.0.0.1", "--dir", tree_->Root().string(),
              "--save", "", "--daemonize", "no", "--protected-mode", "no", "--loglevel", "warning",
              // A replica's first sync starts at once, not after Redis's five seconds' wait for
              // more replicas to share it.
              "--repl-diskless-sync-delay", "0"};
    if (options_.durable) {
        o.args.insert(o.args.end(), {"--appendonly", "yes", "--appendfsync", "no"});
    } else {
        o.args.insert(o.args.end(), {"--appendonly", "no"});
    }
    if (!options_.password.empty()) o.args.insert(o.args.end(), {"--requirepass", options_.password});
    // The caller's options come last because Redis lets a later setting override an earlier one.
    // The cluster relies on it: its nodes get --appendonly no above and --appendonly yes here.
    o.args.insert(o.args.end(), options_.args.begin(), options_.args.end());
    process_ = std::make_unique<ServerProcess>(*tree_, o);
    if (!process_->WaitReady(port_)) {
        throw std::runtime_error("redis-server did not start:\n" + process_->Stdout() + process_->Stderr());
    }
    // Accepting is not yet serving (it may still be loading its file): wait for an answer.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // While Redis loads its file it answers PING with an error, whose text is not PONG, so the
    // polling goes on.
    while (Cli({"PING"}) != "PONG" && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void RedisServer::Stop(bool kill) {
    if (!process_) return;
    // SIGTERM stays pending on a paused process, so it is continued first; for one that is not
    // paused this changes nothing. The handle is kept, so Running() and the captured output still
    // work afterwards.
    Resume();
    process_->Signal(kill ? SIGKILL : SIGTERM);
    process_->WaitExit(std::chrono::seconds(10));
}

void RedisServer::Pause() {
    if (process_) process_->Signal(SIGSTOP);
}

void RedisServer::Resume() {
    if (process_) process_->Signal(SIGCONT);
}

std::string RedisServer::Cli(const std::vector<std::string>& args, bool follow) const {
    std::string command = "redis-cli --raw -h 127.0.0.1 -p " + std::to_string(port_);
    if (follow) command += " -c";
    // Without --no-auth-warning the warning on standard error would be mixed into the reply, and
    // the PONG comparison in Start could not match.
    if (!options_.password.empty()) command += " --no-auth-warning -a " + Quote(options_.password);
    for (const auto& a : args) command += " " + Quote(a);
    std::string out = Shell(command);
    // Just one newline goes, the one redis-cli adds, so a value that itself ends in a newline
    // keeps it.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string RedisStoreYml(const RedisServer& redis, std::string_view keyPrefix, int64_t idleSeconds,
                          int64_t timeoutMs) {
    // The two-space indent makes Store a sibling of Server under QORM in the text of ServerYml.
    return "  Store:\n    Kind: redis\n    Addrs: " + redis.Address() +
           "\n    KeyPrefix: " + std::string(keyPrefix) +
           "\n    IdleSeconds: " + std::to_string(idleSeconds) +
           "\n    TimeoutMs: " + std::to_string(timeoutMs) + "\n";
}

bool RedisStoreChosen() {
    // Decided on the first call and kept: changing the environment later has no effect.
    static const bool chosen = [] {
        const char* kind = std::getenv("QORM_TEST_STORE");
        if (kind != nullptr && std::string_view(kind) == "redis") return true;
        // The test binary's own command line (ctest passes the flag; GoogleTest ignores it).
        std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
        std::string arg;
        // The kernel separates the arguments in this file with NUL bytes, so each read yields one
        // whole argument.
        while (std::getline(cmdline, arg, '\0')) {
            if (arg == "--qorm-store=redis") return true;
        }
        return false;
    }();
    return chosen;
}

std::string RedisClusterYml(const RedisCluster& cluster, std::string_view keyPrefix, int64_t minReplicas,
                            int64_t timeoutMs) {
    return "  Store:\n    Kind: redis\n    Cluster: true\n    Addrs: " + cluster.Seeds() +
           "\n    KeyPrefix: " + std::string(keyPrefix) +
           "\n    MinReplicas: " + std::to_string(minReplicas) +
           "\n    TimeoutMs: " + std::to_string(timeoutMs) + "\n";
}

RedisCluster::RedisCluster(int primaries, int replicas, std::vector<std::string> args)
    : primaries_(primaries) {
    RedisServer::Options o;
    // The config file name is relative, and each node has a folder of its own, so the names do not
    // clash. With validity factor 0 a replica may take over however long it was cut off from its
    // primary.
    o.args = {"--cluster-enabled",
              "yes",
              "--cluster-config-file",
              "nodes.conf",
              "--cluster-node-timeout",
              "2000",
              "--cluster-replica-validity-factor",
              "0",
              "--appendonly",
              "yes",
              "--appendfsync",
              "no"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    std::string command = "redis-cli --cluster create";
    // Three primaries with one replica each make 3 * (1 + 1) = 6 nodes.
    for (int i = 0; i < primaries * (1 + replicas); ++i) {
        nodes_.push_back(std::make_unique<RedisServer>(o));
        command += " " + nodes_.back()->Address();
    }
    // --cluster-yes accepts the proposed layout, which redis-cli would otherwise ask about on
    // standard input.
    command += " --cluster-replicas " + std::to_string(replicas) + " --cluster-yes";
    const std::string out = Shell(command);
    // Covered slots are not enough: the nodes still have to agree on the state and the replicas to
    // copy their data, which WaitHealthy checks.
    if (out.find("[OK] All 16384 slots covered") == std::string::npos || !WaitHealthy()) {
        throw std::runtime_error("redis cluster not created:\n" + out);
    }
}

std::string RedisCluster::Seeds() const {
    std::string seeds;
    // These are the nodes started first, whatever their role is now; after a failover ask
    // Primaries() instead.
    for (int i = 0; i < primaries_; ++i) seeds += (i ? "," : "") + nodes_[static_cast<size_t>(i)]->Address();
    return seeds;
}

RedisServer& RedisCluster::Live() {
    for (auto& n : nodes_) {
        // A paused node still counts as running, and a Cli call to it waits until it is resumed.
        if (n->Running()) return *n;
    }
    throw std::runtime_error("no live cluster node");
}

std::string RedisCluster::IdOf(size_t node) { return nodes_[node]->Cli({"CLUSTER", "MYID"}); }

std::vector<size_t> RedisCluster::Primaries() {
    std::vector<size_t> out;
    for (size_t i = 0; i < nodes_.size(); ++i) {
        if (!nodes_[i]->Running()) continue;
        const std::string role = nodes_[i]->Cli({"ROLE"});
        // Each node is asked about itself, so an old primary that has not yet heard of a failover
        // is still listed. PrimaryOf goes by one node's view of all the others.
        if (role.rfind("master", 0) == 0) out.push_back(i);
    }
    return out;
}

size_t RedisCluster::PrimaryOf(const std::string& key) {
    const int slot = std::stoi(Live().Cli({"CLUSTER", "KEYSLOT", key}));
    // CLUSTER NODES: "<id> <ip:port@bus> <flags> <primary> <ping> <pong> <epoch> <link> <slots>..."
    std::istringstream lines(Live().Cli({"CLUSTER", "NODES"}));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string w; fields >> w;) f.push_back(w);
        // A line with fewer than nine fields carries no slots, as for a replica. The search for
        // "fail" also matches "fail?", so a primary merely suspected of being down is passed over.
        if (f.size() < 9 || f[2].find("master") == std::string::npos ||
            f[2].find("fail") != std::string::npos) {
            continue;
        }
        for (size_t i = 8; i < f.size(); ++i) {
            if (f[i].front() == '[') continue;  // a slot being migrated
            const auto dash = f[i].find('-');
            // "0-5460" gives 0 and 5460; a lone "7000" has no dash and is both ends of its range.
            const int first = std::stoi(f[i].substr(0, dash));
            const int last = dash == std::string::npos ? first : std::stoi(f[i].substr(dash + 1));
            if (slot < first || slot > last) continue;
            const std::string port = f[1].substr(f[1].find(':') + 1, f[1].find('@') - f[1].find(':') - 1);
            for (size_t n = 0; n < nodes_.size(); ++n) {
                if (std::to_string(nodes_[n]->Port()) == port) return n;
            }
        }
    }
    throw std::runtime_error("no primary serves " + key);
}

bool RedisCluster::WaitHealthy(Clock::duration within) {
    const auto deadline = Clock::now() + within;
    while (Clock::now() < deadline) {
        bool ok = true;
        for (auto& n : nodes_) {
            if (!n->Running()) continue;
            if (n->Cli({"CLUSTER", "INFO"}).find("cluster_state:ok") == std::string::npos) ok = false;
            // A replica counts once it has its primary's data.
            const std::string replication = n->Cli({"INFO", "replication"});
            if (replication.find("role:slave") != std::string::npos &&
                replication.find("master_link_status:up") == std::string::npos) {
                ok = false;
            }
        }
        // Nodes that have ended are skipped above, and the rest may report ok until they notice
        // the loss. The count closes that gap: with one of three primaries killed it stays at 2
        // until a replica is promoted.
        if (ok && static_cast<int>(Primaries().size()) >= primaries_) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

std::string RedisCluster::Admin(const std::vector<std::string>& args) {
    // Nothing here adds a node's address, so the caller puts it among the arguments where the
    // subcommand expects it.
    std::string command = "redis-cli --cluster";
    for (const auto& a : args) command += " " + Quote(a);
    return Shell(command);
}

RedisServer* SharedRedis() {
    if (!RedisStoreChosen()) return nullptr;
    // Constructed on the first call that gets here and destroyed at normal process exit, so every
    // caller shares one server and must keep its keys apart by prefix.
    static RedisServer shared;
    return &shared;
}

}  // namespace qorm::testing
