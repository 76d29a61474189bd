// The QORM game server: start-up wiring.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/config.hpp"
#include "app/trycatch.hpp"
#include "engine/game.hpp"
#include "fmt/format.h"
#include "gamedata/loader.hpp"
#include "http/admin.hpp"
#include "http/line_writer.hpp"
#include "http/routes.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "log/log_core.hpp"
#include "metrics/metrics.hpp"
#include "ops/history.hpp"
#include "ops/operator_play.hpp"
#include "player/memory_store.hpp"
#include "redis/redis_store.hpp"
#include "rng/random_ops.hpp"
#include "rounds/publisher.hpp"
#include "wallet/wallet.hpp"

namespace {

using namespace qorm;

// The process's one source of time, handed to everything that reads a clock.
const Clock& ServerClock() { return SystemClock(); }

// "2006/01/02 15:04:05 " in local time, the prefix of start-up lines written before the logger runs.
std::string LocalStamp() {
    std::time_t t = ServerClock().UnixSeconds();
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    return buf;
}

std::filesystem::path WorkingDirectory() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::filesystem::path(".") : cwd;
}

app::PXGConfig ReadConfigOrExit(const std::vector<std::string>& args) {
    try {
        return app::InitConfig(args, WorkingDirectory());
    } catch (const app::FlagError& e) {
        std::fputs(e.what(), stderr);
        std::exit(2);
    } catch (const app::ConfigReadError& e) {
        std::fprintf(stderr, "%sread config error%s\n", LocalStamp().c_str(), e.what());
        std::exit(1);
    }
}

// Expiry timings of the memory store, from its section.
player::Registry::Options RegistryOptions(const Clock& clock, const app::StoreSection& section) {
    player::Registry::Options o;
    o.clock = &clock;
    o.idleSeconds = section.IdleSeconds;
    o.period = std::chrono::milliseconds(section.ExpiryPeriodMs);
    return o;
}

// The configured store; a Redis store must answer now, or the server does not start.
std::unique_ptr<player::Store> MakeStore(const app::StoreSection& section, const Clock& clock) {
    if (section.Kind != "redis")
        return std::make_unique<player::MemoryStore>(RegistryOptions(clock, section));
    redis::RedisStore::Options o;
    o.addrs = section.Addrs;
    o.password = section.Password;
    o.keyPrefix = section.KeyPrefix;
    o.idleSeconds = section.IdleSeconds;
    o.timeout = std::chrono::milliseconds(section.TimeoutMs);
    o.cluster = section.Cluster;
    o.minReplicas = section.MinReplicas;
    try {
        auto store = std::make_unique<redis::RedisStore>(std::move(o), clock);
        store->Prepare();
        QLOG_INFOF("player store: redis {}{} (key prefix \"{}\")", section.Cluster ? "cluster via " : "",
                   store->address().Text(), section.KeyPrefix);
        return store;
    } catch (const player::StoreError& e) {
        QLOG_ERRORF("player store: {}", e.what());
        throw std::runtime_error(fmt::format("player store unusable: {}", e.what()));
    }
}

// The browser client's files under /play/, when a folder is named. A folder that is not there
// leaves the game routes serving: the pages are a convenience, the game is not.
void MountWeb(http::Router& router, const std::string& folder) {
    if (folder.empty()) return;
    try {
        auto files = std::make_shared<const http::StaticFiles>(folder);
        QLOG_INFOF("browser client: {} served under /play/", files->root());
        router.Files("/play/", std::move(files));
    } catch (const std::exception& e) {
        QLOG_WARNF("{}: no pages served under /play/", e.what());
    }
}

// The admin listener on its own address and thread: metrics, health and readiness. Serves from
// construction to destruction.
class AdminListener {
  public:
    AdminListener(const app::AdminSection& section, const metrics::Metrics& metrics, player::Store& store,
                  const rounds::Publisher* publisher, const ops::OwedSweeper* sweeper, const Clock& clock)
        : router_(http::AdminRouter(
              {[&metrics, &store, publisher, sweeper] {
                   return Exposition(metrics, store, publisher, sweeper);
               },
               std::string(metrics::kExpositionType), [&store] { return Unready(store); },
               [&store](std::string gameType, std::string uid, int limit,
                        std::string before) -> boost::asio::awaitable<std::optional<std::string>> {
                   std::optional<std::vector<std::string>> rounds =
                       co_await store.Rounds(std::move(gameType), std::move(uid));
                   if (!rounds) co_return std::nullopt;
                   co_return ops::RoundsJson(ops::Page(*rounds, limit, before));
               },
               section.Token},
              clock)),
          server_(router_, 1) {
        const std::string& listen = section.Listen;
        if (const auto ec = server_.Listen(listen)) {
            QLOG_ERRORF("admin listen {}: {}", listen, ec.message());
            throw std::runtime_error(fmt::format("cannot listen on {}: {}", listen, ec.message()));
        }
        QLOG_INFOF("admin listener: {} (/metrics, /healthz, /readyz, /rounds{})", listen,
                   section.Token.empty() ? "" : "; a token asked for");
        thread_ = std::thread([this] { server_.Run(); });
    }
    ~AdminListener() {
        server_.Stop();
        thread_.join();
    }
    AdminListener(const AdminListener&) = delete;
    AdminListener& operator=(const AdminListener&) = delete;

  private:
    static std::string Exposition(const metrics::Metrics& metrics, const player::Store& store,
                                  const rounds::Publisher* publisher, const ops::OwedSweeper* sweeper) {
        metrics::Metrics::Sampled sampled;
        if (sweeper != nullptr) {
            sampled.walletOwed = static_cast<double>(sweeper->Owed());
            sampled.walletOwedOldestSeconds = sweeper->OldestSeconds();
        }
        if (publisher != nullptr) {
            sampled.roundsWaiting = static_cast<double>(publisher->Waiting());
            sampled.roundsPublished = static_cast<double>(publisher->Delivered());
        }
        if (const auto held = store.Held()) sampled.players = static_cast<double>(*held);
        if (const auto shared = store.SharedState()) {
            sampled.unsettledCommits = static_cast<double>(shared->unsettled);
            sampled.degradedNodes = static_cast<double>(shared->degradedNodes);
            sampled.shortWrites = static_cast<double>(shared->shortWrites);
        }
        if (const log::Logger* logger = log::CurrentLogger()) sampled.logWriteErrors = logger->WriteErrors();
        return metrics.Exposition(sampled);
    }
    static std::optional<std::string> Unready(player::Store& store) {
        if (const log::Logger* logger = log::CurrentLogger()) {
            if (auto why = logger->Unready()) return why;
        }
        return store.Unready();
    }

    http::Router router_;
    http::Server server_;
    std::thread thread_;
};

// One serving thread per core the process may run on: its CPU affinity (a container's or
// taskset's cpuset), not every core of the machine.
int ServingThreads() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0) return CPU_COUNT(&cpus);
    return static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
}

// The connections the server takes at once: as configured, with the process's descriptor limit
// raised to its hard limit first, and kept a margin below it (log files, the store's and the
// admin listener's sockets, the Kafka client's).
size_t ConnectionCap(int64_t configured) {
    constexpr rlim_t kMargin = 256;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return static_cast<size_t>(configured);
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > kMargin + static_cast<rlim_t>(configured))
        return static_cast<size_t>(configured);
    const size_t cap = limit.rlim_cur > 2 * kMargin ? static_cast<size_t>(limit.rlim_cur - kMargin)
                                                    : static_cast<size_t>(limit.rlim_cur / 2);
    QLOG_WARNF("QORM.Server.MaxConnections {} is above what {} descriptors allow: {} connections at most",
               configured, static_cast<uint64_t>(limit.rlim_cur), cap);
    return cap;
}

// How long requests in flight may take to finish once a stop is asked for.
constexpr auto kStopGrace = std::chrono::seconds(10);

// SIGTERM and SIGINT, caught from the start: one that arrives before serving begins is kept
// and stops the server as soon as it serves.
struct StopSignals {
    boost::asio::io_context ctx{1};
    boost::asio::signal_set set{ctx, SIGTERM, SIGINT};
};

// Serves until a stop signal, then stops accepting and lets the requests in flight finish (at
// most kStopGrace; then the remaining connections are dropped). Whether any were dropped.
bool ServeUntilSignal(http::Server& server, StopSignals& stop) {
    std::atomic<bool> dropped{false};
    boost::asio::io_context& signals_ctx = stop.ctx;
    boost::asio::signal_set& signals = stop.set;
    boost::asio::steady_timer grace(signals_ctx);
    signals.async_wait([&](const boost::system::error_code& ec, int signal) {
        if (ec) return;
        QLOG_INFOF("stopping on signal {}: no new connections, requests in flight finish", signal);
        server.Shutdown();
        grace.expires_after(kStopGrace);
        grace.async_wait([&](const boost::system::error_code& wait_ec) {
            if (wait_ec) return;
            QLOG_WARNF("requests still in flight after {} s: dropped", kStopGrace.count());
            dropped = true;
            server.Stop();
        });
    });
    std::thread watcher([&] { signals_ctx.run(); });
    server.Run();
    boost::asio::post(signals_ctx, [&] {
        boost::system::error_code ignored;
        signals.cancel(ignored);
        grace.cancel();
    });
    watcher.join();
    return dropped;
}

// Lets the store's connections go before the serving threads' contexts are destroyed, however Run
// leaves.
struct DetachStore {
    player::Store& store;
    ~DetachStore() { store.Detach(); }
};

// What the routes serve from, built in one place and handed down. Built in this order and torn
// down in the reverse: the store after everything that uses it.
struct Services {
    Services(const Clock& c, const app::PXGConfig& config) : clock(c) {
        gamedata::Load(data, gamedata::DefaultFolder(), std::cout);
        std::cout.flush();  // its load errors must not wait in a buffer
        log::LoggerOptions logOptions;
        logOptions.clock = &clock;
        log::InitLoggerWithConfig(config.Logger, logOptions);
        streams.InitRandom(rng::DefaultStreamNames());
        game.emplace(data);
        metrics.emplace(static_cast<int>(game->MaxWinLimit().size()));
        store = MakeStore(config.QORM.Store, clock);
        // A request waits for its player's earlier ones at most half its time: the rest is its own.
        store->SetLockWait(std::chrono::milliseconds(std::max<int64_t>(1, config.QORM.Store.TimeoutMs / 2)));
        store->Observe(&*metrics);
        const app::RoundsSection& rounds = config.QORM.Rounds;
        const bool streamed = !rounds.Kafka.Addrs.empty();
        store->KeepRounds({static_cast<size_t>(rounds.Kept), rounds.KeepDays * 24 * 3600,
                           streamed ? rounds.Kafka.OutboxMax : 0});
        for (const app::OperatorSection& op : config.QORM.Operators) {
            wallet::OperatorSettings w;
            w.name = op.Name;
            w.walletUrl = op.WalletUrl;
            w.secret = op.Secret;
            w.currency = op.Currency;
            w.decimals = static_cast<int>(op.Decimals);
            w.timeout = std::chrono::milliseconds(op.TimeoutMs);
            w.caFile = op.CaFile;
            wallets.Add(std::make_unique<wallet::Wallet>(std::move(w), &*metrics));
            QLOG_INFOF("operator {}: wallet at {}", op.Name, op.WalletUrl);
        }
        if (!wallets.empty()) {
            // Each request delivers what it owes at once; the sweep is for what is left over (no
            // answer, a server that died), and on a cluster it asks every hash slot's index.
            sweeper.emplace(*store, wallets, clock, std::chrono::milliseconds(2000));
        }
        if (streamed) {
            rounds::Publisher::Options o;
            o.brokers = rounds.Kafka.Addrs;
            o.topic = rounds.Kafka.Topic;
            o.grace = std::chrono::milliseconds(rounds.Kafka.GraceMs);
            o.sweepEvery = std::chrono::milliseconds(rounds.Kafka.SweepMs);
            publisher.emplace(std::move(o), *store);
            store->SinkRounds(&*publisher);
            QLOG_INFOF("round stream: kafka topic {}", rounds.Kafka.Topic);
        }
    }

    // The spins' randomness and clock: the named streams of each player's operator and randPro.
    ops::SpinEnv Spins() {
        ops::SpinEnv env{nullptr, &ops::RandProSource(), &clock, &streams, &rng::Fallback()};
        if (!wallets.empty()) env.wallets = &wallets;
        return env;
    }

    const Clock& clock;
    gamedata::GameData data;
    rng::RandomRegistry streams;
    std::optional<engine::Game> game;
    std::optional<metrics::Metrics> metrics;
    std::unique_ptr<player::Store> store;
    std::optional<rounds::Publisher> publisher;  // with a round stream
    wallet::Wallets wallets;                     // the operators' wallets
    std::optional<ops::OwedSweeper> sweeper;     // with operators
};

void Run(const std::vector<std::string>& args) {
    StopSignals stop;
    const Clock& clock = ServerClock();
    const int64_t start = clock.UnixSeconds();
    const app::PXGConfig config = ReadConfigOrExit(args);
    const std::string& serverName = config.QORM.Server.Name;
    const std::string& listen = config.QORM.Server.Listen;
    Services services(clock, config);
    player::Store& store = *services.store;

    http::Router router =
        http::SetupRouter(store, *services.game, clock, serverName, services.Spins(), &*services.metrics);
    MountWeb(router, config.QORM.Server.Web);
    services.metrics->AddRoutes(router.RouteNames());
    std::optional<AdminListener> admin;
    if (!config.QORM.Admin.Listen.empty())
        admin.emplace(config.QORM.Admin, *services.metrics, store,
                      services.publisher ? &*services.publisher : nullptr,
                      services.sweeper ? &*services.sweeper : nullptr, clock);

    QLOG_INFOF("服务器({})启动: {}------------------", serverName, listen);
    QLOG_DEBUGF("\n服务启动时间: {}秒---------", clock.UnixSeconds() - start);

    const int threads = ServingThreads();
    http::ServerOptions serving;
    serving.max_connections = ConnectionCap(config.QORM.Server.MaxConnections);
    http::Server server(router, threads, serving);
    DetachStore detach{store};
    store.Start(server.Executors());
    if (services.publisher) services.publisher->Start();
    if (services.sweeper) services.sweeper->Start(server.Executors().front());
    // The store's connections keep the serving threads busy; they close once nothing is served.
    server.OnDrained([&store, &services] {
        if (services.sweeper) services.sweeper->Stop();
        store.Stop();
    });
    if (const auto ec = server.Listen(listen)) {
        QLOG_ERRORF("listen {}: {}", listen, ec.message());
        throw std::runtime_error(fmt::format("cannot listen on {}: {}", listen, ec.message()));
    }
    const bool dropped = ServeUntilSignal(server, stop);
    // The wallets' kept connections belong to the serving contexts, which go before the services.
    for (const auto& w : services.wallets.all()) w->DropIdle();
    // The stream's last sends and acknowledgements, before the store lets its connections go (the
    // admin listener, which reads the stream's figures, first).
    admin.reset();
    services.publisher.reset();
    QLOG_INFOF("服务器({})停止", serverName);
    log::Flush();
    http::FlushStdoutLines();
    // Dropped requests leave coroutines suspended on the contexts, some waiting for a player's
    // lock: tearing those down gains nothing at exit and could touch what is already gone.
    if (dropped) std::_Exit(0);
}
}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    app::TryCatch([&] { Run(args); }, app::FinalFailure);
    return 0;
}
