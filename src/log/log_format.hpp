#pragma once
// The line layouts of the logger: the entry record every output encodes, the standard
// (tab-separated) and development (blank-separated, coloured level) layouts, and the
// time and caller fields.
//
// All functions are pure apart from reading the process's time zone (local time) and, for
// CaptureStack, the calling thread's stack. Safe from any thread.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "log/log.hpp"

namespace qorm::log {

using TimePoint = std::chrono::system_clock::time_point;

// One log entry as the outputs see it. Views point into the caller's storage.
struct Entry {
    Level level = Level::Info;
    TimePoint time;
    Site site{nullptr, 0};  // site.file == nullptr: call site unknown, no caller field
    int64_t gid = 0;        // goId() of the logging thread
    std::string_view message;
    std::string_view stack;  // empty: the entry carries no call stack
};

enum class Layout { Standard, Development };

// "DEBUG", "INFO", "WARN", "ERROR", "DPANIC", "PANIC", "FATAL".
std::string_view LevelName(Level level) noexcept;
// The SGR colour number of a level in the development layout: 35, 34, 33, 31.
int LevelColour(Level level) noexcept;

// Appends `t` in local time as "YYYY-MM-DD HH:MM:SS.mmm".
void AppendTime(std::string& out, TimePoint t);

// Where the last "/src/" (else "\src\", else "\lib\") begins in the working directory, or
// its length when there is none. Used to cut build paths in the caller field.
int64_t CallerPathSliceIndex(std::string_view working_dir) noexcept;

// Appends the caller field: "gid: <gid> <path>:<line>" for a path starting with '/', else
// "gid: <gid> .<path without its first slice_index characters>:<line>". A slice index outside
// the path prints the whole path as in the first form.
void AppendCaller(std::string& out, int64_t gid, Site site, int64_t slice_index);

// Appends one whole entry in `layout`, including the stack (after a line break) when the
// entry carries one, and the final line break.
void AppendEntry(std::string& out, const Entry& entry, Layout layout, int64_t slice_index);

// The calling thread's call stack, innermost first, one frame as "function\n\tfile:line",
// frames separated by '\n', no final line break. Frames of the logger itself (its
// front and core sources) at the top are left out, so the text starts at the code that logged.
std::string CaptureStack();

}  // namespace qorm::log
