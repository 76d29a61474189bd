#pragma once
// Sends each batch of commands to the Redis node that serves its key: the one node, or in a cluster
// the primary of the key's hash slot, following the cluster's redirections. Holds the connections:
// one per node for each serving thread, so that the commands of a thread's players are pipelined on
// one socket and no reply crosses threads.
//
// The cluster's map (which primary serves each slot) is learnt from a known primary or a seed, and
// fetched again after a redirection or a failed node, at most once every 50 ms.
//
// Times: a batch's redirections are followed for at most the time-out, with pauses between tries;
// both are measured on the real monotonic clock, as the pauses are Asio timers and the connections'
// own time-outs wait on their sockets (connection.hpp).
//
// Thread-safety: every member may be called from any thread, except Attach and Detach (before and
// after serving).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/coro.hpp"
#include "player/store.hpp"
#include "redis/cluster.hpp"
#include "redis/connection.hpp"

namespace qorm::redis {

// A batch that may have reached its node went unanswered (the connection failed or stayed silent):
// whether Redis ran it is unknown.
class Unanswered : public player::StoreError {
    using player::StoreError::StoreError;
};

class NodeRouter {
  public:
    struct Options {
        // The node; or, in a cluster, seed nodes to learn the cluster's map from.
        std::vector<Address> seeds;
        std::string password;
        std::chrono::milliseconds timeout{1000};
        bool cluster = false;
    };

    // `seeds` must not be empty.
    explicit NodeRouter(Options options);
    ~NodeRouter();

    // Learns the cluster's map (nothing for a single node), on `executor`; throws player::StoreError
    // when no seed answers with one.
    boost::asio::awaitable<void> Learn(boost::asio::any_io_executor executor);
    // The nodes that take the store's commands: the node, or every primary the map knows (the seeds
    // before the map is known).
    std::vector<Address> Primaries() const;
    // The node (single) or the first seed (cluster), to name the store by.
    const Address& address() const { return options_.seeds.front(); }
    const Options& options() const { return options_; }
    ConnectionOptions OptionsFor(const Address& node) const {
        return ConnectionOptions{node, options_.password, options_.timeout};
    }

    // The node that serves `key` as far as this process knows (its address's text), and how many
    // replicas the cluster's map lists for it (nothing for a single node, or when it is not known).
    std::pair<std::string, std::optional<int64_t>> NodeFor(const std::string& key) const;
    // Fetches the cluster's map again, unless that was done very recently (a single node: nothing).
    boost::asio::awaitable<void> Refresh();

    // Gives each of `executors` connections of its own (the serving threads). A coroutine on any
    // other executor shares connections made for it on first use.
    void Attach(const std::vector<boost::asio::any_io_executor>& executors);
    // Closes every connection; later batches fail. Call while the executors' contexts still exist.
    void Close();
    // Lets go of every connection (their contexts no longer run): once serving has ended, before
    // the contexts are destroyed.
    void Detach();

    // Sends `batch`, whose commands all touch `key`, to the node that serves the key: in a cluster,
    // following MOVED and ASK and waiting out TRYAGAIN and CLUSTERDOWN within the time-out. When the
    // node fails, an `idempotent` batch is sent again (a read); another is not (its outcome is
    // unknown: Unanswered is thrown). The replies, one per command. Throws player::StoreError.
    boost::asio::awaitable<std::vector<Reply>> Send(const std::string& key, const Batch& batch,
                                                    bool idempotent);
    // As Send, on a connection of its own made for this batch and closed after it, whose time-out is
    // `timeout`: for a question that must not wait behind the thread's connection (failed, backing
    // off or held up).
    boost::asio::awaitable<std::vector<Reply>> SendAlone(const std::string& key, const Batch& batch,
                                                         std::chrono::milliseconds timeout);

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
    // The connection to use for `node`.
    using Pick = std::function<std::shared_ptr<Connection>(const Address& node)>;
    boost::asio::awaitable<std::vector<Reply>> SendToCluster(const Pick& pick, const std::string& key,
                                                             const Batch& batch, bool idempotent);
    // The cluster's map, fetched from a known primary or a seed.
    boost::asio::awaitable<std::optional<SlotMap>> FetchMap(boost::asio::any_io_executor executor);
    std::shared_ptr<const SlotMap> Map() const;
    void SetMap(std::shared_ptr<const SlotMap> map);
    // A MOVED answer: `slot` is served by `node`, until the next full fetch says more.
    void Moved(uint16_t slot, const Address& node);
    std::string SeedsText() const;

    Options options_;
    std::vector<std::unique_ptr<Links>> attached_;  // fixed after Attach
    std::mutex othersMu_;
    std::vector<std::unique_ptr<Links>> others_;  // guarded by othersMu_
    mutable std::mutex mapMu_;
    std::shared_ptr<const SlotMap> map_;                 // guarded by mapMu_
    std::chrono::steady_clock::time_point refreshedAt_;  // guarded by mapMu_
};

// Runs `task(ctx)` on an io_context of its own until it ends, on the calling thread (start-up and
// probes, never the request path); its failure rethrown as player::StoreError.
void RunAlone(const std::function<boost::asio::awaitable<void>(boost::asio::io_context&)>& task);

}  // namespace qorm::redis
