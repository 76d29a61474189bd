#include "http/middleware.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <cerrno>
#include <ctime>
#include <stdexcept>

#include "shell/log.hpp"

namespace qorm::http {
namespace bhttp = boost::beast::http;

namespace {

// Local-time conversion takes a global lock in the C library; a request log line is written
// for every request, so each thread keeps the text of the last second it formatted.
struct SecondCache {
    std::time_t second = -1;
    char text[24] = {};
};

std::string_view FormatLocal(std::chrono::system_clock::time_point when, bool dash) {
    thread_local SecondCache plain;
    thread_local SecondCache dashed;
    SecondCache& cache = dash ? dashed : plain;
    const std::time_t sec = std::chrono::system_clock::to_time_t(when);
    if (sec != cache.second) {
        std::tm tm{};
        localtime_r(&sec, &tm);
        std::strftime(cache.text, sizeof cache.text, dash ? "%Y/%m/%d - %H:%M:%S" : "%Y/%m/%d %H:%M:%S", &tm);
        cache.second = sec;
    }
    return cache.text;
}

std::string FormatDuration(std::chrono::nanoseconds took) {
    const auto ns = took.count();
    if (ns < 1000) return fmt::format("{}ns", ns);
    if (ns < 1000000) return fmt::format("{:.3f}µs", static_cast<double>(ns) / 1e3);
    if (ns < 1000000000) return fmt::format("{:.3f}ms", static_cast<double>(ns) / 1e6);
    return fmt::format("{:.3f}s", static_cast<double>(ns) / 1e9);
}

}  // namespace

std::string LocalDateTime(std::chrono::system_clock::time_point when) {
    return std::string(FormatLocal(when, false));
}

std::string RequestLogLine(std::chrono::system_clock::time_point when, unsigned status,
                           std::chrono::nanoseconds took, std::string_view client, std::string_view method,
                           std::string_view target) {
    return fmt::format("[HTTP] {} | {:3d} | {:>13} | {:>15} | {:<7} \"{}\"\n", FormatLocal(when, true),
                       status, FormatDuration(took), client, method, target);
}

std::string DescribeFailure(std::exception_ptr failure) {
    try {
        if (failure) std::rethrow_exception(failure);
        return "no failure";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

void Recover(Context& ctx, std::exception_ptr failure) noexcept {
    try {
        Response& res = ctx.response;
        res.result(bhttp::status::internal_server_error);
        res.erase(bhttp::field::content_type);
        res.body().clear();
        std::string report = fmt::format("[Recovery] {} panic recovered:\n{}\n",
                                         FormatLocal(ctx.env.now(), true), DescribeFailure(failure));
        report += log::StackTrace();
        report += '\n';
        ctx.env.err(report);
    } catch (...) {
        // Reporting failed (out of memory or a broken stderr); the 500 stands.
    }
}

bool Cors(Context& ctx) {
    const auto& headers = ctx.headers();
    const auto origin_it = headers.find(bhttp::field::origin);
    if (origin_it == headers.end() || origin_it->value().empty()) return true;
    const std::string_view origin = ToStd(origin_it->value());
    const std::string_view host = ToStd(headers[bhttp::field::host]);
    // Same origin: "http://" or "https://" followed by the Host header exactly as sent.
    for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
        if (origin.size() == scheme.size() + host.size() && origin.substr(0, scheme.size()) == scheme &&
            origin.substr(scheme.size()) == host) {
            return true;
        }
    }
    if (ctx.request.message.method() == bhttp::verb::options) {
        ctx.response.set(bhttp::field::access_control_allow_headers, "*");
        ctx.response.set(bhttp::field::access_control_allow_origin, "*");
        ctx.response.result(bhttp::status::no_content);
        ctx.response.body().clear();
        return false;
    }
    ctx.response.set(bhttp::field::access_control_allow_origin, "*");
    return true;
}

void ErrorHandler(Context& ctx, const Handler& next) {
    try {
        next(ctx);
    } catch (...) {
        const std::string failure = DescribeFailure(std::current_exception());
        QLOG_ERRORF("服务异常: {}", failure);
        ctx.env.alert(ctx.env.server_name, fmt::format("服务异常: \n地址: {}\n内容: {}", ctx.path, failure),
                      0);
    }
}

namespace {

void WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

Env DefaultEnv() {
    Env env;
    env.out = [](std::string_view line) { WriteAll(STDOUT_FILENO, line); };
    env.err = [](std::string_view text) { WriteAll(STDERR_FILENO, text); };
    env.now = [] { return std::chrono::system_clock::now(); };
    env.tick = [] { return std::chrono::steady_clock::now(); };
    env.alert = [](std::string_view, std::string_view, int64_t) {};
    return env;
}

}  // namespace qorm::http
