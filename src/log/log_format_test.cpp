/*
 * Checks the exact text of clipped strings, time, caller and level fields and whole entries, and
 * the frames named in captured stacks. The table-driven tests use SCOPED_TRACE to tell which row
 * failed. The expected times hold only because the process's zone is set during static
 * initialisation, before a test runs. The stack tests go through two non-inlined helpers whose
 * names can be looked for in the text.
 */
#include "log/log_format.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include "log/log.hpp"

namespace qorm::log {
namespace {

using std::chrono::milliseconds;

// Local time in these tests is UTC+8 (a POSIX zone needing no tz database).
const bool kZoneSet = [] {
    // POSIX counts offsets west of Greenwich as positive, so CST-8 means eight hours ahead of UTC.
    // tzset must follow, since localtime_r need not read TZ by itself.
    setenv("TZ", "CST-8", 1);
    tzset();
    return true;
}();

// 2024-03-05 01:02:03.045 UTC.
TimePoint At(int64_t unix_ms) { return TimePoint(milliseconds(unix_ms)); }
constexpr int64_t kT = 1709600523045;

// An input of 200 bytes keeps 128 and reports 72. In the last row, 127 bytes plus a two-byte
// character and zz make 131; the character would straddle the limit, so the cut moves back to 127
// and 4 bytes are reported.
TEST(LogClip, ClientTextsAreEscapedAndCut) {
    struct Case {
        std::string in, want;
    };
    const std::string e = "\xc3\xa9";  // é, two bytes
    const Case cases[] = {
        {"100001", "100001"},
        {"", ""},
        {"a\tb\nc\rd\x7f", "a\\x09b\\x0ac\\x0dd\\x7f"},
        {"say \"x\" \\x0a", "say \\x22x\\x22 \\x5cx0a"},  // no quote to end a field, no forged escape
        {std::string(128, 'u'), std::string(128, 'u')},
        {std::string(200, 'u'), std::string(128, 'u') + "...(+72 bytes)"},
        {std::string(127, 'u') + e + "zz",
         std::string(127, 'u') + "...(+4 bytes)"},  // never half a character
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(Clip(c.in), c.want);
    }
    EXPECT_EQ(Clip(std::string(16000, 'x')).size(), 128 + std::string("...(+15872 bytes)").size());
}

// kT ends in 045 ms, so adding 955 carries into the next second and taking away 45 lands on a
// whole one. The first four rows alternate between seconds 03 and 04, so a stale cached second
// would show. The last row is 15:59:59.999 UTC, one millisecond short of local midnight.
TEST(LogFormat, TimeIsLocalWithMilliseconds) {
    ASSERT_TRUE(kZoneSet);
    struct Case {
        int64_t ms;
        const char* want;
    } cases[] = {
        {kT, "2024-03-05 09:02:03.045"},       {kT + 955, "2024-03-05 09:02:04.000"},
        {kT - 45, "2024-03-05 09:02:03.000"},  {kT + 999 - 45 + 1000, "2024-03-05 09:02:04.999"},
        {57599999, "1970-01-01 23:59:59.999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        std::string out;
        AppendTime(out, At(c.ms));
        EXPECT_EQ(out, c.want);
    }
}

TEST(LogFormat, CallerPathSliceIndex) {
    struct Case {
        const char* wd;
        int64_t want;
    } cases[] = {
        {"/srv/game/src/qorm/src/x", 18},   // the last "/src/"
        {"/srv/game/bin", 13},              // none: the length
        {"C:\\work\\repo\\src\\game", 12},  // "\src\"
        {"C:\\work\\lib\\a\\lib\\b", 13},   // "\lib\" when no "\src\"
        {"C:\\a\\src\\b\\lib\\c", 4},       // "\src\" wins over a later "\lib\"
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wd);
        EXPECT_EQ(CallerPathSliceIndex(c.wd), c.want);
    }
}

TEST(LogFormat, CallerField) {
    // Yields 12, the length of C:\work\repo. Only the count matters, so it cuts a path written
    // with forward slashes just as well.
    const int64_t win = CallerPathSliceIndex("C:\\work\\repo\\src\\game");
    struct Case {
        const char* file;
        int64_t slice;
        const char* want;
    } cases[] = {
        {"/work/main/src/ops/heart.cpp", 5, "gid: 77 /work/main/src/ops/heart.cpp:12"},  // absolute: whole
        {"C:/work/repo/src/game/main", win, "gid: 77 ./src/game/main:12"},
        {"src/x.cpp", 0, "gid: 77 .src/x.cpp:12"},
        {"a.cpp", 40, "gid: 77 a.cpp:12"},  // cut beyond the path: whole path
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::string out;
        AppendCaller(out, 77, Site{c.file, 12}, c.slice);
        EXPECT_EQ(out, c.want);
    }
}

// The site path starts with '/', so it appears whole in each row. The percent sign and the
// non-ASCII text must come through byte for byte, as the message is appended and not used as a
// format string.
TEST(LogFormat, StandardAndDevelopmentLayouts) {
    Entry e;
    e.time = At(kT);
    e.site = Site{"/app/src/ops/spin.cpp", 42};
    e.gid = 9;
    e.message = "下注 100%";
    struct Case {
        Level level;
        Layout layout;
        const char* want;
    } cases[] = {
        {Level::Info, Layout::Standard,
         "2024-03-05 09:02:03.045\tINFO\tgid: 9 /app/src/ops/spin.cpp:42\t下注 100%\n"},
        {Level::Debug, Layout::Standard,
         "2024-03-05 09:02:03.045\tDEBUG\tgid: 9 /app/src/ops/spin.cpp:42\t下注 100%\n"},
        {Level::Warn, Layout::Development,
         "2024-03-05 09:02:03.045 \x1b[33mWARN\x1b[0m gid: 9 /app/src/ops/spin.cpp:42 下注 100%\n"},
        {Level::Debug, Layout::Development,
         "2024-03-05 09:02:03.045 \x1b[35mDEBUG\x1b[0m gid: 9 /app/src/ops/spin.cpp:42 下注 100%\n"},
        {Level::Info, Layout::Development,
         "2024-03-05 09:02:03.045 \x1b[34mINFO\x1b[0m gid: 9 /app/src/ops/spin.cpp:42 下注 100%\n"},
        {Level::Fatal, Layout::Development,
         "2024-03-05 09:02:03.045 \x1b[31mFATAL\x1b[0m gid: 9 /app/src/ops/spin.cpp:42 下注 100%\n"},
        {Level::DPanic, Layout::Standard,
         "2024-03-05 09:02:03.045\tDPANIC\tgid: 9 /app/src/ops/spin.cpp:42\t下注 100%\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        e.level = c.level;
        std::string out;
        AppendEntry(out, e, c.layout, 0);
        EXPECT_EQ(out, c.want);
    }
}

// The site keeps its default null file, so the message follows the level with a single tab between
// them.
TEST(LogFormat, StackFollowsOnItsOwnLinesAndUnknownSiteHasNoCaller) {
    Entry e;
    e.time = At(kT);
    e.level = Level::Error;
    e.message = "boom";
    e.stack = "f()\n\t/a.cpp:1\nmain\n\t/b.cpp:2";
    std::string out;
    AppendEntry(out, e, Layout::Standard, 0);
    EXPECT_EQ(out, "2024-03-05 09:02:03.045\tERROR\tboom\nf()\n\t/a.cpp:1\nmain\n\t/b.cpp:2\n");
}

__attribute__((noinline)) std::string OuterFrameForStackTest() {
    std::string s = CaptureStack();
    asm volatile("" ::: "memory");  // keeps this a frame of its own
    return s;
}

TEST(LogFormat, CaptureStackStartsAtTheCaller) {
    const std::string s = OuterFrameForStackTest();
    ASSERT_FALSE(s.empty());
    // A frame begins with its function name, so the text before the first line break names the
    // innermost frame.
    const std::string first = s.substr(0, s.find('\n'));
    EXPECT_NE(first.find("OuterFrameForStackTest"), std::string::npos) << s;
    EXPECT_NE(s.find("log_format_test.cpp:"), std::string::npos) << s;
    EXPECT_EQ(s.find("qorm::log::CaptureStack"), std::string::npos) << s;
}

__attribute__((noinline)) std::string OtherFrameForStackTest() {
    std::string s = CaptureStack();
    asm volatile("nop" ::: "memory");  // not folded into the one above
    return s;
}

// Stacks are described once and kept: the same call path gives the same text every time (from any
// thread), and a different path is never given a kept text of another.
TEST(LogFormat, KeptStacksBelongToTheirOwnCallPath) {
    std::string fromThread;
    std::thread([&] { fromThread = OuterFrameForStackTest(); }).join();
    std::string seen[2];
    // Both captures come from this one call in a loop, so their return addresses agree; two
    // separate calls would differ in the test's own frame.
    for (std::string& s : seen) s = OuterFrameForStackTest();
    EXPECT_EQ(seen[0], seen[1]);
    // Runs after stacks through the other helper have been captured, so a kept text returned for
    // the wrong path would show here.
    const std::string other = OtherFrameForStackTest();
    EXPECT_NE(other.find("OtherFrameForStackTest"), std::string::npos) << other;
    EXPECT_EQ(other.find("OuterFrameForStackTest"), std::string::npos) << other;
    EXPECT_NE(fromThread.find("OuterFrameForStackTest"), std::string::npos) << fromThread;
}

}  // namespace
}  // namespace qorm::log
