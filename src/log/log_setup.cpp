// Building the logger from the server configuration: the console, file and Kafka outputs.
// Kept apart from the logger itself so that programs that only log (the simulator) do not link
// the Kafka client.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "log/log_config.hpp"
#include "log/log_core.hpp"
#include "log/rotating_file_sink.hpp"

namespace qorm::log {
namespace detail {
extern std::atomic<Logger*> g_logger;
}  // namespace detail

namespace {

std::string WorkingDirectory() {
    std::error_code ec;
    auto wd = std::filesystem::current_path(ec);
    if (ec) throw std::system_error(ec, "read working directory");
    return wd.string();
}

// Picks the destination in order: "stderr" wins even in debug mode; debug mode otherwise ignores a
// configured path and uses standard output; outside it, other text is a file path. The standard
// descriptors are passed as not owned, so destroying the sink leaves them open.
Output ConsoleOutput(const LogConfig& cfg, const LoggerOptions& opt, bool debug_mode) {
    Output out{"console", getLogLevel(cfg.Level), debug_mode ? Layout::Development : Layout::Standard,
               nullptr};
    const std::string& dest = cfg.Stdout;
    if (dest == "stderr") {
        out.sink = std::make_unique<FdSink>(opt.stderr_fd, false);
    } else if (debug_mode || dest == "stdout" || dest.empty()) {
        // An empty destination has nowhere to go but the process's standard output.
        out.sink = std::make_unique<FdSink>(opt.stdout_fd, false);
    } else {
        std::string error;
        out.sink = FdSink::OpenAppend(dest, error);
        if (out.sink == nullptr) {
            try {
                WriteAll(opt.stderr_fd, "console output: cannot open " + dest + ": " + error +
                                            "; writing to standard output\n");
            } catch (...) {  // the fallback below still holds
            }
            out.sink = std::make_unique<FdSink>(opt.stdout_fd, false);
        }
    }
    return out;
}

Output FileOutput(const FileOutputConfig& fc, const LoggerOptions& opt) {
    RotatingFileOptions ro;
    ro.filename = fc.Filename;
    // With no name configured, a program called game logs to game.log in the system's temporary
    // folder.
    if (ro.filename.empty()) {
        ro.filename =
            (std::filesystem::temp_directory_path() / (std::string(program_invocation_short_name) + ".log"))
                .string();
    }
    ro.max_size = fc.MaxSize;
    ro.size_unit = opt.file_size_unit;
    ro.max_age_days = fc.MaxAge;
    ro.max_backups = fc.MaxBackups;
    ro.local_time = fc.LocalTime;
    ro.compress = fc.Compress;
    ro.clock = opt.clock;
    ro.error_fd = opt.stderr_fd;
    return {"file", getLogLevel(fc.Level), Layout::Standard,
            std::make_unique<RotatingFileSink>(std::move(ro))};
}

// Turns a connection failure into a runtime_error that carries the reason. It makes NewLogger fail
// as a whole, unlike a console file that cannot be opened, which falls back.
Output KafkaOutput(const KafkaOutputConfig& kc, const LoggerOptions& opt) {
    try {
        return {"kafka", getLogLevel(kc.Level), Layout::Standard,
                std::make_unique<KafkaSink>(kc.Addrs, kc.Topic, kc.Partition, opt.kafka)};
    } catch (const KafkaConnectError& e) {
        throw std::runtime_error(fmt::format("connect kafka failed: {}\n", e.what()));
    }
}

}  // namespace

// An exception from one output leaves no logger, and the outputs already built are destroyed. For
// the directory C:\work\repo\src\game, the slice index is 12 and the console takes the development
// layout, while file and Kafka keep the standard one.
std::unique_ptr<Logger> NewLogger(const LogConfig& cfg, const LoggerOptions& opt) {
    const std::string wd = opt.working_dir.empty() ? WorkingDirectory() : opt.working_dir;
    const int64_t slice = CallerPathSliceIndex(wd);
    const bool debug_mode = !wd.starts_with('/');  // a drive-letter path: a developer's machine

    std::vector<Output> outputs;
    outputs.push_back(ConsoleOutput(cfg, opt, debug_mode));
    if (cfg.LogFileConfig.Enable) outputs.push_back(FileOutput(cfg.LogFileConfig, opt));
    if (cfg.LogKafkaConfig.Enable) outputs.push_back(KafkaOutput(cfg.LogKafkaConfig, opt));
    return std::make_unique<Logger>(std::move(outputs), slice, opt.clock, opt.stderr_fd);
}

// The new logger is built in full before anything shared changes, so if NewLogger throws, the
// previous logger stays in use.
void InitLoggerWithConfig(const LogConfig& cfg, const LoggerOptions& opt) {
    const std::string wd = opt.working_dir.empty() ? WorkingDirectory() : opt.working_dir;
    // Fixing the directory in a copy of the options keeps NewLogger from reading it again, so the
    // slice index and the line logged below come from the same path.
    LoggerOptions with_wd = opt;
    with_wd.working_dir = wd;
    std::unique_ptr<Logger> logger = NewLogger(cfg, with_wd);

    // Installed loggers live as long as the process: a thread may still be inside the old one.
    static std::mutex install_mu;
    // Allocated and never deleted, so static destruction at exit does not destroy loggers that
    // other threads may still use.
    static auto* installed = new std::vector<std::unique_ptr<Logger>>();
    // Taken before the move below, which leaves logger null.
    Logger* raw = logger.get();
    {
        std::lock_guard lock(install_mu);
        installed->push_back(std::move(logger));
    }
    // Published only once the list owns it. Release order lets a thread that loads the pointer
    // with acquire see the finished logger.
    detail::g_logger.store(raw, std::memory_order_release);
    raw->Log(Level::Info, QLOG_SITE_, wd);
}

void InitLoggerWithConfig(const LogConfig& cfg) { InitLoggerWithConfig(cfg, LoggerOptions{}); }

}  // namespace qorm::log
