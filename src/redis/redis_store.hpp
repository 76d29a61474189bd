#pragma once
// Player slots in Redis, shared by every server process that uses the same Redis and key prefix.
//
// Layout: one hash per slot under "<prefix>:{<slot key>}" (the braces make a hash tag, so that a
// cluster keeps a slot's keys together; '%', '{' and '}' in the slot key are written %25, %7B and
// %7D, so no uid can end the tag early), one field per cell key as the slot names them, plus the
// field "version" (and "turn", after a conflict). Money is kept as the shortest text that reads
// back to the same double. Login uids come from the counter "<prefix>:uid" (the first is 100001).
//
// A read fetches the whole hash and moves its expiry to `idleSeconds` in one round trip; a commit
// is one script that compares the version and writes the changed fields with a new version, or
// changes nothing (scripts.hpp, commit_protocol.hpp). The process keeps what it committed lately
// (slot_cache.hpp): a read of such a slot asks only whether it is still at that version, and a read
// to commit starts from it without asking (its commit finds out). Commands go to the node that
// serves the slot's key (node_router.hpp).
//
// A commit that goes unanswered (its connection failed or stayed silent) is not answered as failed
// on a guess: the store asks Redis, on a connection of its own, whether it applied (scripts.hpp,
// kResolve, which also makes sure that it never will once the answer is no), and answers the truth.
// When even that question cannot be put within half the time-out, the commit is kept as unsettled:
// the operation fails, and the player's next request on this process asks first, so that its reply
// reflects what happened. A commit carries a deadline in its node's own clock (connection.hpp):
// Redis runs it no later than half the time-out after it was sent, or not at all.
//
// Thread-safety: all members may be called from any thread. Each serving thread has connections
// of its own (`Start`), so the commands of a thread's players are pipelined on one socket.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"
#include "player/store.hpp"
#include "redis/commit_protocol.hpp"
#include "redis/node_router.hpp"
#include "redis/round_keys.hpp"
#include "redis/scripts.hpp"
#include "redis/slot_cache.hpp"

namespace qorm::redis {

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
        // A write is acknowledged once WAIT saw this many replicas take it (commit_protocol.hpp);
        // 0: no wait.
        int64_t minReplicas = 0;
    };

    // Throws player::StoreError when no address is usable. `clock` must outlive the store.
    explicit RedisStore(Options options, const Clock& clock = SystemClock());
    ~RedisStore() override;

    // Checks that Redis answers and takes the password, and loads the scripts, on a context of its
    // own; blocks for at most about twice the time-out. Throws player::StoreError naming the
    // address.
    void Prepare();
    // Gives each of `executors` a connection of its own (the serving threads). A coroutine on any
    // other executor shares a connection made for it on first use.
    void Start(const std::vector<boost::asio::any_io_executor>& executors) override;
    // Closes every connection; later requests fail. Call while the executors' contexts still exist.
    void Stop() override;
    // Lets go of every connection (their contexts no longer run): call once serving has ended,
    // before the contexts are destroyed.
    void Detach() override;

    boost::asio::awaitable<std::unique_ptr<player::Lease>> Read(std::string gameType,
                                                                std::string uid) override;
    // The slot as this process last committed it, when it keeps it (its commit checks the version,
    // and confirms it when nothing changed); else Read.
    boost::asio::awaitable<std::unique_ptr<player::Lease>> ReadToCommit(std::string gameType,
                                                                        std::string uid) override;
    // HMGET of the token and the version (there is a slot when it has a version) and EXPIRE, in
    // one round trip.
    boost::asio::awaitable<std::optional<std::string>> ReadToken(std::string gameType,
                                                                 std::string uid) override;
    // True at once when the slot this process keeps holds `token`; else ReadToken's answer.
    boost::asio::awaitable<bool> MayHoldToken(std::string gameType, std::string uid,
                                              std::string token) override;
    // The token of the slot this process keeps, without asking, while its deadline is still more
    // than the idle time away (it was renewed less than RenewalSlack ago); else ReadToken's answer.
    boost::asio::awaitable<std::optional<std::string>> RenewToken(std::string gameType,
                                                                  std::string uid) override;
    boost::asio::awaitable<bool> Commit(player::Lease& lease) override;
    boost::asio::awaitable<bool> Create(std::string gameType, std::string uid, std::string token) override;
    // The counter's increment waits for replicas like any write.
    boost::asio::awaitable<int64_t> NextUid() override;
    // EXISTS of the slot and LRANGE of its rounds, in one round trip.
    boost::asio::awaitable<std::optional<std::vector<std::string>>> Rounds(std::string gameType,
                                                                           std::string uid) override;
    // PINGs the node (every primary of the cluster's map) on a context of its own, each within the
    // time-out: the first that fails, or nothing.
    std::optional<std::string> Unready() override;

    // What a read, a commit or the creation gives a slot to live: the idle time and a tenth (at
    // least a second), so that a heartbeat within that tenth of the last renewal need not renew it.
    int64_t LifeSeconds() const {
        return options_.idleSeconds + std::max<int64_t>(1, options_.idleSeconds / 10);
    }
    std::chrono::seconds RenewalSlack() const {
        return std::chrono::seconds(LifeSeconds() - options_.idleSeconds);
    }

    // Slots whose last commit a process keeps, at most.
    static constexpr size_t kCachedSlots = size_t{1} << 17;

    // The outboxes, one batch a node (TIME, then ZCARD and the oldest `most` of each), then HMGET
    // of the rounds due.
    boost::asio::awaitable<OutboxPage> Unpublished(std::chrono::milliseconds olderThan, size_t most) override;
    // ZREM and HDEL, one batch an outbox.
    boost::asio::awaitable<void> Published(std::vector<std::string> ids) override;
    // "<prefix>:op:<operator>:<user>" holds the uid; bound with SET NX, and waited for on replicas
    // like the uid counter.
    boost::asio::awaitable<std::optional<std::string>> OperatorUid(std::string ops,
                                                                   std::string user) override;
    boost::asio::awaitable<std::string> BindOperatorUid(std::string ops, std::string user,
                                                        std::string uid) override;
    boost::asio::awaitable<std::vector<Owing>> OwingBy(int64_t nowMs, size_t most) override;

    // The Redis key of a slot (by its game type and uid, or by player::SlotKey) and of the uid
    // counter.
    std::string SlotKeyName(std::string_view gameType, std::string_view uid) const;
    std::string KeyNameOf(std::string_view slotKey) const;
    std::string UidKeyName() const { return options_.keyPrefix + ":uid"; }
    // The key holding the uid of an operator's user.
    std::string OperatorKeyName(const std::string& ops, const std::string& user) const {
        return options_.keyPrefix + ":op:" + ops + ":" + user;
    }
    const Address& address() const { return nodes_.address(); }
    // Commits whose outcome this process has not learnt yet; nodes degraded; writes (commits,
    // logins) that reached fewer than minReplicas replicas, or did not wait.
    std::optional<Shared> SharedState() const override;

  private:
    // Runs `script` on one key (the first of `keysAndArgs`), followed by `after` on the same node;
    // the replies. An error reply of the script throws. An `idempotent` script (a read) is sent again
    // when the node fails (NodeRouter::Send).
    boost::asio::awaitable<std::vector<Reply>> RunScript(Script script, std::vector<std::string> keysAndArgs,
                                                         std::optional<Command> after = std::nullopt,
                                                         bool idempotent = false);
    // The same for a batch that begins with the script (Scripts::Begin), all of it on `key`'s node.
    boost::asio::awaitable<std::vector<Reply>> RunScript(Script script, const std::string& key, Batch& batch,
                                                         bool idempotent);
    // A commit that went unanswered: the version it read and the one it wrote.
    struct SentCommit {
        std::string read;
        int64_t wrote = 0;
    };
    // Whether `commit` applied (see kResolve); nothing when that cannot be known. Throws
    // player::StoreError when Redis does not answer within half the time-out.
    // Also nothing when it applied on a primary whose replicas did not confirm it while one is
    // still listed (in doubt: a failover may drop it).
    boost::asio::awaitable<std::optional<bool>> Resolve(const std::string& key, const SentCommit& commit,
                                                        bool* inDoubt = nullptr);
    // After a write's WAIT fell short: true when the node's ROLE lists fewer replicas than asked
    // for (it is degraded, and the write stands); false when the write is in doubt.
    boost::asio::awaitable<bool> LoneAfterShortWait(const std::string& key, const std::string& node);
    // Keeps `commit` of `key` as unsettled (logged with `why` and `more`) and throws the failure
    // answer (`why`).
    [[noreturn]] void KeepUnsettled(const std::string& key, const SentCommit& commit, const std::string& why,
                                    const std::string& more = "");
    // Settles a commit that went unanswered for `why`: true when it applied; else throws
    // player::StoreError(why), keeping it as unsettled when Redis could not be asked.
    boost::asio::awaitable<bool> Settle(const std::string& key, const SentCommit& commit,
                                        const std::string& why);
    // Every outbox, by the node that serves it.
    std::map<std::string, std::vector<const Outbox*>> OutboxesByNode() const;
    // Settles the slot's unsettled commit, if it has one, before the slot is read.
    boost::asio::awaitable<void> SettleKept(const std::string& key);
    // Sends a batch through the router, timing it for the store's request metric.
    boost::asio::awaitable<std::vector<Reply>> Send(const std::string& key, const Batch& batch,
                                                    bool idempotent);
    boost::asio::awaitable<std::vector<Reply>> Send(const std::string& key,
                                                    const std::vector<Command>& commands, bool idempotent);
    // The slot from the read script's HGETALL answer.
    std::unique_ptr<SlotImage> Parse(const std::string& key, std::string gameType, std::string uid,
                                     const redisReply& all) const;
    [[noreturn]] void Fail(const redisReply& reply) const;

    Options options_;
    const Clock& clock_;
    NodeRouter nodes_;
    Scripts scripts_;  // loaded by Prepare
    std::unique_ptr<SlotCache> cache_;
    ReplicaWaits waits_;
    std::string owner_;  // this process, in the slots' turns
    mutable std::mutex unsettledMu_;
    std::unordered_map<std::string, SentCommit> unsettled_;  // by slot key; guarded by unsettledMu_
    std::atomic<int64_t> unsettledCount_{0};                 // its size, read without the lock
    RoundKeys roundKeys_;
};

}  // namespace qorm::redis
