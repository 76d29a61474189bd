#pragma once
// Player slots in Redis, shared by every server process that uses the same Redis and key prefix.
//
// Layout: one hash per slot under "<prefix>:{<slot key>}" (the braces make a hash tag, so that a
// cluster keeps a slot's keys together; '%', '{' and '}' in the slot key are written %25, %7B and
// %7D, so no uid can end the tag early), one field per cell key as the slot names them, plus the
// field "version". Money is kept as the shortest text that reads back to the same double. Login
// uids come from the counter "<prefix>:uid" (the first is 100001).
//
// A read fetches the whole hash and moves its expiry to `idleSeconds` in one round trip; a commit
// is one Lua script that compares the version, writes the changed fields, raises the version and
// moves the expiry, or changes nothing. Scripts run by their SHA and are loaded again when Redis
// lost them (a restart).
//
// Thread-safety: all members may be called from any thread. Each serving thread has a connection
// of its own (`Attach`), so the commands of a thread's players are pipelined on one socket and no
// reply crosses threads.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "player/store.hpp"
#include "redis/connection.hpp"

namespace qorm::redis {

class RedisStore final : public player::Store {
  public:
    struct Options {
        std::vector<std::string> addrs{"127.0.0.1:6379"};  // the node; only the first is used
        std::string password;
        std::string keyPrefix = "qorm";
        int64_t idleSeconds = 300;
        std::chrono::milliseconds timeout{1000};
    };

    // Throws player::StoreError when no address is usable.
    explicit RedisStore(Options options);
    ~RedisStore() override;

    // Checks that Redis answers and takes the password, and loads the scripts, on a context of its
    // own; blocks for at most about twice the time-out. Throws player::StoreError naming the
    // address.
    void Prepare();
    // Gives each of `executors` a connection of its own (the serving threads). A coroutine on any
    // other executor shares a connection made for it on first use.
    void Attach(const std::vector<boost::asio::any_io_executor>& executors);
    // Closes every connection; later requests fail.
    void Close();

    boost::asio::awaitable<std::unique_ptr<player::Lease>> Read(std::string gameType,
                                                                std::string uid) override;
    boost::asio::awaitable<bool> Commit(player::Lease& lease) override;
    boost::asio::awaitable<void> Create(std::string gameType, std::string uid, std::string token) override;
    boost::asio::awaitable<int64_t> NextUid() override;

    // The Redis key of a slot and of the uid counter.
    std::string SlotKeyName(std::string_view gameType, std::string_view uid) const;
    std::string UidKeyName() const { return options_.keyPrefix + ":uid"; }
    const Address& address() const { return address_; }

  private:
    boost::asio::awaitable<std::shared_ptr<Connection>> ConnectionHere();
    std::vector<std::string> UidArgs() const;
    // Runs script number `script` on one key (the first of `keysAndArgs`); an error reply throws.
    boost::asio::awaitable<Reply> RunScript(Connection& conn, size_t script,
                                            std::vector<std::string> keysAndArgs);

    Options options_;
    Address address_;
    ConnectionOptions connectionOptions_;
    std::vector<std::shared_ptr<Connection>> attached_;  // fixed after Attach
    std::mutex othersMu_;
    std::vector<std::shared_ptr<Connection>> others_;  // guarded by othersMu_
    std::vector<std::string> shas_;                    // of the scripts, after Prepare
};

}  // namespace qorm::redis
