#pragma once
// The values the router works on: a request in, a response out, no sockets.
//
// The server (server.hpp) reads a request from a connection into a `Request`, hands it to
// `Router::Handle` and writes the returned `Response`. Tests build `Request` values directly.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/coro.hpp"
#include "base/observer.hpp"
#include "http/headers.hpp"

namespace qorm::http {

// Beast 1.74 has its own string_view type; these convert at the boundary.
inline std::string_view ToStd(boost::beast::string_view s) { return {s.data(), s.size()}; }
inline boost::beast::string_view ToBeast(std::string_view s) { return {s.data(), s.size()}; }

using Message = boost::beast::http::request<boost::beast::http::string_body, Headers>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

struct Request {
    Message message;   // method, target, version, header set and the whole body
    std::string peer;  // the client's IP address as text, e.g. "127.0.0.1"
    // Set when the body could not be read whole (for instance a malformed chunk); the text is
    // the reader's error. `message.body()` then holds whatever was read.
    std::optional<std::string> body_error;
};

// Process facilities the middleware uses. Every member must be set; `DefaultEnv()` gives the
// real ones. Members are called concurrently from many threads and must be thread-safe.
struct Env {
    // One complete line (with its trailing newline) for standard output: the request log.
    std::function<void(std::string_view)> out;
    // One complete report for standard error: failure stacks, decode faults of GetInfo.
    std::function<void(std::string_view)> err;
    // Wall time for the times written in lines (and the Date header); monotonic for durations.
    const Clock* clock = nullptr;
    // The alert hook of ErrorHandler: (service name, alert text, 0).
    std::function<void(std::string_view, std::string_view, int64_t)> alert;
    // The server's display name handed to `alert`.
    std::string server_name;
    // Told of every answered request and of what the routes' operations did (the metrics); none
    // when null.
    Observer* observer = nullptr;
};

// Standard output gathered per thread and written in batches of whole lines (line_writer.hpp),
// standard error with one write(2) each (lines never interleave), the system clocks, and an
// alert hook that does nothing.
Env DefaultEnv();

// What a handler sees. `response` starts as status 200 with an empty body, carrying any
// headers the outer middleware already set.
struct Context {
    const Request& request;
    std::string_view path;  // percent-decoded path of the target, without the query
    Response& response;
    const Env& env;
    std::string_view route = {};  // the registered route that answers, once dispatched
    // Where a handler may leave a body shared between replies (a file) instead of filling the
    // response's: null when the caller wants every body in the response.
    std::shared_ptr<const std::string>* sharedBody = nullptr;

    const Headers& headers() const { return request.message; }
};

// A route's handler: a coroutine that fills `ctx.response`, awaiting the store as it needs.
using Handler = std::function<boost::asio::awaitable<void>(Context&)>;

}  // namespace qorm::http
