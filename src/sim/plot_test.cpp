/*
 * Checks the script text on a small made-up tally, then runs the real gnuplot, which must be on
 * the PATH for the drawing test. The script tests need no child process.
 */
#include "sim/plot.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace qorm::sim {
namespace {

// The counts add up: 700 rounds win nothing and 250 + 49 + 1 win something, 1000 in all. The three
// wins fall into three separate bins, which gives the script three data rows.
Tally sample() {
    Tally t;
    t.rounds = 1000;
    t.winBuckets[0] = 700;
    t.winLog[WinLogBin(0.5)] = 250;
    t.winLog[WinLogBin(12)] = 49;
    t.winLog[WinLogBin(5000)] = 1;
    t.sumReturn = 650;
    return t;
}

TEST(PlotScript, RefusesNamesGnuplotCannotTakeLiterally) {
    const char* bad[] = {"win.txt", "win", "a'b.png", "x.png'\nsystem 'touch /tmp/p'\n#.png", "a\tb.svg"};
    for (const char* name : bad) {
        SCOPED_TRACE(name);
        EXPECT_THROW(PlotScript(sample(), RunInfo{}, name), std::invalid_argument);
    }
    // Blanks are fine inside the quotes, and the ending is matched in any letter case.
    EXPECT_NO_THROW(PlotScript(sample(), RunInfo{}, "/tmp/dir with space/Win.PNG"));
}

TEST(PlotScript, HoldsOneRowPerNonEmptyBin) {
    const std::string s = PlotScript(sample(), RunInfo{}, "w.svg");
    EXPECT_NE(s.find("set terminal svg"), std::string::npos);
    EXPECT_NE(s.find("set output 'w.svg'"), std::string::npos);
    const size_t from = s.find("$wins << EOD\n");
    // The opening line is 13 characters long and itself ends in "EOD\n", so the search for the
    // closing mark starts behind it.
    const size_t to = s.find("EOD\n", from + 13);
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    const std::string rows = s.substr(from + 13, to - from - 13);
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 3);
    // The 5000 x win: bin [10^(57/10-2-0.1), 10^(57/10-2)) with its count and share.
    EXPECT_NE(rows.find(" 1 0.001\n"), std::string::npos) << rows;
    // 250 of 1000 rounds is 0.25; the newline in the pattern ties the match to the end of a row.
    EXPECT_NE(rows.find(" 250 0.25\n"), std::string::npos) << rows;
}

TEST(RunGnuplot, DrawsPngAndSvgFiles) {
    // The process id keeps test runs going on at the same time out of each other's folder.
    const auto dir = std::filesystem::temp_directory_path() / ("qorm-plot-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    for (const char* name : {"wins.png", "wins.svg"}) {
        SCOPED_TRACE(name);
        const std::string path = (dir / name).string();
        ASSERT_EQ(RunGnuplot(PlotScript(sample(), RunInfo{}, path)), "");
        std::ifstream in(path, std::ios::binary);
        std::string head(8, '\0');
        in.read(head.data(), 8);
        if (std::string(name).ends_with(".png")) {
            // A PNG file starts with one non-text byte followed by these three letters.
            EXPECT_EQ(head.substr(1, 3), "PNG");
        } else {
            EXPECT_TRUE(head.starts_with("<?xml") || head.starts_with("<svg")) << head;
        }
    }
    std::filesystem::remove_all(dir);
}

TEST(RunGnuplot, ReportsAScriptError) { EXPECT_NE(RunGnuplot("this is not gnuplot\n"), ""); }

}  // namespace
}  // namespace qorm::sim
