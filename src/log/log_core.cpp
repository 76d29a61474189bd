/*
 * Carries one entry to a fixed list of outputs and keeps the failure state of each. Log builds the
 * entry once, then encodes it separately for every output whose level it reaches, since layouts
 * may differ, and hands the bytes to that sink. Failures, whether thrown by the write or told
 * later through the sink's callback, end in the same per-output counter and flag, which
 * WriteErrors and Unready read. States and outputs share one index, so their order must stay the
 * same.
 */
#include "log/log_core.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>

namespace qorm::log {
namespace detail {
extern std::atomic<Logger*> g_logger;
}  // namespace detail

Logger::Logger(std::vector<Output> outputs, int64_t caller_path_slice_index, const Clock* clock, int error_fd)
    : outputs_(std::move(outputs)),
      states_(std::make_unique<OutputState[]>(outputs_.size())),
      slice_index_(caller_path_slice_index),
      clock_(clock != nullptr ? *clock : SystemClock()),
      error_fd_(error_fd) {
    for (size_t i = 0; i < outputs_.size(); ++i) {
        const Output& o = outputs_[i];
        // Keeps the lowest level of all outputs, so that Log and Enabled can reject an entry with
        // one comparison. With console at Warn and file at Debug it ends at Debug.
        if (o.level < min_level_) min_level_ = o.level;
        // A write that fails after it returned (the Kafka output while its brokers are away) is
        // reported and counted like one that failed at once.
        o.sink->OnLateFailure([this, i](std::string_view error) {
            ReportWriteError(clock_.Now(), outputs_[i].name, error);
            states_[i].errors.fetch_add(1, std::memory_order_relaxed);
            states_[i].failing.store(true, std::memory_order_relaxed);
        });
    }
}

Logger::~Logger() {
    // The callbacks capture this and use states_ and error_mu_, which are destroyed before
    // outputs_ because members go in reverse order. Clearing them first keeps a sink that is still
    // closing from calling into destroyed members.
    for (const auto& o : outputs_) o.sink->OnLateFailure(nullptr);
}

void Logger::Log(Level level, Site site, std::string_view message) noexcept {
    if (level < min_level_) return;
    try {
        Entry e;
        e.level = level;
        e.time = clock_.Now();
        e.site = site;
        e.gid = goId();
        e.message = message;
        std::string stack;
        if (level >= Level::Error) {
            // Captured once, before the loop, and shared by the outputs; e.stack refers to this
            // local string, which therefore has to outlive the loop.
            stack = CaptureStack();
            e.stack = stack;
        }
        // One buffer per thread, reused across entries to save allocations; it is cleared before
        // each encoding because the previous output's bytes are still in it.
        thread_local std::string buf;
        for (size_t i = 0; i < outputs_.size(); ++i) {
            const Output& o = outputs_[i];
            if (level < o.level) continue;
            OutputState& state = states_[i];
            // A try block for each output, so that one failure moves on to the next output instead
            // of ending the entry.
            try {
                buf.clear();
                AppendEntry(buf, e, o.layout, slice_index_);
                o.sink->Write(buf);
                // Reads before writing, so that the usual successful write does not modify a flag
                // shared between threads.
                if (state.failing.load(std::memory_order_relaxed))
                    state.failing.store(false, std::memory_order_relaxed);
                continue;
            } catch (const std::exception& ex) {
                ReportWriteError(e.time, o.name, ex.what());
            } catch (...) {
                ReportWriteError(e.time, o.name, "unknown failure");
            }
            // Reached only after a caught failure, since a successful write continues the loop
            // above.
            state.errors.fetch_add(1, std::memory_order_relaxed);
            state.failing.store(true, std::memory_order_relaxed);
        }
        // Gives back a buffer grown beyond 64 KiB, which would otherwise stay allocated for the
        // life of the thread.
        if (buf.capacity() > (size_t{1} << 16)) std::string().swap(buf);  // after an outsized entry
    } catch (...) {  // out of memory while building the entry: drop it, never fail the caller
    }
}

std::vector<std::pair<std::string, uint64_t>> Logger::WriteErrors() const {
    std::vector<std::pair<std::string, uint64_t>> counts;
    counts.reserve(outputs_.size());
    for (size_t i = 0; i < outputs_.size(); ++i)
        counts.emplace_back(outputs_[i].name, states_[i].errors.load(std::memory_order_relaxed));
    return counts;
}

std::optional<std::string> Logger::Unready() const {
    for (size_t i = 0; i < outputs_.size(); ++i) {
        Sink& sink = *outputs_[i].sink;
        // A sink that can probe is judged by its present state alone, so an old failed write does
        // not count against it. The first output that is not ready ends the search.
        if (sink.Probes()) {
            if (auto why = sink.Unready()) return "log output " + outputs_[i].name + ": " + *why;
        } else if (states_[i].failing.load(std::memory_order_relaxed)) {
            return "log output " + outputs_[i].name + ": its last write failed";
        }
    }
    return std::nullopt;
}

void Logger::Flush() noexcept {
    for (const auto& o : outputs_) o.sink->Flush();
}

void Logger::ReportWriteError(TimePoint t, const std::string& output, std::string_view error) noexcept {
    try {
        std::string line;
        AppendTime(line, t);
        line.append(" write error: ").append(output).append(": ").append(error);
        if (line.back() != '\n') line.push_back('\n');
        // The line is built before the lock is taken, so the lock covers only the write itself.
        std::lock_guard lock(error_mu_);
        WriteAll(error_fd_, line);
    } catch (...) {  // standard error itself is gone: nothing left to tell
    }
}

}  // namespace qorm::log
