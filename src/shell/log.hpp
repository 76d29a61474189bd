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
// Thread-safety: every function here may be called from any thread at any time. Before
// the logger is started (InitLoggerWithConfig) entries are dropped.
#include <fmt/format.h>

#include <cstdint>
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

// True when at least one output writes entries of `level`; lets callers skip formatting.
bool Enabled(Level level) noexcept;

// Offers one finished message to every output. Never throws and never fails the caller.
void Write(Level level, Site site, std::string_view message) noexcept;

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

template <typename... Args>
void Logf(Level level, Site site, fmt::format_string<Args...> tmpl, Args&&... args) {
    if (!Enabled(level)) return;
    if constexpr (sizeof...(Args) == 0) {
        Write(level, site, std::string_view(tmpl.get().data(), tmpl.get().size()));
    } else {
        Write(level, site, fmt::format(tmpl, std::forward<Args>(args)...));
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

#define QLOG_SITE_ ::qorm::log::Site{__FILE__, __LINE__}
#define QLOG_DEBUGF(...) ::qorm::log::Logf(::qorm::log::Level::Debug, QLOG_SITE_, __VA_ARGS__)
#define QLOG_INFOF(...) ::qorm::log::Logf(::qorm::log::Level::Info, QLOG_SITE_, __VA_ARGS__)
#define QLOG_WARNF(...) ::qorm::log::Logf(::qorm::log::Level::Warn, QLOG_SITE_, __VA_ARGS__)
#define QLOG_ERRORF(...) ::qorm::log::Logf(::qorm::log::Level::Error, QLOG_SITE_, __VA_ARGS__)
#define QLOG_WARN(...) ::qorm::log::Print(::qorm::log::Level::Warn, QLOG_SITE_, __VA_ARGS__)
#define QLOG_ERROR(...) ::qorm::log::Print(::qorm::log::Level::Error, QLOG_SITE_, __VA_ARGS__)
#define QLOG_ERRORLN(...) ::qorm::log::Println(::qorm::log::Level::Error, QLOG_SITE_, __VA_ARGS__)
