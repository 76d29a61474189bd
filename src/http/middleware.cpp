#include "http/middleware.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <stdexcept>

#include "http/line_writer.hpp"
#include "log/log.hpp"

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

// Appends `took` as whole units below a microsecond, else with three decimals in µs, ms or s.
// Returns the number of columns it takes ("µ" is one column but two bytes).
std::size_t AppendDuration(std::string& out, std::chrono::nanoseconds took) {
    const int64_t ns = std::max<int64_t>(took.count(), 0);
    char buf[48];
    char* p = buf;
    std::string_view unit = "ns";
    int64_t whole = ns;
    int64_t milli = -1;  // the three decimals, when shown
    if (ns >= 1000000000) {
        whole = ns / 1000000000;
        milli = ns / 1000000 % 1000;
        unit = "s";
    } else if (ns >= 1000000) {
        whole = ns / 1000000;
        milli = ns / 1000 % 1000;
        unit = "ms";
    } else if (ns >= 1000) {
        whole = ns / 1000;
        milli = ns % 1000;
        unit = "µs";
    }
    p = std::to_chars(p, buf + sizeof buf, whole).ptr;
    if (milli >= 0) {
        *p++ = '.';
        *p++ = static_cast<char>('0' + milli / 100);
        *p++ = static_cast<char>('0' + milli / 10 % 10);
        *p++ = static_cast<char>('0' + milli % 10);
    }
    out.append(buf, p);
    out.append(unit);
    return static_cast<std::size_t>(p - buf) + (unit == "µs" ? 2 : unit.size());
}

void PadLeft(std::string& out, std::size_t width, std::size_t used) {
    if (used < width) out.append(width - used, ' ');
}

}  // namespace

std::string LocalDateTime(std::chrono::system_clock::time_point when) {
    return std::string(FormatLocal(when, false));
}

std::string RequestLogLine(std::chrono::system_clock::time_point when, unsigned status,
                           std::chrono::nanoseconds took, std::string_view client, std::string_view method,
                           std::string_view target) {
    // On the path of every request: built by hand, one allocation.
    std::string line;
    line.reserve(80 + client.size() + method.size() + target.size());
    line.append("[HTTP] ");
    line.append(FormatLocal(when, true));
    line.append(" | ");
    char code[8];
    char* code_end = std::to_chars(code, code + sizeof code, status).ptr;
    PadLeft(line, 3, static_cast<std::size_t>(code_end - code));
    line.append(code, code_end);
    line.append(" | ");
    std::string duration;
    const std::size_t columns = AppendDuration(duration, took);
    PadLeft(line, 13, columns);
    line.append(duration);
    line.append(" | ");
    PadLeft(line, 15, client.size());
    line.append(client);
    line.append(" | ");
    line.append(method);
    PadLeft(line, 7, method.size());
    line.append(" \"");
    log::AppendEscaped(line, target);  // the client's: no quote or line break of its own
    line.append("\"\n");
    return line;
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
                                         FormatLocal(ctx.env.clock->Now(), true), DescribeFailure(failure));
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

void ErrorHandler(Context& ctx, std::exception_ptr failure) {
    const std::string text = DescribeFailure(failure);
    QLOG_ERRORF("服务异常: {}", text);
    ctx.env.alert(ctx.env.server_name, fmt::format("服务异常: \n地址: {}\n内容: {}", ctx.path, text), 0);
}

void DingLogCatch(std::string_view /*service*/, std::string_view /*message*/, int64_t /*t*/) {}

Env DefaultEnv() {
    Env env;
    env.out = [](std::string_view line) { WriteStdoutLines(line); };
    env.err = [](std::string_view text) { WriteWhole(STDERR_FILENO, text); };
    env.clock = &SystemClock();
    env.alert = [](std::string_view, std::string_view, int64_t) {};
    return env;
}

}  // namespace qorm::http
