#include "metrics/metrics.hpp"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <atomic>
#include <map>

namespace qorm::metrics {
namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Histogram;

// Seconds: a request here takes tens of microseconds; a store request, a fraction of a
// millisecond; the tail that matters to an alert starts at tens of milliseconds.
const Histogram::BucketBoundaries& LatencyBuckets() {
    static const Histogram::BucketBoundaries kBuckets{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                      0.025,  0.05,    0.1,    0.25,  0.5,    1,     2.5};
    return kBuckets;
}

constexpr std::array<std::string_view, 3> kKinds{"base", "free", "buy"};
constexpr unsigned kCodes = 600;

}  // namespace

struct Metrics::State {
    struct Route {
        std::string label;
        Histogram* duration = nullptr;
        std::array<std::atomic<Counter*>, kCodes> byCode{};
    };
    struct Mode {
        std::array<Counter*, 3> spins{}, bet{}, win{};
        Counter* boardFeatures = nullptr;
        Counter* boughtFeatures = nullptr;
        Counter* maxWins = nullptr;
    };

    std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
    Family<Counter>& requests = prometheus::BuildCounter()
                                    .Name("qorm_http_requests_total")
                                    .Help("HTTP requests answered, by route and status code")
                                    .Register(*registry);
    Family<Histogram>& durations = prometheus::BuildHistogram()
                                       .Name("qorm_http_request_duration_seconds")
                                       .Help("Time from a whole request read to its answer, by route")
                                       .Register(*registry);
    Family<Counter>& spins =
        prometheus::BuildCounter().Name("qorm_spins_total").Help("Settled spins").Register(*registry);
    Family<Counter>& bets = prometheus::BuildCounter()
                                .Name("qorm_bet_total")
                                .Help("Money staked: the cost of each settled spin")
                                .Register(*registry);
    Family<Counter>& wins = prometheus::BuildCounter()
                                .Name("qorm_win_total")
                                .Help("Money credited by settled spins")
                                .Register(*registry);
    Family<Counter>& features = prometheus::BuildCounter()
                                    .Name("qorm_features_total")
                                    .Help("Free-spin series started, won on the board or bought")
                                    .Register(*registry);
    Family<Counter>& maxWins = prometheus::BuildCounter()
                                   .Name("qorm_max_wins_total")
                                   .Help("Spins whose win reached the mode's maximum")
                                   .Register(*registry);
    Counter& logins = prometheus::BuildCounter()
                          .Name("qorm_logins_total")
                          .Help("Logins, each making a new player")
                          .Register(*registry)
                          .Add({});
    Family<Counter>& commits = prometheus::BuildCounter()
                                   .Name("qorm_store_commits_total")
                                   .Help("Commits of player slots to the store, by result")
                                   .Register(*registry);
    Histogram& storeRequests = prometheus::BuildHistogram()
                                   .Name("qorm_store_request_duration_seconds")
                                   .Help("Time of each request to the Redis store")
                                   .Register(*registry)
                                   .Add({}, LatencyBuckets());
    std::array<Counter*, 3> commitResults{};
    std::map<std::string, std::unique_ptr<Route>, std::less<>> routes;
    std::vector<Mode> modes;

    Route* Find(std::string_view route) {
        if (const auto it = routes.find(route); it != routes.end()) return it->second.get();
        return routes.find(std::string_view("other"))->second.get();
    }
};

Metrics::Metrics(int modes) : state_(std::make_unique<State>()) {
    State& s = *state_;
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
        s.modes.push_back(counters);
    }
    s.commitResults = {&s.commits.Add({{"result", "ok"}}), &s.commits.Add({{"result", "conflict"}}),
                       &s.commits.Add({{"result", "error"}})};
}

Metrics::~Metrics() = default;

void Metrics::AddRoutes(const std::vector<std::string>& routes) {
    State& s = *state_;
    for (const std::string& route : routes) {
        if (s.routes.count(route) != 0) continue;
        auto r = std::make_unique<State::Route>();
        r->label = route;
        r->duration = &s.durations.Add({{"route", route}}, LatencyBuckets());
        s.routes.emplace(route, std::move(r));
    }
}

void Metrics::Served(std::string_view route, unsigned status, double seconds) noexcept {
    State::Route& r = *state_->Find(route);
    r.duration->Observe(seconds);
    if (status >= kCodes) status = 0;
    std::atomic<Counter*>& slot = r.byCode[status];
    Counter* counter = slot.load(std::memory_order_acquire);
    if (counter == nullptr) {
        try {
            // Family::Add returns the one counter of these labels, whoever asks first.
            counter = &state_->requests.Add({{"route", r.label}, {"code", std::to_string(status)}});
        } catch (...) {
            return;
        }
        slot.store(counter, std::memory_order_release);
    }
    counter->Increment();
}

void Metrics::Spin(const ops::SettledSpin& spin) noexcept {
    if (spin.mode < 0 || static_cast<size_t>(spin.mode) >= state_->modes.size()) return;
    State::Mode& m = state_->modes[static_cast<size_t>(spin.mode)];
    const auto k = static_cast<size_t>(spin.kind);
    m.spins[k]->Increment();
    if (spin.cost > 0) m.bet[k]->Increment(spin.cost);
    if (spin.win > 0) m.win[k]->Increment(spin.win);
    if (spin.featureStarted)
        (spin.kind == ops::SpinKind::kBuy ? m.boughtFeatures : m.boardFeatures)->Increment();
    if (spin.maxWin) m.maxWins->Increment();
}

void Metrics::Login() noexcept { state_->logins.Increment(); }

void Metrics::Committed(player::CommitResult result) noexcept {
    state_->commitResults[static_cast<size_t>(result)]->Increment();
}

void Metrics::Requested(double seconds) noexcept { state_->storeRequests.Observe(seconds); }

std::string Metrics::Exposition(const Sampled& sampled) const {
    std::vector<prometheus::MetricFamily> families = state_->registry->Collect();
    if (sampled.players) {
        prometheus::MetricFamily players{
            "qorm_players", "Player slots held by this process", prometheus::MetricType::Gauge, {}};
        prometheus::ClientMetric held;
        held.gauge.value = *sampled.players;
        players.metric.push_back(held);
        families.push_back(std::move(players));
    }
    prometheus::MetricFamily errors{
        "qorm_log_write_errors_total", "Failed writes of a log output", prometheus::MetricType::Counter, {}};
    for (const auto& [output, count] : sampled.logWriteErrors) {
        prometheus::ClientMetric m;
        m.label.push_back({"output", output});
        m.counter.value = static_cast<double>(count);
        errors.metric.push_back(std::move(m));
    }
    if (!errors.metric.empty()) families.push_back(std::move(errors));
    return prometheus::TextSerializer().Serialize(families);
}

}  // namespace qorm::metrics
