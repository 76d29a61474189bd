// Cost of one info entry through the logger: to the console output (on /dev/null and on a
// regular file) and to the rotating file output; and of an error entry, which carries its stack.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "log/log_core.hpp"
#include "log/log_test_util.hpp"

namespace qorm::log {
namespace {

void Run(benchmark::State& state, Logger& logger, Level level = Level::Info) {
    int64_t i = 0;
    for (auto _ : state) {
        logger.Log(level, QLOG_SITE_, "心跳 uid=10001 gt=QORM");
        benchmark::DoNotOptimize(++i);
    }
    state.SetItemsProcessed(state.iterations());
}

// Entries of `level` through the console output on /dev/null.
void ToConsoleDevNull(benchmark::State& state, Level level) {
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    LogConfig cfg;
    cfg.Stdout = "stdout";
    LoggerOptions opt;
    opt.stdout_fd = fd;
    auto logger = NewLogger(cfg, opt);
    Run(state, *logger, level);
    ::close(fd);
}

void BM_InfoToConsoleDevNull(benchmark::State& state) { ToConsoleDevNull(state, Level::Info); }
BENCHMARK(BM_InfoToConsoleDevNull)->ThreadRange(1, 2)->UseRealTime();

void BM_ErrorToConsoleDevNull(benchmark::State& state) { ToConsoleDevNull(state, Level::Error); }
BENCHMARK(BM_ErrorToConsoleDevNull)->ThreadRange(1, 2)->UseRealTime();

void BM_InfoToConsoleFile(benchmark::State& state) {
    testing::ScratchDir dir;
    LogConfig cfg;
    cfg.Stdout = dir / "console.log";
    auto logger = NewLogger(cfg, {});
    Run(state, *logger);
}
BENCHMARK(BM_InfoToConsoleFile);

void BM_InfoToRotatingFile(benchmark::State& state) {
    testing::ScratchDir dir;
    LogConfig cfg;
    cfg.Stdout = "stdout";
    cfg.Level = "error";  // console silent: only the file output writes
    cfg.LogFileConfig.Enable = true;
    cfg.LogFileConfig.Filename = dir / "app.log";
    cfg.LogFileConfig.MaxSize = 64;
    cfg.LogFileConfig.MaxBackups = 2;
    cfg.LogFileConfig.Compress = true;
    auto logger = NewLogger(cfg, {});
    Run(state, *logger);
}
BENCHMARK(BM_InfoToRotatingFile);

void BM_InfoBelowLevel(benchmark::State& state) {  // a debug entry nobody writes
    LogConfig cfg;
    cfg.Stdout = "stdout";
    auto logger = NewLogger(cfg, {});
    for (auto _ : state) logger->Log(Level::Debug, QLOG_SITE_, "x");
}
BENCHMARK(BM_InfoBelowLevel);

}  // namespace
}  // namespace qorm::log
