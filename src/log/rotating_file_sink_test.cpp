/*
 * Runs the sink on real files in scratch folders and compares folder listings and file contents
 * with what should remain. Fixed or stepping clocks make the backup stamps predictable or at least
 * increasing, and small size units force rotations after a few short lines. Tests that look at
 * pruned or compressed backups call WaitIdle before listing the folder, since that work happens on
 * the sink's own thread.
 */
#include "log/rotating_file_sink.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "log/log_test_util.hpp"

namespace qorm::log {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::ScratchDir;
using TP = std::chrono::system_clock::time_point;

// Runs during static initialisation, before any test formats a local time. POSIX zone strings
// count hours west of UTC as positive, hence the minus sign for UTC+8.
const bool kZoneSet = [] {
    setenv("TZ", "CST-8", 1);  // local time is UTC+8
    tzset();
    return true;
}();

// 2024-03-05 01:02:03.045 UTC.
const TP kStart{std::chrono::milliseconds(1709600523045)};

// A clock whose wall time moves one second forward on every reading.
class SteppingClock final : public Clock {
  public:
    WallTime Now() const override { return kStart + std::chrono::seconds(ticks_.fetch_add(1)); }
    MonoTime Tick() const override { return {}; }

  private:
    // Atomic because the sink's background thread reads the clock for its age cutoff while writers
    // read it for stamps. Those extra readings mean that stamps increase but are not always one
    // second apart.
    mutable std::atomic<int64_t> ticks_{0};
};
const ManualClock kStartClock{kStart};

std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& de : fs::directory_iterator(dir)) out.push_back(de.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Failures come back as marker text, so the caller's comparison fails and shows the cause. gzread
// returns 0 at the end and a negative number on error, and gzclose reports a stream that stopped
// midway.
std::string Gunzip(const std::string& path) {
    gzFile f = gzopen(path.c_str(), "rb");
    if (f == nullptr) return "<cannot open>";
    std::string out;
    char buf[4096];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    const bool ok = n == 0 && gzclose(f) == Z_OK;
    return ok ? out : "<corrupt>";
}

TEST(RotatingFile, BackupNames) {
    ASSERT_TRUE(kZoneSet);
    struct Case {
        const char* file;
        bool local;
        const char* want;
    } cases[] = {
        {"/var/log/app.log", false, "/var/log/app-2024-03-05T01-02-03.045.log"},
        {"/var/log/app.log", true, "/var/log/app-2024-03-05T09-02-03.045.log"},
        {"/var/log/app", false, "/var/log/app-2024-03-05T01-02-03.045"},
        {"/var/log/app.v1.txt", false, "/var/log/app.v1-2024-03-05T01-02-03.045.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(RotatingFileSink::BackupName(c.file, kStart, c.local), c.want);
    }
}

TEST(RotatingFile, CreatesTheFolderAndAppendsToAnExistingFile) {
    ScratchDir dir;
    const std::string live = dir / "a/b/app.log";
    {
        RotatingFileSink sink({.filename = live});
        sink.Write("one\n");
    }
    {
        RotatingFileSink sink({.filename = live});
        sink.Write("two\n");
    }
    EXPECT_EQ(ReadFile(live), "one\ntwo\n");
    EXPECT_EQ(Names(dir.path() / "a/b"), std::vector<std::string>{"app.log"});
}

TEST(RotatingFile, FourRotationsWithTwoBackupsKeepTheTwoNewest) {
    ScratchDir dir;
    const std::string live = dir / "app.log";
    SteppingClock clock;
    RotatingFileSink sink({.filename = live, .max_size = 1, .max_backups = 2, .clock = &clock});
    ASSERT_EQ(sink.MaxBytes(), 1 << 20);
    // Four quarter-megabyte writes fill a file; the fifth rotates. 17 writes: four rotations.
    const size_t quarter = (1 << 20) / 4;
    // Rotations happen at i = 4, 8, 12 and 16, so the live file ends up with write 16 alone.
    for (int i = 0; i < 17; ++i) sink.Write(std::string(quarter, static_cast<char>('a' + i)));
    sink.WaitIdle();

    const auto names = Names(dir.path());
    ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
    // '-' sorts before '.', so the live file follows all its backups in the listing.
    EXPECT_EQ(names[2], "app.log");
    EXPECT_EQ(ReadFile(live), std::string(quarter, 'a' + 16));
    // The newest backups hold writes 8..11 and 12..15.
    const std::string older = ReadFile(dir / names[0]), newer = ReadFile(dir / names[1]);
    EXPECT_EQ(older.size(), 4 * quarter);
    EXPECT_EQ(older.front(), 'a' + 8);
    EXPECT_EQ(newer.front(), 'a' + 12);
    EXPECT_EQ(newer.back(), 'a' + 15);
}

TEST(RotatingFile, CompressLeavesGzipBackupsHoldingTheRotatedLines) {
    ScratchDir dir;
    const std::string live = dir / "app.log";
    SteppingClock stepping;
    RotatingFileSink sink(
        {.filename = live, .max_size = 1, .size_unit = 100, .compress = true, .clock = &stepping});
    std::string all;
    for (int i = 0; i < 20; ++i) {
        const std::string line = "entry number " + std::to_string(100 + i) + " of the test\n";  // 29 bytes
        // Three lines make 87 bytes and a fourth would make 116, over the limit of 100. Twenty
        // lines therefore give six backups of three lines, with two lines left in the live file.
        sink.Write(line);
        all += line;
    }
    sink.WaitIdle();

    std::string joined;
    int backups = 0;
    for (const auto& name : Names(dir.path())) {  // stamps sort in time order; the live file last
        if (name == "app.log") continue;
        SCOPED_TRACE(name);
        ASSERT_TRUE(name.ends_with(".log.gz"));
        const std::string text = Gunzip(dir / name);
        EXPECT_EQ(text.size(), 3 * 29u);
        joined += text;
        ++backups;
    }
    EXPECT_EQ(backups, 6);
    joined += ReadFile(live);
    EXPECT_EQ(joined, all);
}

TEST(RotatingFile, MaxAgeRemovesOldBackups) {
    ScratchDir dir;
    const std::string live = dir / "app.log";
    const auto days = [](int n) { return std::chrono::hours(24 * n); };
    const std::string old_plain = RotatingFileSink::BackupName(live, kStart - days(10), false);
    const std::string old_gz = RotatingFileSink::BackupName(live, kStart - days(8), false) + ".gz";
    const std::string recent = RotatingFileSink::BackupName(live, kStart - days(3), false);
    // Beside the three backups lie a file without the prefix and one with the prefix but no stamp;
    // both must survive the cleanup.
    for (const auto& p : {old_plain, old_gz, recent, dir / "other.log", dir / "app-notastamp.log", live}) {
        std::ofstream(p) << "x\n";
    }
    RotatingFileSink sink({.filename = live, .max_age_days = 7, .clock = &kStartClock});
    // No write has opened the file yet, so this turns the existing live file into a backup stamped
    // kStart. The cutoff is seven days before kStart: the backups of ten and eight days go, that
    // of three days stays.
    sink.Rotate();
    sink.WaitIdle();

    const std::string rotated = fs::path(RotatingFileSink::BackupName(live, kStart, false)).filename();
    std::vector<std::string> want = {"app-notastamp.log", fs::path(recent).filename(), rotated, "app.log",
                                     "other.log"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Names(dir.path()), want);
}

TEST(RotatingFile, OversizedWriteIsRefusedAndLosesNothing) {
    ScratchDir dir;
    const std::string live = dir / "app.log";
    RotatingFileSink sink({.filename = live, .max_size = 1, .size_unit = 64});
    sink.Write("kept\n");
    EXPECT_THROW(sink.Write(std::string(65, 'x')), std::length_error);
    // 5 + 59 = 64 bytes: reaching the limit exactly does not rotate, so no backup appears.
    sink.Write(std::string(59, 'y'));  // exactly fills the file
    EXPECT_EQ(ReadFile(live), "kept\n" + std::string(59, 'y'));
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"app.log"});
}

TEST(RotatingFile, RotationsWithinOneMillisecondKeepEveryBackup) {
    ScratchDir dir;
    const std::string live = dir / "app.log";
    // The clock stands still, so each rotation asks for the same stamp and has to step past those
    // taken: .045, .046, then .047.
    RotatingFileSink sink({.filename = live, .clock = &kStartClock});
    for (const char* text : {"1\n", "2\n", "3\n"}) {
        sink.Write(text);
        sink.Rotate();
    }
    sink.WaitIdle();
    const auto names = Names(dir.path());
    // Three backups and the empty live file that the last Rotate created.
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[0], "app-2024-03-05T01-02-03.045.log");
    EXPECT_EQ(names[1], "app-2024-03-05T01-02-03.046.log");
    EXPECT_EQ(ReadFile(dir / names[2]), "3\n");
}

TEST(RotatingFile, ConcurrentWritersRotateAndCompressWithoutLosingALine) {
    ScratchDir dir;
    const std::string live = dir / "app.log";
    SteppingClock stepping;
    RotatingFileSink sink(
        {.filename = live, .max_size = 1, .size_unit = 512, .compress = true, .clock = &stepping});
    constexpr int kThreads = 4, kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&sink, t] {
            for (int i = 0; i < kEach; ++i)
                sink.Write("writer " + std::to_string(t) + " line " + std::to_string(i) + "\n");
        });
    }
    for (auto& th : threads) th.join();
    // Without the wait, the folder could show a backup in both its plain and its compressed form,
    // and its lines would be counted twice.
    sink.WaitIdle();

    std::string all;
    // Stamps rise with each rotation and the live file sorts last, so joining the files in name
    // order restores the order of writing.
    for (const auto& name : Names(dir.path())) all += name == "app.log" ? ReadFile(live) : Gunzip(dir / name);
    // Every line whole, and each writer's lines in its own order.
    std::vector<int> next(kThreads, 0);
    int lines = 0;
    for (size_t start = 0; start < all.size(); ++lines) {
        const size_t end = all.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(all.substr(start, end - start).c_str(), "writer %d line %d", &t, &i), 2);
        ASSERT_TRUE(t >= 0 && t < kThreads);
        // Each writer's numbers must run 0, 1, 2 and so on without a gap, which catches lost,
        // repeated and reordered lines; lines of different writers may interleave freely.
        EXPECT_EQ(i, next[t]++);
        start = end + 1;
    }
    EXPECT_EQ(lines, kThreads * kEach);
}

}  // namespace
}  // namespace qorm::log
