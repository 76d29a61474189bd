#pragma once
// The process-wide logger front.
//
// Every subsystem logs through the QLOG_* macros below; they capture the call site
// (source file and line) for the caller field. Templates use fmt syntax ("{}" for any
// value, "{:.6f}" for a number with six decimals); a template given without arguments is
// written verbatim, so a '{' or '%' in it is never interpreted.
//
// QLOG_WARN / QLOG_ERROR join their arguments: texts are concatenated with no separator,
// and one blank goes between two neighbouring arguments of which neither is a text.
// QLOG_ERRORLN separates all arguments by single blanks.
//
// Start-up: InitLoggerWithConfig builds and installs the process-wide logger from the
// `Logger` section of the server configuration; log/log_core.hpp has the logger itself and
// an overload with an injectable environment (working directory, clock, streams).
//
// Thread-safety: every function here may be called from any thread at any time. Before
// the logger is started (InitLoggerWithConfig) entries are dropped.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qorm::log {

enum class Level : int8_t { Debug = -1, Info = 0, Warn = 1, Error = 2, DPanic = 3, Panic = 4, Fatal = 5 };

// Where a log call was made.
struct Site {
    const char* file;
    int line;
};

struct LogConfig;

// Builds the logger from `cfg` and installs it as the process-wide logger, then logs the
// working directory at info level. Throws std::runtime_error with the text
// "connect kafka failed: <error>\n" when the Kafka output is enabled and no broker answers
// (within about 5 s); the caller treats that as a failed start-up.
void InitLoggerWithConfig(const LogConfig& cfg);

// Text to level: "debug", "info", "warn", "error", "dpanic", "panic", "fatal" in any letter
// case; "" gives Info; any other text gives Debug (everything is written).
Level getLogLevel(std::string_view level) noexcept;

// The numeric id of the calling thread (its kernel thread id), printed in the caller field.
int64_t goId() noexcept;

// The calling thread's call stack as text, innermost frame (the caller of StackTrace) first;
// each frame "function\n\tfile:line", frames separated by line breaks, no final line break.
std::string StackTrace();

// True when at least one output writes entries of `level`; lets callers skip formatting.
bool Enabled(Level level) noexcept;

// Offers one finished message to every output. Never throws and never fails the caller.
void Write(Level level, Site site, std::string_view message) noexcept;

// Hands what the outputs still hold to their destinations; called at a clean stop.
void Flush() noexcept;

// A client-supplied text made fit for a log line: control characters (tab and line breaks among
// them), the double quote and the backslash written as \xNN, and cut after `limit` bytes (at a
// character boundary) with the marker "...(+N bytes)" naming what was left out. A client then
// cannot split, forge, unquote or inflate entries.
std::string Clip(std::string_view text, std::size_t limit = 128);
// Appends `text` to `out` escaped as Clip escapes it, whole.
void AppendEscaped(std::string& out, std::string_view text);

namespace detail {
template <typename T>
constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

template <typename T>
void AppendValue(std::string& out, const T& v) {
    if constexpr (kIsText<T>) {
        out.append(std::string_view(v));
    } else if constexpr (std::is_same_v<T, bool>) {
        out.append(v ? "true" : "false");
    } else {
        fmt::format_to(std::back_inserter(out), "{}", v);
    }
}

template <typename... Args>
std::string Join(const Args&... args) {
    std::string out;
    bool prev_text = true;
    bool first = true;
    auto one = [&](const auto& a) {
        constexpr bool text = kIsText<std::decay_t<decltype(a)>>;
        if (!first && !text && !prev_text) out.push_back(' ');
        AppendValue(out, a);
        prev_text = text;
        first = false;
    };
    (one(args), ...);
    return out;
}

template <typename... Args>
std::string JoinLn(const Args&... args) {
    std::string out;
    bool first = true;
    auto one = [&](const auto& a) {
        if (!first) out.push_back(' ');
        AppendValue(out, a);
        first = false;
    };
    (one(args), ...);
    return out;
}
}  // namespace detail

// Whether an entry for a client's mistake may be written now, by the current logger's limit (a
// few a second): then how many were left out since the last one; else nothing.
std::optional<int64_t> AdmitClientFault() noexcept;
// `message` with the count of client faults left out before it, ahead of its trailing line break.
std::string WithHeldBack(std::string message, int64_t heldBack);

// A template without arguments is the message itself, never parsed.
inline void Logf(Level level, Site site, std::string_view tmpl) {
    if (!Enabled(level)) return;
    Write(level, site, tmpl);
}

template <typename T, typename... Args>
void Logf(Level level, Site site, fmt::format_string<T, Args...> tmpl, T&& first, Args&&... args) {
    if (!Enabled(level)) return;
    Write(level, site, fmt::format(tmpl, std::forward<T>(first), std::forward<Args>(args)...));
}

// A client's mistake (a request without a uid, a foreign game type, a body that cannot be read or
// decoded): a warning, without a call stack, and rate-limited (AdmitClientFault), so that a flood
// of bad requests can neither cost much nor push earlier entries out of the log.
inline void ClientFaultf(Site site, std::string_view message) {
    if (!Enabled(Level::Warn)) return;
    if (const std::optional<int64_t> heldBack = AdmitClientFault())
        Write(Level::Warn, site, WithHeldBack(std::string(message), *heldBack));
}

template <typename T, typename... Args>
void ClientFaultf(Site site, fmt::format_string<T, Args...> tmpl, T&& first, Args&&... args) {
    if (!Enabled(Level::Warn)) return;
    if (const std::optional<int64_t> heldBack = AdmitClientFault()) {
        Write(
            Level::Warn, site,
            WithHeldBack(fmt::format(tmpl, std::forward<T>(first), std::forward<Args>(args)...), *heldBack));
    }
}

template <typename... Args>
void Print(Level level, Site site, const Args&... args) {
    if (!Enabled(level)) return;
    Write(level, site, detail::Join(args...));
}

template <typename... Args>
void Println(Level level, Site site, const Args&... args) {
    if (!Enabled(level)) return;
    Write(level, site, detail::JoinLn(args...));
}

}  // namespace qorm::log

#define QLOG_SITE_ \
    ::qorm::log::Site { __FILE__, __LINE__ }
#define QLOG_DEBUGF(...) ::qorm::log::Logf(::qorm::log::Level::Debug, QLOG_SITE_, __VA_ARGS__)
#define QLOG_INFOF(...) ::qorm::log::Logf(::qorm::log::Level::Info, QLOG_SITE_, __VA_ARGS__)
#define QLOG_WARNF(...) ::qorm::log::Logf(::qorm::log::Level::Warn, QLOG_SITE_, __VA_ARGS__)
#define QLOG_ERRORF(...) ::qorm::log::Logf(::qorm::log::Level::Error, QLOG_SITE_, __VA_ARGS__)
#define QLOG_CLIENTF(...) ::qorm::log::ClientFaultf(QLOG_SITE_, __VA_ARGS__)
#define QLOG_WARN(...) ::qorm::log::Print(::qorm::log::Level::Warn, QLOG_SITE_, __VA_ARGS__)
#define QLOG_ERROR(...) ::qorm::log::Print(::qorm::log::Level::Error, QLOG_SITE_, __VA_ARGS__)
#define QLOG_ERRORLN(...) ::qorm::log::Println(::qorm::log::Level::Error, QLOG_SITE_, __VA_ARGS__)
