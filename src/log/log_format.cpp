/*
 * Turns one log entry into the bytes an output writes. AppendEntry joins the fields in order
 * (time, level, caller, message, optional stack), and the Append functions add to the given string
 * without clearing it, so a caller can build on what is there. Each thread keeps the text of the
 * last second it formatted, so the time field needs no lock. The caller field depends on a slice
 * index that CallerPathSliceIndex works out from a working directory and that is passed in with
 * each entry.
 */
#include "log/log_format.hpp"

#include <fmt/format.h>

#include <ctime>

namespace qorm::log {
namespace {

// Needs v from 0 to 99: 7 gives "07", while 100 would give ':' as its first character.
void Append2(std::string& out, int v) {
    out.push_back(static_cast<char>('0' + v / 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

// localtime_r is the expensive part of an entry; consecutive entries share their second.
struct SecondCache {
    // No real entry has INT64_MIN as its second, so a thread's first call misses the cache and
    // fills the text.
    int64_t second = INT64_MIN;
    char text[20] = {};  // "YYYY-MM-DD HH:MM:SS"
};

}  // namespace

std::string_view LevelName(Level level) noexcept {
    switch (level) {
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO";
        case Level::Warn:
            return "WARN";
        case Level::Error:
            return "ERROR";
        case Level::DPanic:
            return "DPANIC";
        case Level::Panic:
            return "PANIC";
        case Level::Fatal:
            return "FATAL";
    }
    return "LEVEL";
}

int LevelColour(Level level) noexcept {
    switch (level) {
        case Level::Debug:
            return 35;
        case Level::Info:
            return 34;
        case Level::Warn:
            return 33;
        default:
            return 31;
    }
}

void AppendTime(std::string& out, TimePoint t) {
    const auto ms_total = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    int64_t sec = ms_total / 1000;
    int64_t ms = ms_total % 1000;
    // Division truncates towards zero, so a time before 1970 can leave a negative remainder: -1 ms
    // gives sec 0 and ms -1, which becomes second -1 and ms 999.
    if (ms < 0) {
        ms += 1000;
        --sec;
    }
    thread_local SecondCache cache;
    if (cache.second != sec) {
        std::tm tm{};
        const auto tt = static_cast<std::time_t>(sec);
        localtime_r(&tt, &tm);
        std::string s;
        s.reserve(19);
        fmt::format_to(std::back_inserter(s), "{:04d}-", tm.tm_year + 1900);
        Append2(s, tm.tm_mon + 1);
        s.push_back('-');
        Append2(s, tm.tm_mday);
        s.push_back(' ');
        Append2(s, tm.tm_hour);
        s.push_back(':');
        Append2(s, tm.tm_min);
        s.push_back(':');
        Append2(s, tm.tm_sec);
        // Year 12024 makes 20 characters, while the copy and append below count on exactly 19. The
        // cache keeps its former second and text, which still match each other.
        if (s.size() != 19) {  // years beyond four digits: no caching
            out.append(s);
            out.push_back('.');
            Append2(out, static_cast<int>(ms / 10));
            out.push_back(static_cast<char>('0' + ms % 10));
            return;
        }
        s.copy(cache.text, 19);
        cache.second = sec;
    }
    out.append(cache.text, 19);
    out.push_back('.');
    out.push_back(static_cast<char>('0' + ms / 100));
    Append2(out, static_cast<int>(ms % 100));
}

int64_t CallerPathSliceIndex(std::string_view wd) noexcept {
    for (std::string_view needle : {"/src/", "\\src\\", "\\lib\\"}) {
        if (auto pos = wd.rfind(needle); pos != std::string_view::npos) return static_cast<int64_t>(pos);
    }
    return static_cast<int64_t>(wd.size());
}

void AppendCaller(std::string& out, int64_t gid, Site site, int64_t slice_index) {
    std::string_view path = site.file;
    out.append("gid: ");
    fmt::format_to(std::back_inserter(out), "{}", gid);
    out.push_back(' ');
    // With index 12, C:/work/repo/src/x.cpp becomes ./src/x.cpp. An index equal to the path's
    // length passes too and leaves only the dot.
    if (!path.starts_with('/') && slice_index >= 0 && static_cast<uint64_t>(slice_index) <= path.size()) {
        out.push_back('.');
        path.remove_prefix(static_cast<size_t>(slice_index));
    }
    out.append(path);
    out.push_back(':');
    fmt::format_to(std::back_inserter(out), "{}", site.line);
}

void AppendEntry(std::string& out, const Entry& e, Layout layout, int64_t slice_index) {
    const char sep = layout == Layout::Standard ? '\t' : ' ';
    AppendTime(out, e.time);
    out.push_back(sep);
    if (layout == Layout::Standard) {
        out.append(LevelName(e.level));
    } else {
        fmt::format_to(std::back_inserter(out), "\x1b[{}m{}\x1b[0m", LevelColour(e.level),
                       LevelName(e.level));
    }
    out.push_back(sep);
    if (e.site.file != nullptr) {
        AppendCaller(out, e.gid, e.site, slice_index);
        out.push_back(sep);
    }
    out.append(e.message);
    if (!e.stack.empty()) {
        out.push_back('\n');
        out.append(e.stack);
    }
    out.push_back('\n');
}

}  // namespace qorm::log
