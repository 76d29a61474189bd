// Call stacks for error entries. Capturing the return addresses is cheap; turning them into
// function, file and line (reading the debug information) is not, so each distinct stack is
// described once and kept. One libbacktrace state serves every thread.
#include <backtrace.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <boost/core/demangle.hpp>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "log/log_format.hpp"

namespace qorm::log {
namespace {

constexpr int kMaxFrames = 64;
// Distinct stacks come from distinct code paths, so the set stays small; the bound only keeps a
// runaway (deep recursion at many depths) from growing it without end.
constexpr size_t kMaxKept = 4096;

// A frame of the logger's own code, left out at the top of a stack. Known by its source file
// (an inlined front template shows the file it was inlined into, so that frame is kept), or,
// without debug information, by its namespace.
bool IsLoggerFrame(std::string_view name, std::string_view file) {
    if (file.empty()) return name.starts_with("qorm::log::");
    for (std::string_view own : {"/log/log.hpp", "/log/log.cpp", "/log/log_core.cpp", "/log/stack.cpp"}) {
        if (file.ends_with(own)) return true;
    }
    return false;
}

struct FrameInfo {
    std::string function;
    std::string file;
    int line = 0;
};

void IgnoreError(void*, const char*, int) {}

// For an inlined call the callback comes once per level, innermost first; the last (the function
// the code was inlined into) names the frame.
int OnPcInfo(void* data, uintptr_t, const char* file, int line, const char* function) {
    auto& f = *static_cast<FrameInfo*>(data);
    if (file != nullptr) f.file = file;
    if (function != nullptr) f.function = function;
    f.line = line;
    return 0;
}

void OnSymInfo(void* data, uintptr_t, const char* name, uintptr_t, uintptr_t) {
    auto& f = *static_cast<FrameInfo*>(data);
    if (name != nullptr) f.function = name;
}

class Symbolizer {
  public:
    static Symbolizer& Get() {
        static Symbolizer s;
        return s;
    }

    std::string Describe(void* const* frames, int count) {
        const std::string key(reinterpret_cast<const char*>(frames),
                              sizeof(void*) * static_cast<size_t>(count));
        std::lock_guard lock(mu_);
        if (const auto it = kept_.find(key); it != kept_.end()) return it->second;
        if (kept_.size() >= kMaxKept) kept_.clear();
        return kept_.emplace(key, Symbolize(frames, count)).first->second;
    }

  private:
    Symbolizer() : state_(backtrace_create_state(nullptr, 0, IgnoreError, nullptr)) {}

    FrameInfo Frame(uintptr_t pc) {
        FrameInfo f;
        if (state_ == nullptr) return f;
        // File and line from the debug information; the name from the symbol table, which has it
        // whole (the debug information's own is often the bare member name).
        backtrace_pcinfo(state_, pc, OnPcInfo, IgnoreError, &f);
        backtrace_syminfo(state_, pc, OnSymInfo, IgnoreError, &f);
        if (!f.function.empty()) f.function = boost::core::demangle(f.function.c_str());
        return f;
    }

    std::string Symbolize(void* const* frames, int count) {
        std::string out;
        bool leading = true;
        for (int i = 0; i < count; ++i) {
            // A frame holds a return address; one byte back lies in the call itself, so the line
            // is the call's, not the statement after it.
            const auto pc = reinterpret_cast<uintptr_t>(frames[i]) - 1;
            const FrameInfo f = Frame(pc);
            if (leading && IsLoggerFrame(f.function, f.file)) continue;
            leading = false;
            if (!out.empty()) out.push_back('\n');
            out.append(f.function.empty() ? "??" : f.function);
            out.append("\n\t");
            if (f.file.empty()) {
                fmt::format_to(std::back_inserter(out), "{}", frames[i]);
            } else {
                fmt::format_to(std::back_inserter(out), "{}:{}", f.file, f.line);
            }
        }
        return out;
    }

    std::mutex mu_;  // libbacktrace's state is used by one thread at a time
    backtrace_state* state_;
    std::unordered_map<std::string, std::string> kept_;
};

}  // namespace

__attribute__((noinline)) std::string CaptureStack() {
    void* frames[kMaxFrames + 1];
    const int n = ::backtrace(frames, kMaxFrames + 1);
    if (n <= 1) return {};
    return Symbolizer::Get().Describe(frames + 1, n - 1);  // from the caller on
}

}  // namespace qorm::log
