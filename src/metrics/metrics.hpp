#pragma once
// The server's metrics for operators, in the Prometheus text exposition format (0.0.4).
//
//   qorm_http_requests_total{route,code}      answered requests
//   qorm_http_request_duration_seconds{route} their time, from the whole request read to the answer
//   qorm_spins_total{mode,kind}               settled spins; kind base, free or buy
//   qorm_bet_total{mode,kind}                 money staked (each spin's cost)
//   qorm_win_total{mode,kind}                 money credited
//   qorm_features_total{mode,origin}          free-spin series started; origin board or bought
//   qorm_max_wins_total{mode}                 spins whose win reached the mode's maximum
//   qorm_logins_total                         logins (each makes a player)
//   qorm_http_connections_refused_total       connections closed on arrival (MaxConnections open)
//   qorm_players                              player slots held (memory store)
//   qorm_log_write_errors_total{output}       failed writes of a log output
//   qorm_store_commits_total{result}          commits: ok, conflict, error
//   qorm_store_request_duration_seconds       the Redis store's request time
//   qorm_store_unanswered_commits_total{outcome}  commits whose reply never came: found applied,
//                                             not_applied, or unsettled (answered as failed); and
//                                             settled_applied, settled_not_applied (what the
//                                             player's next request found of an unsettled one)
//   qorm_store_unsettled_commits              unsettled now (Redis store)
//   qorm_store_degraded_nodes                 Redis nodes with fewer replicas than MinReplicas
//   qorm_store_short_writes_total             writes that reached fewer replicas than MinReplicas
//   qorm_rounds_outbox                        rounds committed and not yet published (round stream)
//   qorm_rounds_published_total               rounds the broker acknowledged (this process's sends)
//
// Routes are the labels added before serving; any other path counts as route "other", so a
// client cannot make new series. Requests are counted per serving thread (each thread writes only
// its own counts, no contended atomic operation on the request path) and summed when scraped;
// spins and money are counted on prometheus-cpp's atomic counters.
//
// Thread-safety: every method may be called from any thread at once.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/observer.hpp"

namespace qorm::metrics {

class Metrics final : public Observer {
  public:
    // The game's modes are 0 .. modes-1.
    explicit Metrics(int modes);
    ~Metrics() override;
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // Adds the routes requests are counted under (besides "other"). Before serving.
    void AddRoutes(const std::vector<std::string>& routes);

    void Served(std::string_view route, unsigned status, double seconds) noexcept override;
    void Spin(const SettledSpin& spin) noexcept override;
    void Login() noexcept override;
    void ConnectionRefused() noexcept override;
    void Committed(CommitResult result) noexcept override;
    void StoreRequest(double seconds) noexcept override;
    void CommitUnanswered(UnansweredCommit outcome) noexcept override;
    void WalletCall(std::string_view endpoint, std::string_view outcome, double seconds) noexcept override;

    // Values read when the metrics are scraped.
    struct Sampled {
        std::optional<double> players;  // slots held; none for a store that cannot tell
        // A shared store's: unsettled commits, degraded nodes, short writes.
        std::optional<double> unsettledCommits, degradedNodes, shortWrites;
        // The round stream's: rounds in the outbox at the last look, rounds the broker acknowledged.
        std::optional<double> roundsWaiting, roundsPublished;
        // Operators' wallets: calls owed past their first try at the last sweep, and the oldest's age.
        std::optional<double> walletOwed, walletOwedOldestSeconds;
        std::vector<std::pair<std::string, uint64_t>> logWriteErrors;  // per output
    };
    // The exposition text.
    std::string Exposition(const Sampled& sampled) const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The Content-Type of the exposition.
inline constexpr std::string_view kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace qorm::metrics
