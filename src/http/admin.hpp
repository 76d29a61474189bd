#pragma once
// The admin listener's routes, for operators' tools, on an address of their own (never the game
// port's):
//   GET /metrics  the metrics in the Prometheus text format
//   GET /healthz  200 "ok" while the process serves
//   GET /readyz   200 "ready" when the log outputs and the store can be used, else 503 with the
//                 one-line reason
// Anything else is 404. These requests write no request log line.
#include <functional>
#include <optional>
#include <string>

#include "http/router.hpp"

namespace qorm::http {

struct AdminHandlers {
    std::function<std::string()> metrics;                 // the exposition text
    std::string metricsType;                              // its Content-Type
    std::function<std::optional<std::string>()> unready;  // why not ready; nothing when ready
};

// `clock` must outlive the router. The handlers are called on the admin server's threads, one
// request at a time per thread; `unready` may block for a bounded time.
Router AdminRouter(AdminHandlers handlers, const Clock& clock);

}  // namespace qorm::http
