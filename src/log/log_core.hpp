#pragma once
// The structured logger behind the QLOG_* front: a fixed list of outputs, each with its own
// lowest level, layout and sink.
//
// Every entry is offered to the outputs in order (console, file, Kafka); an output whose level
// the entry reaches encodes it itself and writes it under its sink's lock. A failing write
// still lets the entry reach the other outputs and prints one line with the entry's time and
// the error on the error stream. Entries at error level and above carry the call stack.
//
// Thread-safety: a Logger is immutable after construction; Log may be called from any
// thread. The process-wide logger is installed once by InitLoggerWithConfig.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "log/kafka_sink.hpp"
#include "log/log.hpp"
#include "log/log_config.hpp"
#include "log/log_format.hpp"
#include "log/log_sink.hpp"
#include "log/rate_limit.hpp"

namespace qorm::log {

// What the environment provides to the logger; tests replace it.
struct LoggerOptions {
    std::string working_dir;           // empty: the process's working directory
    const Clock* clock = nullptr;      // null: the system clock (entry times, backup stamps and ages)
    int stdout_fd = 1;                 // the process's standard output
    int stderr_fd = 2;                 // the process's standard error (also gets the write-error lines)
    int64_t file_size_unit = 1 << 20;  // bytes per LogFileConfig.MaxSize unit
    KafkaSinkOptions kafka;
};

struct Output {
    std::string name;  // "console", "file", "kafka": names the output in write-error lines
    Level level = Level::Info;
    Layout layout = Layout::Standard;
    std::unique_ptr<Sink> sink;
};

class Logger {
  public:
    // `clock` (null: the system clock) must outlive the logger.
    Logger(std::vector<Output> outputs, int64_t caller_path_slice_index, const Clock* clock, int error_fd);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // True when at least one output writes entries of `level`.
    bool Enabled(Level level) const noexcept { return level >= min_level_; }
    // Offers one entry to the outputs. Never throws.
    void Log(Level level, Site site, std::string_view message) noexcept;
    // Flushes every output (at a clean stop). Never throws.
    void Flush() noexcept;

    // Whether an entry for a client's mistake may be written now (at most kClientFaultsPerSecond a
    // second): then how many were left out since the last one; else nothing.
    std::optional<int64_t> AdmitClientFault() { return client_faults_.Admit(); }
    static constexpr int64_t kClientFaultsPerSecond = 20;

    int64_t CallerPathSliceIndex() const noexcept { return slice_index_; }
    const std::vector<Output>& Outputs() const noexcept { return outputs_; }

    // Failed writes since the start, per output, in the outputs' order.
    std::vector<std::pair<std::string, uint64_t>> WriteErrors() const;
    // Why an output cannot take entries now, in one line: its sink's probe fails (the Kafka output
    // asks its brokers, which may block for about a second), or, for a sink that cannot probe, its
    // last write failed; nothing when every output can.
    std::optional<std::string> Unready() const;

  private:
    struct OutputState {
        std::atomic<uint64_t> errors{0};
        std::atomic<bool> failing{false};  // the last write failed
    };

    void ReportWriteError(TimePoint t, const std::string& output, std::string_view error) noexcept;

    const std::vector<Output> outputs_;
    const std::unique_ptr<OutputState[]> states_;
    const int64_t slice_index_;
    const Clock& clock_;
    RateLimit client_faults_{clock_, std::chrono::seconds(1), kClientFaultsPerSecond};
    const int error_fd_;
    Level min_level_ = Level::Fatal;
    std::mutex error_mu_;  // keeps write-error lines whole
};

// Builds the logger of `cfg`: reads the working directory, sets the caller cut, chooses debug
// mode (a working directory not starting with '/'), then the console, file and Kafka outputs.
// Console: "stdout"/"stderr" or a file path opened for appending; an empty setting, a path that
// cannot be opened (after one notice on standard error) and any path in debug mode go to
// standard output. An empty LogFileConfig.Filename logs to <temp folder>/<program name>.log. Throws
// std::runtime_error with the text "connect kafka failed: <error>\n" when the Kafka output cannot reach its
// brokers, and std::system_error when the working directory cannot be read.
std::unique_ptr<Logger> NewLogger(const LogConfig& cfg, const LoggerOptions& options = {});

// InitLoggerWithConfig with the environment replaced: builds the logger, installs it as the
// process-wide logger and logs the working directory at info level. A logger installed before
// is kept alive (never freed) so that threads still using it are safe.
void InitLoggerWithConfig(const LogConfig& cfg, const LoggerOptions& options);

// The installed process-wide logger, or nullptr before InitLoggerWithConfig.
Logger* CurrentLogger() noexcept;

}  // namespace qorm::log
