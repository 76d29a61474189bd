#pragma once
// The admin listener's routes, for operators' tools, on an address of their own (never the game
// port's):
//   GET /metrics  the metrics in the Prometheus text format
//   GET /healthz  200 "ok" while the process serves
//   GET /readyz   200 "ready" when the log outputs and the store can be used, else 503 with the
//                 one-line reason
//   GET /rounds?gt=QORM&uid=100001[&limit=20][&before=<order id>]
//                 a player's last rounds, newest first, as JSON (ops/history.hpp); `limit` 1 to
//                 100 (20 when not given); 400 for bad parameters, 404 for an unknown player, 503
//                 when the store fails
// Anything else is 404. These requests write no request log line. With a token, every route but
// /healthz and /readyz asks for "Authorization: Bearer <token>" (compared in constant time), else
// 401.
#include <functional>
#include <optional>
#include <string>

#include "http/router.hpp"

namespace qorm::http {

struct AdminHandlers {
    std::function<std::string()> metrics;                 // the exposition text
    std::string metricsType;                              // its Content-Type
    std::function<std::optional<std::string>()> unready;  // why not ready; nothing when ready
    // The JSON of a player's rounds (limit 1..100, `before` an order id or ""); nothing for an
    // unknown player; throws player::StoreError. No /rounds route when empty.
    std::function<boost::asio::awaitable<std::optional<std::string>>(std::string gameType, std::string uid,
                                                                     int limit, std::string before)>
        rounds;
    std::string token;  // none when empty
};

// `clock` must outlive the router. The handlers are called on the admin server's threads, one
// request at a time per thread; `unready` may block for a bounded time.
Router AdminRouter(AdminHandlers handlers, const Clock& clock);

}  // namespace qorm::http
