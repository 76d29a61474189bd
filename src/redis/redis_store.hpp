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
// is one Lua script that compares the version, writes the changed fields with a new version (drawn
// at random, never the next number) and moves the expiry, or changes nothing. The process keeps what it
// committed lately (at most `kCachedSlots` slots, for a quarter of the idle time): a read of such a slot asks
// only whether it is still at that version, and fetches it whole when it is not. Scripts run by their SHA and
// are loaded again when Redis lost them (a restart).
//
// Thread-safety: all members may be called from any thread. Each serving thread has a connection
// of its own (`Attach`), so the commands of a thread's players are pipelined on one socket and no
// reply crosses threads.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "player/store.hpp"
#include "redis/cluster.hpp"
#include "redis/connection.hpp"

namespace qorm::redis {

class SlotCache;

class RedisStore final : public player::Store {
  public:
    struct Options {
        // The node; or, in a cluster, seed nodes to learn the cluster's map from.
        std::vector<std::string> addrs{"127.0.0.1:6379"};
        std::string password;
        std::string keyPrefix = "qorm";
        int64_t idleSeconds = 300;
        std::chrono::milliseconds timeout{1000};
        bool cluster = false;
        // A write is acknowledged once WAIT saw this many replicas take it (at most a quarter of the
        // time-out); 0: no wait. After a WAIT that fell short, writes do not wait for a second (a
        // WAIT holds up the connection), and count as short.
        int64_t minReplicas = 0;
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
    // Closes every connection; later requests fail. Call while the executors' contexts still exist.
    void Close();
    // Lets go of every connection (their contexts no longer run): call once serving has ended,
    // before the contexts are destroyed.
    void Detach();

    boost::asio::awaitable<std::unique_ptr<player::Lease>> Read(std::string gameType,
                                                                std::string uid) override;
    // The slot as this process last committed it, when it keeps it (unverified: the commit checks
    // the version, and confirms it when nothing changed); else Read.
    boost::asio::awaitable<std::unique_ptr<player::Lease>> ReadToCommit(std::string gameType,
                                                                        std::string uid) override;
    // HMGET of the token and the version (there is a slot when it has a version) and EXPIRE, in
    // one round trip.
    boost::asio::awaitable<std::optional<std::string>> ReadToken(std::string gameType,
                                                                 std::string uid) override;
    boost::asio::awaitable<bool> Commit(player::Lease& lease) override;
    boost::asio::awaitable<void> Create(std::string gameType, std::string uid, std::string token) override;
    boost::asio::awaitable<int64_t> NextUid() override;
    // PINGs the node (every primary of the cluster's map) on a context of its own, each within the
    // time-out: the first that fails, or nothing.
    std::optional<std::string> Unready() override;

    // Slots whose last commit a process keeps, at most.
    static constexpr size_t kCachedSlots = size_t{1} << 17;

    // The Redis key of a slot and of the uid counter.
    std::string SlotKeyName(std::string_view gameType, std::string_view uid) const;
    std::string UidKeyName() const { return options_.keyPrefix + ":uid"; }
    const Address& address() const { return address_; }
    // Writes (commits, logins) that reached fewer than minReplicas replicas, or did not wait.
    int64_t ShortCommits() const { return shortCommits_.load(std::memory_order_relaxed); }

  private:
    // One serving thread's connections, by node.
    struct Links {
        explicit Links(boost::asio::any_io_executor ex) : executor(std::move(ex)) {}
        boost::asio::any_io_executor executor;
        std::mutex mu;
        std::vector<std::shared_ptr<Connection>> byNode;  // one per node; guarded by mu
    };

    boost::asio::awaitable<Links*> LinksHere();
    std::shared_ptr<Connection> ConnectionTo(Links& links, const Address& node);
    // Sends `batch`, whose commands all touch `key`, to the node that serves the key: in a cluster,
    // following MOVED and ASK and waiting out TRYAGAIN and CLUSTERDOWN within the time-out. When the
    // node fails, an `idempotent` batch is sent again (a read); another is not (its outcome is
    // unknown). Throws player::StoreError.
    boost::asio::awaitable<std::vector<Reply>> Send(std::string key, const std::vector<Command>& batch,
                                                    bool idempotent);
    // Runs script number `script` on one key (the first of `keysAndArgs`), followed by `after` on
    // the same node; the replies. An error reply of the script throws. An `idempotent` script
    // (a read) is sent again when the node fails, as by Send.
    boost::asio::awaitable<std::vector<Reply>> RunScript(size_t script, std::vector<std::string> keysAndArgs,
                                                         std::optional<Command> after = std::nullopt,
                                                         bool idempotent = false);
    std::vector<std::string> UidArgs() const;
    Command WaitCommand() const;
    // Whether this write waits for replicas (not during a spell after a short WAIT).
    bool WaitNow();
    // Counts and logs a write that WAIT saw reach fewer than minReplicas replicas.
    void CheckReplicas(const std::string& key, const redisReply& acks);
    int64_t WaitMilliseconds() const;
    // How long a turn claimed at a slot lasts: long enough for the claimant to read the slot and
    // play again, short enough that one that never comes back (it failed) holds nobody up for long.
    int64_t TurnMilliseconds() const;
    // Whether this process holds the turn at `key`, and noting that it took or handed it back.
    bool HoldsTurn(const std::string& key);
    void NoteTurn(const std::string& key, bool held);

    // The cluster's map: fetched from a known primary or a seed.
    boost::asio::awaitable<std::optional<SlotMap>> FetchMap(boost::asio::any_io_executor executor);
    // Fetches the map again, unless that was done very recently.
    boost::asio::awaitable<void> Refresh();
    std::shared_ptr<const SlotMap> Map() const;
    std::string SeedsText() const;

    Options options_;
    Address address_;                               // the node (single) or the first seed (cluster)
    std::vector<Address> seeds_;                    // every configured address
    std::vector<std::unique_ptr<Links>> attached_;  // fixed after Attach
    std::mutex othersMu_;
    std::vector<std::unique_ptr<Links>> others_;  // guarded by othersMu_
    std::vector<std::string> shas_;               // of the scripts, after Prepare
    mutable std::mutex mapMu_;
    std::shared_ptr<const SlotMap> map_;                 // guarded by mapMu_
    std::chrono::steady_clock::time_point refreshedAt_;  // guarded by mapMu_
    std::unique_ptr<SlotCache> cache_;
    std::atomic<int64_t> shortCommits_{0};
    std::mutex waitMu_;
    std::chrono::steady_clock::time_point noWaitUntil_;  // guarded by waitMu_
    int64_t unwaited_ = 0;                               // guarded by waitMu_
    std::string owner_;                                  // this process, in the slots' turns
    static constexpr size_t kTurnsKept = 4096;
    std::mutex turnsMu_;
    std::unordered_set<std::string> turns_;  // guarded by turnsMu_
    std::atomic<size_t> turnsHeld_{0};       // turns_.size(), read without the lock
};

}  // namespace qorm::redis
