/*
 * Counts what the server does and renders it as Prometheus text on a scrape. HTTP requests go into
 * a shard that belongs to the calling thread, while spins, logins, store and wallet events go
 * straight to prometheus-cpp metrics whose addresses were looked up at construction. Exposition
 * joins the two: it collects the registry, sums the shards under shardsMu into two families built
 * by hand, then appends the values its caller sampled. Routes have to be added before the first
 * request is counted, because Served reads the route index without a lock.
 */
#include "metrics/metrics.hpp"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

namespace qorm::metrics {
namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Histogram;

// Seconds: a request here takes tens of microseconds; a store request, a fraction of a
// millisecond; the tail that matters to an alert starts at tens of milliseconds.
const Histogram::BucketBoundaries& LatencyBuckets() {
    // Upper bounds in seconds, in rising order, as Served's search and the cumulative sums in
    // Exposition need. There are 14, so kBucketCount has to be 15; change the two together.
    static const Histogram::BucketBoundaries kBuckets{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                      0.025,  0.05,    0.1,    0.25,  0.5,    1,     2.5};
    return kBuckets;
}

// A label's position here is its index in the three arrays of State::Mode. Each label KindLabel
// returns has to be listed: Spin uses the position it finds without a check, and a label not found
// would give 3, one past the end.
constexpr std::array<std::string_view, 3> kKinds{"base", "free", "buy"};
// Status codes 0 to 599 index their counters directly; Served puts anything higher under 0.
constexpr unsigned kCodes = 600;
// Includes "other", so 31 routes can have a label of their own.
constexpr size_t kMaxRoutes = 32;
constexpr size_t kBucketCount = 15;  // the latency buckets and +Inf

// One thread's request counts: written by that thread only (a load and a store, no contended
// read-modify-write), summed when the metrics are scraped.
struct RouteCounts {
    std::array<std::atomic<uint64_t>, kCodes> byCode{};
    std::array<std::atomic<uint64_t>, kBucketCount> byBucket{};  // not cumulative
    std::atomic<double> seconds{0};
};
// The alignment keeps two threads' shards off a shared 64-byte cache line. With 8-byte counters a
// route takes 4800 + 120 + 8 = 4928 bytes and a shard 32 times that, about 154 KiB for each
// counting thread, so raising kCodes or kMaxRoutes costs memory per thread.
struct alignas(64) Shard {
    std::array<RouteCounts, kMaxRoutes> routes;
};

// Adds one without an atomic read-modify-write. Two threads bumping the same counter would lose
// increments, so this is right only for counters with a single writer. The atomic type is still
// needed because a scrape reads the value meanwhile; relaxed order is enough, as no other data is
// published through it.
void Bump(std::atomic<uint64_t>& n) {
    n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// Starts at 1 because Mine uses 0 for "no shard yet". A number is not reused as an address can be,
// so a thread cannot take a new State for a destroyed one at the same place.
std::atomic<uint64_t> g_nextState{1};

}  // namespace

struct Metrics::State {
    // The series of one game mode. The arrays are indexed by position in kKinds; the pointers
    // refer to counters the registry owns, so copying a Mode copies no counts.
    struct Mode {
        std::array<Counter*, 3> spins{}, bet{}, win{};
        Counter* boardFeatures = nullptr;
        Counter* boughtFeatures = nullptr;
        Counter* maxWins = nullptr;
    };

    // Has to stay the first member: the initialisers below register their families in it, and
    // members are initialised in the order of declaration.
    std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
    Family<Counter>& Counters(const char* name, const char* help) {
        return prometheus::BuildCounter().Name(name).Help(help).Register(*registry);
    }
    Family<Counter>& spins = Counters("qorm_spins_total", "Settled spins");
    Family<Counter>& bets = Counters("qorm_bet_total", "Money staked: the cost of each settled spin");
    Family<Counter>& wins = Counters("qorm_win_total", "Money credited by settled spins");
    Family<Counter>& features =
        Counters("qorm_features_total", "Free-spin series started, won on the board or bought");
    Family<Counter>& maxWins = Counters("qorm_max_wins_total", "Spins whose win reached the mode's maximum");
    // Adding the unlabelled series here makes it show as 0 before the first login, instead of
    // being absent.
    Counter& logins = Counters("qorm_logins_total", "Logins, each making a new player").Add({});
    Counter& connectionsRefused =
        Counters("qorm_http_connections_refused_total",
                 "Connections closed on arrival: the server had QORM.Server.MaxConnections open")
            .Add({});
    Family<Counter>& commits =
        Counters("qorm_store_commits_total", "Commits of player slots to the store, by result");
    Histogram& storeRequests = prometheus::BuildHistogram()
                                   .Name("qorm_store_request_duration_seconds")
                                   .Help("Time of each request to the Redis store")
                                   .Register(*registry)
                                   .Add({}, LatencyBuckets());
    // Indexed by the numeric value of CommitResult, so the enum's order has to match the
    // constructor's: ok, conflict, error.
    std::array<Counter*, 3> commitResults{};
    Family<Counter>& unanswered = Counters("qorm_store_unanswered_commits_total",
                                           "Commits whose reply never came, by what became of them");
    // Indexed by UnansweredCommit in the same way; a new enum value needs a new entry here and in
    // the constructor.
    std::array<Counter*, 5> unansweredOutcomes{};
    // Wallet calls: the five endpoints by three outcomes, made up front (no lock on the way).
    static constexpr std::array<std::string_view, 5> kEndpoints{"session", "balance", "bet", "win",
                                                                "rollback"};
    static constexpr std::array<std::string_view, 3> kOutcomes{"ok", "error", "none"};
    Family<Counter>& walletCalls = Counters("qorm_wallet_calls_total",
                                            "Calls to operators' wallets, by endpoint and outcome (error: a "
                                            "definite error answer; none: no answer)");
    Family<Histogram>& walletSeconds = prometheus::BuildHistogram()
                                           .Name("qorm_wallet_call_duration_seconds")
                                           .Help("Time of each call to an operator's wallet, by endpoint")
                                           .Register(*registry);
    // First index the endpoint, second the outcome, as placed in the two lists above: a "bet" with
    // no answer is [2][2].
    std::array<std::array<Counter*, 3>, 5> walletCounts{};
    std::array<Histogram*, 5> walletTimes{};
    std::vector<Mode> modes;
    // std::less<> lets Find look up a string_view, so Served builds no string for each request.
    std::map<std::string, size_t, std::less<>> routeIndex;  // fixed before serving
    std::vector<std::string> routeLabels;                   // by index; 0 is "other"
    const uint64_t id = g_nextState.fetch_add(1);
    mutable std::mutex shardsMu;
    // A shard stays after its thread ends, so the totals do not fall when a thread goes away.
    // Holding it by unique_ptr keeps the address a thread remembers valid while the vector grows.
    std::vector<std::unique_ptr<Shard>> shards;  // guarded by shardsMu; one per counting thread

    // An unknown route gives 0, the index of "other", so the result is a valid index in any case.
    size_t Find(std::string_view route) const {
        const auto it = routeIndex.find(route);
        return it != routeIndex.end() ? it->second : 0;
    }

    // The calling thread's shard, made on its first request.
    Shard& Mine() {
        // The thread remembers one shard, that of the State whose id is in owner. On meeting
        // another State it makes a new shard there; the totals still hold, since a scrape adds up
        // all of a State's shards.
        thread_local uint64_t owner = 0;
        thread_local Shard* shard = nullptr;
        if (owner != id) {
            // Allocated and zeroed before the lock is taken, so that this large block does not
            // hold up a scrape or other threads.
            auto made = std::make_unique<Shard>();
            std::lock_guard lock(shardsMu);
            shard = shards.emplace_back(std::move(made)).get();
            // Set last: if the allocation or the insertion throws, owner keeps its old value and
            // the thread's next request tries again.
            owner = id;
        }
        return *shard;
    }
};

// Makes every labelled series up front, so the counting methods only follow a pointer and need no
// label lookup. With two modes that is 2 × 3 = 6 series each for spins, bets and wins, 4 for
// features and 2 for maximum wins.
Metrics::Metrics(int modes) : state_(std::make_unique<State>()) {
    State& s = *state_;
    for (size_t e = 0; e < State::kEndpoints.size(); ++e) {
        const std::string endpoint(State::kEndpoints[e]);
        for (size_t o = 0; o < State::kOutcomes.size(); ++o) {
            s.walletCounts[e][o] =
                &s.walletCalls.Add({{"endpoint", endpoint}, {"outcome", std::string(State::kOutcomes[o])}});
        }
        s.walletTimes[e] = &s.walletSeconds.Add({{"endpoint", endpoint}}, LatencyBuckets());
    }
    // Has to be the first route added, so that it gets index 0, the one Find falls back to.
    AddRoutes({"other"});
    for (int m = 0; m < modes; ++m) {
        const std::string mode = std::to_string(m);
        State::Mode counters;
        for (size_t k = 0; k < kKinds.size(); ++k) {
            const prometheus::Labels l{{"mode", mode}, {"kind", std::string(kKinds[k])}};
            counters.spins[k] = &s.spins.Add(l);
            counters.bet[k] = &s.bets.Add(l);
            counters.win[k] = &s.wins.Add(l);
        }
        counters.boardFeatures = &s.features.Add({{"mode", mode}, {"origin", "board"}});
        counters.boughtFeatures = &s.features.Add({{"mode", mode}, {"origin", "bought"}});
        counters.maxWins = &s.maxWins.Add({{"mode", mode}});
        // Pushed in rising order of mode, so the position in the vector is the mode number Spin
        // indexes by.
        s.modes.push_back(counters);
    }
    s.commitResults = {&s.commits.Add({{"result", "ok"}}), &s.commits.Add({{"result", "conflict"}}),
                       &s.commits.Add({{"result", "error"}})};
    s.unansweredOutcomes = {
        &s.unanswered.Add({{"outcome", "applied"}}), &s.unanswered.Add({{"outcome", "not_applied"}}),
        &s.unanswered.Add({{"outcome", "unsettled"}}), &s.unanswered.Add({{"outcome", "settled_applied"}}),
        &s.unanswered.Add({{"outcome", "settled_not_applied"}})};
}

// Defined here because unique_ptr can destroy a State only where the type is complete.
Metrics::~Metrics() = default;

// Duplicates, and routes past kMaxRoutes, are skipped without an error; requests to the latter
// count as "other". After "other" at 0, adding /a, /b, /a gives /a index 1 and /b index 2.
void Metrics::AddRoutes(const std::vector<std::string>& routes) {
    State& s = *state_;
    for (const std::string& route : routes) {
        if (s.routeIndex.count(route) != 0 || s.routeLabels.size() >= kMaxRoutes) continue;
        // The size before the push is the index the label is about to get; pushing first would
        // shift each route by one.
        s.routeIndex.emplace(route, s.routeLabels.size());
        s.routeLabels.push_back(route);
    }
}

void Metrics::Served(std::string_view route, unsigned status, double seconds) noexcept {
    State& s = *state_;
    Shard* shard;
    try {
        shard = &s.Mine();
    } catch (...) {  // no memory for a shard: the request goes uncounted
        return;
    }
    RouteCounts& r = shard->routes[s.Find(route)];
    // A status of 600 or more would index past the array, so it is counted under code 0.
    Bump(r.byCode[status < kCodes ? status : 0]);
    const auto& bounds = LatencyBuckets();
    // A time equal to a bound stays in that bucket, as Prometheus's "le" means. 0.0003 s passes
    // 0.0001 and 0.00025 and stops at index 2 (0.0005); anything over 2.5 s ends at 14, the +Inf
    // bucket.
    size_t bucket = 0;
    while (bucket < bounds.size() && seconds > bounds[bucket]) ++bucket;
    Bump(r.byBucket[bucket]);
    r.seconds.store(r.seconds.load(std::memory_order_relaxed) + seconds, std::memory_order_relaxed);
}

void Metrics::Spin(const SettledSpin& spin) noexcept {
    // Modes the constructor made no series for are dropped, not counted elsewhere.
    if (spin.mode < 0 || static_cast<size_t>(spin.mode) >= state_->modes.size()) return;
    State::Mode& m = state_->modes[static_cast<size_t>(spin.mode)];
    const auto k =
        static_cast<size_t>(std::find(kKinds.begin(), kKinds.end(), KindLabel(spin.type)) - kKinds.begin());
    m.spins[k]->Increment();
    // A Prometheus counter only goes up, so just positive amounts are added, here and for the win.
    if (spin.cost > 0) m.bet[k]->Increment(spin.cost);
    if (spin.win > 0) m.win[k]->Increment(spin.win);
    // Only a spin of type kBuy counts as a bought feature; a start on any other type counts as won
    // on the board.
    if (spin.featureStarted) (spin.type == SpinType::kBuy ? m.boughtFeatures : m.boardFeatures)->Increment();
    if (spin.maxWin) m.maxWins->Increment();
}

void Metrics::Login() noexcept { state_->logins.Increment(); }

void Metrics::ConnectionRefused() noexcept { state_->connectionsRefused.Increment(); }

void Metrics::Committed(CommitResult result) noexcept {
    state_->commitResults[static_cast<size_t>(result)]->Increment();
}

// Names are matched by their text. An unknown endpoint records nothing; an unknown outcome on a
// known endpoint still records the time, but no count.
void Metrics::WalletCall(std::string_view endpoint, std::string_view outcome, double seconds) noexcept {
    State& s = *state_;
    for (size_t e = 0; e < State::kEndpoints.size(); ++e) {
        if (State::kEndpoints[e] != endpoint) continue;
        for (size_t o = 0; o < State::kOutcomes.size(); ++o) {
            if (State::kOutcomes[o] == outcome) s.walletCounts[e][o]->Increment();
        }
        s.walletTimes[e]->Observe(seconds);
    }
}

void Metrics::StoreRequest(double seconds) noexcept { state_->storeRequests.Observe(seconds); }

void Metrics::CommitUnanswered(UnansweredCommit outcome) noexcept {
    state_->unansweredOutcomes[static_cast<size_t>(outcome)]->Increment();
}

// Not a snapshot: requests go on being counted during the sums, so one may show in the code counts
// and not yet in the durations, or the reverse.
std::string Metrics::Exposition(const Sampled& sampled) const {
    const State& s = *state_;
    std::vector<prometheus::MetricFamily> families = s.registry->Collect();
    prometheus::MetricFamily requests{"qorm_http_requests_total",
                                      "HTTP requests answered, by route and status code",
                                      prometheus::MetricType::Counter,
                                      {}};
    prometheus::MetricFamily durations{"qorm_http_request_duration_seconds",
                                       "Time from a whole request read to its answer, by route",
                                       prometheus::MetricType::Histogram,
                                       {}};
    {
        // Keeps a thread's first request from growing the vector during the loops. Threads that
        // already have a shard do not take this lock and are not held up.
        std::lock_guard lock(s.shardsMu);
        const auto& bounds = LatencyBuckets();
        for (size_t route = 0; route < s.routeLabels.size(); ++route) {
            prometheus::ClientMetric latency;
            latency.label.push_back({"route", s.routeLabels[route]});
            std::array<uint64_t, kBucketCount> buckets{};
            for (unsigned code = 0; code < kCodes; ++code) {
                uint64_t n = 0;
                for (const auto& shard : s.shards)
                    n += shard->routes[route].byCode[code].load(std::memory_order_relaxed);
                // Codes a route has never answered are left out; otherwise each route would show
                // 600 series.
                if (n == 0) continue;
                prometheus::ClientMetric m;
                m.label.push_back({"code", std::to_string(code)});
                m.label.push_back({"route", s.routeLabels[route]});
                m.counter.value = static_cast<double>(n);
                requests.metric.push_back(std::move(m));
            }
            for (const auto& shard : s.shards) {
                const RouteCounts& r = shard->routes[route];
                for (size_t b = 0; b < kBucketCount; ++b)
                    buckets[b] += r.byBucket[b].load(std::memory_order_relaxed);
                latency.histogram.sample_sum += r.seconds.load(std::memory_order_relaxed);
            }
            // The exposition format wants each bucket to include all smaller ones: counts of 2, 0,
            // 3 become 2, 2, 5.
            uint64_t cumulative = 0;
            for (size_t b = 0; b < kBucketCount; ++b) {
                cumulative += buckets[b];
                latency.histogram.bucket.push_back(
                    {cumulative, b < bounds.size() ? bounds[b] : std::numeric_limits<double>::infinity()});
            }
            // Taken from the same sums as the buckets, so it equals the +Inf bucket, as the format
            // demands, even while requests are being counted.
            latency.histogram.sample_count = cumulative;
            durations.metric.push_back(std::move(latency));
        }
    }
    families.push_back(std::move(requests));
    families.push_back(std::move(durations));
    if (sampled.players) {
        prometheus::MetricFamily players{
            "qorm_players", "Player slots held by this process", prometheus::MetricType::Gauge, {}};
        prometheus::ClientMetric held;
        held.gauge.value = *sampled.players;
        players.metric.push_back(held);
        families.push_back(std::move(players));
    }
    // Appends a family with one unlabelled series. Without a value the family is left out, so a
    // figure that does not apply is absent and does not read as 0.
    const auto single = [&](const char* name, const char* help, prometheus::MetricType type,
                            const std::optional<double>& value) {
        if (!value) return;
        prometheus::MetricFamily family{name, help, type, {}};
        prometheus::ClientMetric m;
        // The serializer reads the field that belongs to the family's type, so the value has to go
        // into the matching one.
        if (type == prometheus::MetricType::Counter) {
            m.counter.value = *value;
        } else {
            m.gauge.value = *value;
        }
        family.metric.push_back(m);
        families.push_back(std::move(family));
    };
    single("qorm_store_unsettled_commits",
           "Commits answered as failed whose outcome this process has not learnt yet",
           prometheus::MetricType::Gauge, sampled.unsettledCommits);
    single("qorm_store_degraded_nodes", "Redis nodes with fewer replicas than MinReplicas",
           prometheus::MetricType::Gauge, sampled.degradedNodes);
    single("qorm_store_short_writes_total", "Writes that reached fewer replicas than MinReplicas",
           prometheus::MetricType::Counter, sampled.shortWrites);
    single("qorm_rounds_outbox", "Rounds committed and not yet published to the round stream",
           prometheus::MetricType::Gauge, sampled.roundsWaiting);
    single("qorm_rounds_published_total", "Rounds this process published and the broker acknowledged",
           prometheus::MetricType::Counter, sampled.roundsPublished);
    single("qorm_wallet_owed_calls",
           "Wins and rollbacks owed to operators' wallets past their first try, at this process's last sweep",
           prometheus::MetricType::Gauge, sampled.walletOwed);
    single("qorm_wallet_owed_oldest_seconds", "Age of the oldest of those owed calls (0: none)",
           prometheus::MetricType::Gauge, sampled.walletOwedOldestSeconds);
    prometheus::MetricFamily errors{
        "qorm_log_write_errors_total", "Failed writes of a log output", prometheus::MetricType::Counter, {}};
    for (const auto& [output, count] : sampled.logWriteErrors) {
        prometheus::ClientMetric m;
        m.label.push_back({"output", output});
        m.counter.value = static_cast<double>(count);
        errors.metric.push_back(std::move(m));
    }
    // With no outputs the family is left out, as it would be a heading without samples.
    if (!errors.metric.empty()) families.push_back(std::move(errors));
    return prometheus::TextSerializer().Serialize(families);
}

}  // namespace qorm::metrics
