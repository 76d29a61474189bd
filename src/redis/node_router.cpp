/*
 * Picks the node for a key, sends the batch there and turns connection failures into the store's
 * errors. Send and SendAlone differ in where a connection comes from: the Links kept for the
 * current executor, or one made for the call. In a cluster both pass that choice as a Pick to
 * SendToCluster, whose loop retries and follows redirections. Routing reads an immutable SlotMap
 * snapshot, which Learn, Refresh and Moved replace whole under mapMu_. No mutex is held across a
 * co_await, so a suspended coroutine blocks no other thread.
 */
#include "redis/node_router.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "player/store.hpp"

namespace qorm::redis {
namespace net = boost::asio;

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kRefreshGap = std::chrono::milliseconds(50);  // between two fetches of the cluster map
// Cap of SendToCluster's doubling pauses: 5, 10, 20, 40, 80, then 100 ms each time.
constexpr auto kLongestPause = std::chrono::milliseconds(100);

// Built outside the coroutines: GCC 12 cannot keep an initializer list alive across a co_await.
std::vector<Command> ClusterSlotsBatch() {
    std::vector<Command> batch(1);
    batch[0] = {"CLUSTER", "SLOTS"};
    return batch;
}

// The replies of an Asking batch without the ASKING ones.
std::vector<Reply> Unasked(std::vector<Reply> replies) {
    std::vector<Reply> kept;
    // Replies come in pairs, ASKING's first: of four, indexes 1 and 3 are kept.
    for (size_t i = 1; i < replies.size(); i += 2) kept.push_back(std::move(replies[i]));
    return kept;
}

net::awaitable<void> Sleep(std::chrono::milliseconds pause) {
    net::steady_timer timer(co_await net::this_coro::executor, pause);
    co_await timer.async_wait(net::use_awaitable);
}

}  // namespace

void RunAlone(const std::function<net::awaitable<void>(net::io_context&)>& task) {
    net::io_context ctx(1);
    std::exception_ptr failure;
    // Capturing `failure` by reference holds because run() below returns only once the coroutine
    // has completed.
    net::co_spawn(ctx, task(ctx), [&](std::exception_ptr e) { failure = e; });
    ctx.run();
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const player::StoreError&) {
        // Rethrown as it is, so that a derived type such as Unanswered survives; other exceptions
        // keep only their text.
        throw;
    } catch (const std::exception& e) {
        throw player::StoreError(e.what());
    }
}

NodeRouter::NodeRouter(Options options) : options_(std::move(options)) {}

NodeRouter::~NodeRouter() = default;

net::awaitable<void> NodeRouter::Learn(net::any_io_executor executor) {
    if (!options_.cluster) co_return;
    auto map = co_await FetchMap(std::move(executor));
    if (!map) throw player::StoreError("no cluster map from the seed nodes " + SeedsText());
    std::lock_guard lock(mapMu_);
    map_ = std::make_shared<const SlotMap>(std::move(*map));
    // Counts as a fetch, so a Refresh in the next 50 ms does nothing.
    refreshedAt_ = SteadyClock::now();
}

std::vector<Address> NodeRouter::Primaries() const {
    if (!options_.cluster) return {address()};
    const auto map = Map();
    return map ? map->Primaries() : options_.seeds;
}

std::pair<std::string, std::optional<int64_t>> NodeRouter::NodeFor(const std::string& key) const {
    if (!options_.cluster) return {address().Text(), std::nullopt};
    const auto map = Map();
    const uint16_t slot = KeySlot(key);
    const Address* primary = map ? map->PrimaryOf(slot) : nullptr;
    // An empty name tells the caller that the node is unknown; nothing is fetched here.
    if (primary == nullptr) return {std::string(), std::nullopt};
    return {primary->Text(), map->ReplicasOf(slot)};
}

void NodeRouter::Attach(const std::vector<net::any_io_executor>& executors) {
    // Each Links has its own allocation, so the raw pointers LinksHere gives out stay valid while
    // the vector grows.
    for (const auto& ex : executors) attached_.push_back(std::make_unique<Links>(ex));
}

void NodeRouter::Close() {
    auto close = [](Links& links) {
        std::lock_guard lock(links.mu);
        for (auto& conn : links.byNode) conn->Close();
    };
    for (auto& links : attached_) close(*links);
    // Lock order is othersMu_, then a Links' mu. LinksHere and ConnectionTo take one of them each,
    // so neither can deadlock with this.
    std::lock_guard lock(othersMu_);
    for (auto& links : others_) close(*links);
}

void NodeRouter::Detach() {
    // Destroys the Links that a Send in progress still refers to, so no Send may be running.
    attached_.clear();
    std::lock_guard lock(othersMu_);
    others_.clear();
}

net::awaitable<NodeRouter::Links*> NodeRouter::LinksHere() {
    const net::any_io_executor here = co_await net::this_coro::executor;
    for (const auto& links : attached_) {
        if (links->executor == here) co_return links.get();
    }
    // Held over both the search and the insertion, so two coroutines on one executor cannot each
    // add a Links for it.
    std::lock_guard lock(othersMu_);
    for (const auto& links : others_) {
        if (links->executor == here) co_return links.get();
    }
    others_.push_back(std::make_unique<Links>(here));
    co_return others_.back().get();
}

std::shared_ptr<Connection> NodeRouter::ConnectionTo(Links& links, const Address& node) {
    std::lock_guard lock(links.mu);
    // A handful of nodes: looked through, no name built.
    for (const auto& conn : links.byNode) {
        if (conn->address().host == node.host && conn->address().port == node.port) return conn;
    }
    // Made under the same lock as the search, which keeps one connection per node. Nodes are
    // compared as text: one known by two names gets two.
    links.byNode.push_back(Connection::Make(links.executor, OptionsFor(node)));
    return links.byNode.back();
}

net::awaitable<std::vector<Reply>> NodeRouter::Send(const std::string& key, const Batch& batch,
                                                    bool idempotent) {
    Links& links = *co_await LinksHere();
    if (options_.cluster) {
        co_return co_await SendToCluster([&](const Address& node) { return ConnectionTo(links, node); }, key,
                                         batch, idempotent);
    }
    try {
        co_return co_await ConnectionTo(links, address())->Execute(batch);
    } catch (const Error& e) {
        // Unanswered is kept for a batch that may have run and must not be repeated; a read, or a
        // batch that never left, gets the plain error.
        if (e.sent() && !idempotent) throw Unanswered(e.what());
        throw player::StoreError(e.what());
    }
}

net::awaitable<std::vector<Reply>> NodeRouter::SendAlone(const std::string& key, const Batch& batch,
                                                         std::chrono::milliseconds timeout) {
    const net::any_io_executor executor = co_await net::this_coro::executor;
    std::vector<std::shared_ptr<Connection>> made;
    const auto pick = [&](const Address& node) {
        made.push_back(Connection::Make(executor, ConnectionOptions{node, options_.password, timeout}));
        return made.back();
    };
    // Kept instead of thrown at once, so that the connections in `made` are closed on success and
    // failure alike.
    std::exception_ptr failure;
    std::vector<Reply> replies;
    try {
        if (options_.cluster) {
            replies = co_await SendToCluster(pick, key, batch, false);
        } else {
            replies = co_await pick(address())->Execute(batch);
        }
    } catch (const Error& e) {
        if (e.sent()) {
            failure = std::make_exception_ptr(Unanswered(e.what()));
        } else {
            failure = std::make_exception_ptr(player::StoreError(e.what()));
        }
    } catch (...) {
        // In a cluster, SendToCluster has already translated connection errors, and they pass
        // through here unchanged.
        failure = std::current_exception();
    }
    for (auto& conn : made) conn->Close();
    if (failure) std::rethrow_exception(failure);
    co_return replies;
}

net::awaitable<std::vector<Reply>> NodeRouter::SendToCluster(const Pick& pick, const std::string& key,
                                                             const Batch& batch, bool idempotent) {
    const uint16_t slot = KeySlot(key);
    // Checked between tries only: it does not cut short an Execute, which has its connection's own
    // time-out.
    const auto deadline = SteadyClock::now() + options_.timeout;
    std::optional<Address> asking;
    std::chrono::milliseconds pause{5};
    for (;;) {
        std::shared_ptr<const SlotMap> map = Map();
        const Address* primary = map ? map->PrimaryOf(slot) : nullptr;
        if (asking == std::nullopt && primary == nullptr) {
            co_await Refresh();
            map = Map();
            primary = map ? map->PrimaryOf(slot) : nullptr;
            if (primary == nullptr)
                throw player::StoreError("no cluster node serves slot " + std::to_string(slot));
        }
        // A copy, because `asking` is reset below while `node` is still needed for the
        // redirection's host and the error text.
        const Address node = asking ? *asking : *primary;
        Batch asked;
        if (asking) asked = batch.WithAsking();
        std::vector<Reply> replies;
        std::optional<std::string> failed;
        bool sent = false;
        try {
            replies = co_await pick(node)->Execute(asking ? asked : batch);
        } catch (const Error& e) {
            // Copied out of the handler, since co_await is not allowed inside a catch block and
            // Refresh has to be awaited.
            failed = e.what();
            sent = e.sent();
        }
        if (failed) {
            // The node is gone or silent. A read may go on to whichever node serves the slot once the
            // map says so; a write whose outcome is unknown may not be sent again.
            co_await Refresh();
            if (!idempotent && sent) throw Unanswered(*failed);
            // The coming pause counts too: with 70 ms left and a pause of 80 ms, it gives up now
            // instead of sleeping past the deadline.
            if (!idempotent || SteadyClock::now() + pause >= deadline) throw player::StoreError(*failed);
            co_await Sleep(pause);
            pause = std::min(pause * 2, kLongestPause);
            asking.reset();
            continue;
        }
        if (asking) replies = Unasked(std::move(replies));
        asking.reset();
        std::optional<Redirect> redirect;
        std::string_view why;
        for (const Reply& r : replies) {
            // The first redirection found decides for the whole batch, as its commands share one
            // key and so one slot.
            if ((redirect = RedirectOf(*r))) {
                why = Text(*r);
                break;
            }
        }
        if (!redirect) co_return replies;
        if (redirect->node.host.empty()) redirect->node.host = node.host;
        if (SteadyClock::now() >= deadline) {
            throw player::StoreError("redis cluster still redirecting slot " + std::to_string(slot) +
                                     " after " + std::to_string(options_.timeout.count()) +
                                     " ms: " + node.Text() + " answered " + std::string(why));
        }
        switch (redirect->kind) {
            case Redirect::kMoved:
                // Recorded before the Refresh, which may skip its fetch or get no map; the next
                // try then still goes to the named node.
                Moved(redirect->slot, redirect->node);
                co_await Refresh();
                break;
            case Redirect::kAsk:
                // Holds for the next try only; the map keeps its primary for the slot.
                asking = redirect->node;
                break;
            case Redirect::kTryAgain:
            case Redirect::kDown:
                co_await Sleep(pause);
                pause = std::min(pause * 2, kLongestPause);
                co_await Refresh();
                break;
        }
    }
}

std::string NodeRouter::SeedsText() const {
    std::string text;
    for (const Address& a : options_.seeds) text += (text.empty() ? "" : ",") + a.Text();
    return text;
}

net::awaitable<std::optional<SlotMap>> NodeRouter::FetchMap(net::any_io_executor executor) {
    std::vector<Address> candidates;
    if (auto map = Map()) candidates = map->Primaries();
    // Seeds come after the known primaries, as a fallback when none of those gives a usable map.
    candidates.insert(candidates.end(), options_.seeds.begin(), options_.seeds.end());
    for (const Address& node : candidates) {
        auto conn = Connection::Make(executor, OptionsFor(node));
        std::vector<Reply> replies;
        try {
            replies = co_await conn->Execute(ClusterSlotsBatch());
        } catch (const Error&) {
            conn->Close();
            continue;
        }
        conn->Close();
        if (auto map = SlotMap::FromClusterSlots(*replies.front(), node); map && !map->Primaries().empty()) {
            co_return map;
        }
    }
    co_return std::nullopt;
}

net::awaitable<void> NodeRouter::Refresh() {
    if (!options_.cluster) co_return;
    {
        std::lock_guard lock(mapMu_);
        const auto now = SteadyClock::now();
        if (now - refreshedAt_ < kRefreshGap) co_return;
        // Set before the fetch, so concurrent callers don't start their own, and a failed fetch
        // counts as well. After one at 0 ms, a call at 30 ms returns with the map as it stands;
        // one at 50 ms fetches.
        refreshedAt_ = now;
    }
    auto map = co_await FetchMap(co_await net::this_coro::executor);
    // A failed fetch leaves the old map in place, which may still be right for most slots.
    if (!map) co_return;
    SetMap(std::make_shared<const SlotMap>(std::move(*map)));
}

std::shared_ptr<const SlotMap> NodeRouter::Map() const {
    std::lock_guard lock(mapMu_);
    return map_;
}

void NodeRouter::SetMap(std::shared_ptr<const SlotMap> map) {
    std::lock_guard lock(mapMu_);
    map_ = std::move(map);
}

void NodeRouter::Moved(uint16_t slot, const Address& node) {
    std::lock_guard lock(mapMu_);
    // Read and replaced under one lock, so two redirections for different slots cannot undo each
    // other. Snapshots already handed out stay unchanged.
    map_ = std::make_shared<const SlotMap>(map_ ? map_->With(slot, node) : SlotMap().With(slot, node));
}

}  // namespace qorm::redis
