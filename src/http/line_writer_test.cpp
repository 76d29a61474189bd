#include "http/line_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qorm::http {
namespace {

// Standard output sent to a file for the length of a test.
class StdoutToFile {
  public:
    // A file of its own: tests of this file may run at once in separate processes.
    StdoutToFile()
        : path_(::testing::TempDir() + "line_writer_out_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name()) {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    ~StdoutToFile() {
        FlushStdoutLines();
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        std::remove(path_.c_str());
    }
    std::string Text() const {
        std::ifstream in(path_);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

  private:
    std::string path_;
    int saved_ = -1;
};

// Lines of several threads come out whole, each thread's in its order, none lost; a line
// longer than a pipe's atomic write comes out whole too.
TEST(LineWriter, LinesOfManyThreadsComeOutWholeAndInOrder) {
    StdoutToFile out;
    constexpr int kThreads = 4;
    constexpr int kLines = 3000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                const std::string pad(static_cast<size_t>(i % 7 == 0 ? 5000 : i % 90), 'x');
                WriteStdoutLines("t" + std::to_string(t) + " " + std::to_string(i) + " " + pad + "\n");
            }
        });
    }
    for (auto& th : threads) th.join();
    FlushStdoutLines();
    std::istringstream lines(out.Text());
    std::map<int, int> next;
    std::string line;
    int total = 0;
    while (std::getline(lines, line)) {
        int t = -1;
        int i = -1;
        char pad[2] = {};
        ASSERT_GE(std::sscanf(line.c_str(), "t%d %d %1s", &t, &i, pad), 2) << line.substr(0, 80);
        ASSERT_EQ(i, next[t]) << "thread " << t;
        const size_t padAt = line.find(' ', line.find(' ') + 1) + 1;
        ASSERT_EQ(line.size() - padAt, static_cast<size_t>(i % 7 == 0 ? 5000 : i % 90)) << line.substr(0, 80);
        ++next[t];
        ++total;
    }
    EXPECT_EQ(total, kThreads * kLines);
}

// A lone line is written without anyone asking, a moment later.
TEST(LineWriter, LoneLineIsWrittenSoon) {
    StdoutToFile out;
    WriteStdoutLines("alone\n");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (out.Text().empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(out.Text(), "alone\n");
}

}  // namespace
}  // namespace qorm::http
