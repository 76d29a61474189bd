#pragma once
// The steps of the request chain, outermost first: request log, failure recovery, CORS,
// ErrorHandler, then the route (see router.hpp, which runs them in this order).
//
// All functions are stateless and safe to call from any thread.
#include <chrono>
#include <exception>
#include <string>
#include <string_view>

#include "http/context.hpp"

namespace qorm::http {

// The request log line: local time, status, time taken, client address, method and target,
// ending in a newline, e.g.
//   [HTTP] 2024/03/05 - 14:07:09 | 200 |      42.125µs |       127.0.0.1 | POST    "/qorm/slot/heart"
std::string RequestLogLine(std::chrono::system_clock::time_point when, unsigned status,
                           std::chrono::nanoseconds took, std::string_view client, std::string_view method,
                           std::string_view target);

// Failure recovery: turns a failure that escaped the inner steps into status 500 with an empty
// body (headers already set by the outer steps are kept), and writes the failure and the call
// stack to `ctx.env.err`.
void Recover(Context& ctx, std::exception_ptr failure) noexcept;

// CORS for every origin. Returns false when the chain stops here: a preflight (OPTIONS) from
// another origin is answered 204 with "Access-Control-Allow-Headers: *" and
// "Access-Control-Allow-Origin: *" (and no allowed-methods header). Requests without an Origin,
// or whose Origin is "http://<Host>" or "https://<Host>", are left alone; every other request
// gets "Access-Control-Allow-Origin: *" and goes on.
bool Cors(Context& ctx);

// The error middleware, told of a failure the route raised: it is logged at error level as
// "服务异常: <failure>" (with the call stack the logger adds) and reported to `ctx.env.alert` as
// (server name, "服务异常: \n地址: <path>\n内容: <failure>", 0). The response then stays as the
// route left it: status 200 and an empty body when it wrote nothing.
void ErrorHandler(Context& ctx, std::exception_ptr failure);

// The server's alert hook for ErrorHandler. Records and sends nothing.
void DingLogCatch(std::string_view service, std::string_view message, int64_t t);

// A failure's text: what() for standard exceptions, a fixed text for anything else.
std::string DescribeFailure(std::exception_ptr failure);

// "YYYY/MM/DD HH:MM:SS" in local time.
std::string LocalDateTime(std::chrono::system_clock::time_point when);

}  // namespace qorm::http
