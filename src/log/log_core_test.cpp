/*
 * Tests the logger from its configuration to the bytes that reach each destination. The fixture
 * replaces standard output and standard error with files in a scratch folder and the clock with a
 * fixed one, so most tests can compare whole lines, time included. Tests build their own logger
 * with NewLogger, except those of the QLOG macros, which need the process-wide logger and install
 * it through InitLoggerWithConfig. Expected caller fields depend on the current thread and on
 * exact source lines, so log calls must stay next to the line constants that describe them.
 */
#include "log/log_core.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "log/log.hpp"
#include "log/log_test_util.hpp"

// An error value whose text is "EOF", as a reader reports the end of its input.
struct EofError {};
template <>
struct fmt::formatter<EofError> : fmt::formatter<std::string_view> {
    // Ignores the value and formats a fixed text, which makes the type a non-text argument for the
    // joining macros.
    auto format(const EofError&, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format("EOF", ctx);
    }
};

namespace qorm::log {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScratchDir;
using ::testing::StartsWith;
using testing::StreamFile;

// Local time is UTC+8 here; 1709600523045 ms is 2024-03-05 09:02:03.045 local.
const bool kZoneSet = [] {
    // POSIX zone strings count westward, so the -8 here means eight hours ahead of UTC.
    setenv("TZ", "CST-8", 1);
    tzset();
    return true;
}();
constexpr char kTime[] = "2024-03-05 09:02:03.045";
const ManualClock kFixedTime{TimePoint(std::chrono::milliseconds(1709600523045))};

// Expected caller field for an entry logged in this file. It has to be called on the thread that
// logged, because goId gives the id of the calling thread.
std::string Caller(int line) { return fmt::format("gid: {} {}:{}", goId(), __FILE__, line); }

// Splits text into lines without their line breaks.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    // A final line break adds no empty line, but one in the middle does: "a\n\nb\n" gives "a", ""
    // and "b".
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

class LoggerTest : public ::testing::Test {
  protected:
    // The default working directory starts with '/', which selects the standard layout; tests of
    // the development layout pass a drive-letter path instead.
    LoggerOptions Options(std::string wd = "/srv/game/bin") {
        EXPECT_TRUE(kZoneSet);
        LoggerOptions o;
        o.working_dir = std::move(wd);
        o.clock = &kFixedTime;
        o.stdout_fd = out_.fd();
        o.stderr_fd = err_.fd();
        return o;
    }

    // Declared before the two streams because their files lie in this folder: it must exist before
    // they are opened and is removed after they are destroyed.
    ScratchDir dir_;
    StreamFile out_{dir_ / "stdout"};
    StreamFile err_{dir_ / "stderr"};
};

TEST(GetLogLevel, NamesInAnyCaseEmptyIsInfoUnknownIsDebug) {
    struct Case {
        const char* text;
        Level want;
    } cases[] = {
        {"debug", Level::Debug},   {"info", Level::Info},   {"", Level::Info},
        {"WARN", Level::Warn},     {"Error", Level::Error}, {"dpanic", Level::DPanic},
        {"PANIC", Level::Panic},   {"fatal", Level::Fatal}, {"verbose", Level::Debug},
        {"warning", Level::Debug}, {" info", Level::Debug},
    };
    // Neither "warning" nor " info" is trimmed or matched by prefix, so both count as unknown and
    // give Debug.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(getLogLevel(c.text), c.want);
    }
}

TEST_F(LoggerTest, StdoutGetsTheStandardLayout) {
    LogConfig cfg;
    cfg.Stdout = "stdout";
    auto logger = NewLogger(cfg, Options());
    // The log call must directly follow this line, or the expected line number no longer fits.
    const int line = __LINE__ + 1;
    logger->Log(Level::Info, QLOG_SITE_, "服务器启动");
    EXPECT_EQ(out_.Text(), fmt::format("{}\tINFO\t{}\t服务器启动\n", kTime, Caller(line)));
    EXPECT_EQ(err_.Text(), "");
}

TEST_F(LoggerTest, ConsoleDestinationRules) {
    const std::string log_path = dir_ / "console.log";
    const std::string bad_path = dir_ / "missing/folder/console.log";
    struct Case {
        const char* name;
        std::string wd;
        std::string stdout_setting;
        std::string want_in;  // "stdout", "stderr" or a path
        bool development;
    } cases[] = {
        {"stdout", "/srv/game/bin", "stdout", "stdout", false},
        {"stderr", "/srv/game/bin", "stderr", "stderr", false},
        {"file appended", "/srv/game/bin", log_path, log_path, false},
        {"unopenable file falls back", "/srv/game/bin", bad_path, "stdout", false},
        {"empty goes to stdout", "/srv/game/bin", "", "stdout", false},
        {"drive letter ignores the path", "C:\\work\\repo\\src\\game", log_path, "stdout", true},
        {"drive letter stderr", "C:\\work\\repo\\src\\game", "stderr", "stderr", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh stream files for each case, so that output from an earlier case cannot satisfy or
        // break a later one. The log file is likewise rewritten with one known line, which shows
        // both appending and that the file was left alone.
        ScratchDir streams;
        StreamFile out(streams / "out"), err(streams / "err");
        { std::ofstream(log_path) << "earlier line\n"; }
        LoggerOptions o = Options(c.wd);
        o.stdout_fd = out.fd();
        o.stderr_fd = err.fd();
        LogConfig cfg;
        cfg.Stdout = c.stdout_setting;
        auto logger = NewLogger(cfg, o);
        logger->Log(Level::Warn, Site{"/x/y.cpp", 3}, "m");

        // The development layout separates fields by blanks and colours the level, while the
        // standard one uses tabs; the entry is the same in both.
        const std::string want =
            c.development ? fmt::format("{} \x1b[33mWARN\x1b[0m gid: {} /x/y.cpp:3 m\n", kTime, goId())
                          : fmt::format("{}\tWARN\tgid: {} /x/y.cpp:3\tm\n", kTime, goId());
        const std::string in_out = out.Text(), in_err = err.Text(), in_file = testing::ReadFile(log_path);
        if (c.want_in == "stdout") {
            EXPECT_EQ(in_out, want);
            EXPECT_EQ(in_file, "earlier line\n");
        } else if (c.want_in == "stderr") {
            EXPECT_EQ(in_err, want);
            EXPECT_EQ(in_out, "");
        } else {
            EXPECT_EQ(in_file, "earlier line\n" + want);
            EXPECT_EQ(in_out, "");
        }
        // The fallback case wants its entry on standard output and also one notice on standard
        // error, so it is checked before the rule that standard error stays empty.
        if (c.stdout_setting == bad_path) {
            EXPECT_THAT(in_err, HasSubstr("cannot open " + bad_path));
        } else if (c.want_in != "stderr") {
            EXPECT_EQ(in_err, "");
        }
    }
}

TEST_F(LoggerTest, DevelopmentCallerIsCutAtTheSourceRoot) {
    LogConfig cfg;
    cfg.Stdout = "stdout";
    cfg.Level = "debug";
    auto logger = NewLogger(cfg, Options("C:\\work\\repo\\src\\game"));
    // The working directory has backslashes and the call site forward slashes, yet the part up to
    // the repository folder is cut and shown as a dot.
    logger->Log(Level::Debug, Site{"C:/work/repo/src/game/main", 8}, "x");
    EXPECT_EQ(out_.Text(),
              fmt::format("{} \x1b[35mDEBUG\x1b[0m gid: {} ./src/game/main:8 x\n", kTime, goId()));
}

TEST_F(LoggerTest, EachOutputHasItsOwnLevel) {
    LogConfig cfg;
    cfg.Stdout = "stdout";
    cfg.Level = "warn";
    cfg.LogFileConfig.Enable = true;
    cfg.LogFileConfig.Filename = dir_ / "logs/app.log";
    cfg.LogFileConfig.Level = "debug";
    auto logger = NewLogger(cfg, Options());
    // The console alone would refuse debug entries; the file output's lower level makes the logger
    // accept them.
    EXPECT_TRUE(logger->Enabled(Level::Debug));
    logger->Log(Level::Debug, Site{"/a.cpp", 1}, "d");
    logger->Log(Level::Info, Site{"/a.cpp", 2}, "i");
    logger->Log(Level::Warn, Site{"/a.cpp", 3}, "w");

    const auto console = Lines(out_.Text());
    const auto file = Lines(testing::ReadFile(dir_ / "logs/app.log"));
    ASSERT_EQ(console.size(), 1u);
    EXPECT_THAT(console[0], HasSubstr("\tWARN\t"));
    ASSERT_EQ(file.size(), 3u);
    EXPECT_THAT(file[0], HasSubstr("\tDEBUG\t"));
    EXPECT_THAT(file[1], HasSubstr("\tINFO\t"));
    // Both outputs use the standard layout here, so the entry that reaches both is identical in
    // each, byte for byte.
    EXPECT_EQ(file[2], console[0]);

    cfg.LogFileConfig.Enable = false;
    cfg.Level = "error";
    // Without the file output the console's error level is the lowest one left, so a warning has
    // no taker.
    EXPECT_FALSE(NewLogger(cfg, Options())->Enabled(Level::Warn));
}

TEST_F(LoggerTest, ErrorEntriesCarryTheCallStackInfoEntriesDoNot) {
    LogConfig cfg;
    cfg.Stdout = "stdout";
    cfg.Level = "debug";
    auto logger = NewLogger(cfg, Options());
    logger->Log(Level::Info, Site{"/a.cpp", 1}, "fine");
    const int line = __LINE__ + 1;
    logger->Log(Level::Error, QLOG_SITE_, "broken");
    logger->Log(Level::Warn, Site{"/a.cpp", 3}, "careful");

    const auto lines = Lines(out_.Text());
    // The least possible is five lines: the info entry, the error entry, one stack frame of two
    // lines, and the warning.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], fmt::format("{}\tINFO\tgid: {} /a.cpp:1\tfine", kTime, goId()));
    EXPECT_EQ(lines[1], fmt::format("{}\tERROR\t{}\tbroken", kTime, Caller(line)));
    // The stack starts at the function that logged, then its caller, one frame per two lines.
    EXPECT_THAT(lines[2], HasSubstr("ErrorEntriesCarryTheCallStackInfoEntriesDoNot"));
    EXPECT_THAT(lines[3], StartsWith("\t"));
    // The second line of the first frame names the place of the Log call, the same line number as
    // in the caller field.
    EXPECT_THAT(lines[3], HasSubstr(fmt::format("log_core_test.cpp:{}", line)));
    EXPECT_THAT(lines.back(), HasSubstr("\tWARN\t"));
    // Together with the check on the last line, this shows that the warning is one line with no
    // stack after it. The bound i + 1 leaves out that last line.
    for (size_t i = 2; i + 1 < lines.size(); ++i) EXPECT_THAT(lines[i], Not(HasSubstr("\tWARN\t")));
}

TEST_F(LoggerTest, FailingOutputDoesNotStopTheOthers) {
    LogConfig cfg;
    cfg.Stdout = "stdout";
    cfg.LogFileConfig.Enable = true;
    cfg.LogFileConfig.Filename = dir_ / "app.log";
    cfg.LogFileConfig.MaxSize = 1;
    LoggerOptions o = Options();
    // MaxSize 1 times this unit gives the limit of 200 bytes, so the message of 300 characters can
    // never fit, even in an empty file.
    o.file_size_unit = 200;  // a 200-byte file
    auto logger = NewLogger(cfg, o);

    const std::string big(300, 'x');
    logger->Log(Level::Info, Site{"/a.cpp", 1}, big);
    logger->Log(Level::Info, Site{"/a.cpp", 2}, "small");

    const auto console = Lines(out_.Text());
    ASSERT_EQ(console.size(), 2u);
    EXPECT_THAT(console[0], HasSubstr(big));
    // The file holds just the second entry: the refused one left no partial bytes and did not
    // disable the output.
    EXPECT_EQ(testing::ReadFile(dir_ / "app.log"), console[1] + "\n");
    // One line on standard error: the entry's time, which output, and why.
    EXPECT_THAT(err_.Text(), StartsWith(std::string(kTime) + " write error: file: write length"));
    EXPECT_EQ(Lines(err_.Text()).size(), 1u);
}

TEST_F(LoggerTest, InitInstallsTheLoggerAndLogsTheWorkingDirectoryFirst) {
    LogConfig cfg;
    cfg.Stdout = "stdout";
    cfg.Level = "debug";
    InitLoggerWithConfig(cfg, Options("/srv/game/bin"));
    ASSERT_NE(CurrentLogger(), nullptr);

    QLOG_DEBUGF("100% {}");  // no arguments: verbatim
    const int line = __LINE__ + 1;
    QLOG_INFOF("{}-{:.6f}-{}", 7, 1.5, "x");
    QLOG_ERROR("read body error", EofError{});
    // Only neighbours that are both non-texts get a blank: 1 and 2, then 4.5 and true. The result
    // is "1 2a3bc4.5 true".
    QLOG_WARN(1, 2, "a", 3, "b", "c", 4.5, true);
    QLOG_ERRORLN("a", "b", 3);

    const auto lines = Lines(out_.Text());
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines[0], StartsWith(std::string(kTime) + "\tINFO\tgid: "));
    EXPECT_THAT(lines[0], ::testing::EndsWith("\t/srv/game/bin"));
    std::vector<std::string> messages;  // the message field of every entry line
    for (const auto& l : lines) {
        // The two error entries are followed by stack lines, which do not start with the time and
        // are skipped here.
        if (!l.starts_with(kTime)) continue;
        // The message is the last field and none of these messages contains a tab, so it starts
        // after the last one.
        messages.push_back(l.substr(l.rfind('\t') + 1));
    }
    EXPECT_THAT(messages, ::testing::ElementsAre("/srv/game/bin", "100% {}", "7-1.500000-x",
                                                 "read body errorEOF", "1 2a3bc4.5 true", "a b 3"));
    // Index 2 holds because the working directory and the debug entry come first, and neither
    // carries a stack.
    EXPECT_EQ(lines[2], fmt::format("{}\tINFO\t{}\t7-1.500000-x", kTime, Caller(line)));
}

// A flood of client mistakes writes warnings without stacks, a few a second; the first entry of the
// next second says how many were left out.
TEST_F(LoggerTest, ClientFaultsAreWarningsAFewASecondWithTheCountLeftOut) {
    static ManualClock clock{TimePoint(std::chrono::milliseconds(1709600523045))};  // outlives the logger
    LogConfig cfg;
    cfg.Stdout = "stdout";
    cfg.Level = "debug";
    LoggerOptions o = Options();
    o.clock = &clock;
    InitLoggerWithConfig(cfg, o);
    // Five above the limit: of 25 calls at one instant 20 are written and 5 held back.
    const int flood = Logger::kClientFaultsPerSecond + 5;
    for (int i = 0; i < flood; ++i) QLOG_CLIENTF("Spin uid error \n");
    // The clock stands still during the flood, so this step alone makes the limit admit entries
    // again.
    clock.Advance(std::chrono::seconds(1));
    QLOG_CLIENTF("gameType error {} {}", "qorm", "QORM");

    const std::string out = out_.Text();
    int written = 0;
    // Counts entries by their level field, resuming one byte after each hit. The expected total is
    // 21: 20 from the flood and one after the clock moved.
    for (size_t at = out.find("\tWARN\t"); at != std::string::npos; at = out.find("\tWARN\t", at + 1))
        ++written;
    EXPECT_EQ(written, Logger::kClientFaultsPerSecond + 1);
    EXPECT_THAT(out, Not(HasSubstr("\tERROR\t")));
    EXPECT_THAT(out, HasSubstr("gameType error qorm QORM (5 more client faults since the last entry)"));
}

TEST_F(LoggerTest, ConcurrentEntriesStayWholeLines) {
    LogConfig cfg;
    cfg.Stdout = dir_ / "console.log";
    cfg.LogFileConfig.Enable = true;
    cfg.LogFileConfig.Filename = dir_ / "app.log";
    auto logger = NewLogger(cfg, Options());
    constexpr int kThreads = 4, kEach = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&logger, t] {
            // The thread's number stands in as the source line, which is why the pattern below
            // accepts 0 to 3 there.
            for (int i = 0; i < kEach; ++i)
                logger->Log(Level::Info, Site{"/a.cpp", t}, "entry " + std::to_string(i));
        });
    }
    // The files are read only after the threads have finished, so no entry can still be on its
    // way.
    for (auto& th : threads) th.join();
    for (const std::string& path : {dir_ / "console.log", dir_ / "app.log"}) {
        SCOPED_TRACE(path);
        const auto lines = Lines(testing::ReadFile(path));
        EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
        // The pattern must match the whole line, so two entries run together or one cut in half
        // would fail even if the count of 400 were right.
        for (const auto& l : lines)
            EXPECT_THAT(l, ::testing::MatchesRegex(".*\tINFO\tgid: [0-9]+ /a.cpp:[0-3]\tentry [0-9]+"));
    }
}

TEST(StackTrace, StartsAtTheCaller) {
    const std::string s = StackTrace();
    // The first line is the innermost frame's function, so the test body there proves that
    // StackTrace and its helpers are left out.
    EXPECT_THAT(s.substr(0, s.find('\n')), HasSubstr("StackTrace_StartsAtTheCaller_Test::TestBody"));
    EXPECT_THAT(s, HasSubstr("log_core_test.cpp:"));
    EXPECT_THAT(s, Not(::testing::EndsWith("\n")));
}

}  // namespace
}  // namespace qorm::log
