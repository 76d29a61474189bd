#include "support/redis_process.hpp"

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace qorm::testing {
namespace {

// Single quotes for the shell, with any quote in the text closed, escaped and opened again.
std::string Quote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

}  // namespace

RedisServer::RedisServer(Options options) : options_(std::move(options)) {
    tree_ = std::make_unique<ServerTree>(false);
    port_ = FreeLoopbackPort();
    Start();
}

RedisServer::~RedisServer() {
    if (process_ && process_->Running()) Resume();
}

std::string RedisServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

void RedisServer::Start() {
    ProcessOptions o;
    o.binary = "/usr/bin/redis-server";
    o.cwd = tree_->Root();
    o.args = {"--port",
              std::to_string(port_),
              "--bind",
              "127.0.0.1",
              "--dir",
              tree_->Root().string(),
              "--save",
              "",
              "--daemonize",
              "no",
              "--protected-mode",
              "no",
              "--loglevel",
              "warning"};
    if (options_.durable) {
        o.args.insert(o.args.end(), {"--appendonly", "yes", "--appendfsync", "always"});
    } else {
        o.args.insert(o.args.end(), {"--appendonly", "no"});
    }
    if (!options_.password.empty()) o.args.insert(o.args.end(), {"--requirepass", options_.password});
    process_ = std::make_unique<ServerProcess>(*tree_, o);
    if (!process_->WaitReady(port_)) {
        throw std::runtime_error("redis-server did not start:\n" + process_->Stdout() + process_->Stderr());
    }
    // Accepting is not yet serving (it may still be loading its file): wait for an answer.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Cli({"PING"}) != "PONG" && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void RedisServer::Stop(bool kill) {
    if (!process_) return;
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

std::string RedisServer::Cli(const std::vector<std::string>& args) const {
    std::string command = "redis-cli --raw -h 127.0.0.1 -p " + std::to_string(port_);
    if (!options_.password.empty()) command += " --no-auth-warning -a " + Quote(options_.password);
    for (const auto& a : args) command += " " + Quote(a);
    command += " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("popen redis-cli failed");
    std::string out;
    std::array<char, 4096> buf{};
    size_t n = 0;
    while ((n = ::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    ::pclose(pipe);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string RedisStoreYml(const RedisServer& redis, std::string_view keyPrefix, int64_t idleSeconds,
                          int64_t timeoutMs) {
    return "  Store:\n    Kind: redis\n    Addrs: " + redis.Address() +
           "\n    KeyPrefix: " + std::string(keyPrefix) +
           "\n    IdleSeconds: " + std::to_string(idleSeconds) +
           "\n    TimeoutMs: " + std::to_string(timeoutMs) + "\n";
}

bool RedisStoreChosen() {
    static const bool chosen = [] {
        const char* kind = std::getenv("QORM_TEST_STORE");
        if (kind != nullptr && std::string_view(kind) == "redis") return true;
        // The test binary's own command line (ctest passes the flag; GoogleTest ignores it).
        std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
        std::string arg;
        while (std::getline(cmdline, arg, '\0')) {
            if (arg == "--qorm-store=redis") return true;
        }
        return false;
    }();
    return chosen;
}

RedisServer* SharedRedis() {
    if (!RedisStoreChosen()) return nullptr;
    static RedisServer shared;
    return &shared;
}

}  // namespace qorm::testing
