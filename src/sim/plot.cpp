/*
 * Turns a finished tally into a gnuplot program and runs it. PlotScript checks the output name and
 * writes settings, data and plot command into one text; RunGnuplot pipes that text to a child
 * process and turns its exit into an error text. The two share no state, so a script can be built
 * and examined without gnuplot.
 */
#include "sim/plot.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include "fmt/format.h"

extern char** environ;

namespace qorm::sim {

namespace {

// Only `s` is lowered, so `tail` must be given in lower case.
bool endsWith(const std::string& s, const char* tail) {
    const size_t n = std::strlen(tail);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != tail[i]) return false;
    }
    return true;
}

}  // namespace

void CheckPlotName(const std::string& output) {
    for (const char c : output) {
        const auto u = static_cast<unsigned char>(c);
        // The name is written between single quotes, so a quote would end it early and a newline
        // would split the command.
        if (c == '\'' || u < 0x20 || u == 0x7f) {
            throw std::invalid_argument("plot file names may not hold quotes or control characters");
        }
    }
    if (!endsWith(output, ".png") && !endsWith(output, ".svg")) {
        throw std::invalid_argument("the plot file must end in .png or .svg");
    }
}

std::string PlotScript(const Tally& t, const RunInfo& info, const std::string& output) {
    CheckPlotName(output);
    const std::string terminal = endsWith(output, ".png") ? "pngcairo size 1000,600" : "svg size 1000,600";
    const bool buy = info.scenario == Scenario::Buy;
    // At least 1, so that an empty tally does not divide by zero.
    const double rounds = static_cast<double>(std::max<uint64_t>(t.rounds, 1));
    // The smallest share of a non-empty bin. Half of it becomes the bottom of the plot, because a
    // logarithmic axis has no zero and the rarest bin still needs a visible height.
    double least = 1;
    for (const uint64_t n : t.winLog) {
        if (n > 0) least = std::min(least, static_cast<double>(n) / rounds);
    }
    std::string s;
    auto out = std::back_inserter(s);
    fmt::format_to(out, "set terminal {}\nset output '{}'\n", terminal, output);
    fmt::format_to(
        out, "set title \"QORM round wins, {}: {} rounds, RTP {:.4f} %, {:.3f} % of rounds win nothing\"\n",
        buy ? "bought feature" : "base play", t.rounds, 100 * MeanReturn(t),
        100 * static_cast<double>(t.winBuckets[0]) / rounds);
    // The doubled braces are fmt's escape; gnuplot receives 10^{%L}.
    fmt::format_to(out,
                   "set logscale xy\nset xlabel \"round win (x bet)\"\nset ylabel \"share of rounds\"\n"
                   "set format y \"10^{{%L}}\"\nset grid\nset yrange [{}:*]\n"
                   "set style fill solid 0.6 border -1\n",
                   least / 2);
    fmt::format_to(out, "set arrow from {0}, graph 0 to {0}, graph 1 nohead dt 2 lc rgb 'red'\n",
                   info.maxWin);
    fmt::format_to(out, "set label 'max win {0} x' at {0}, graph 0.95 right offset -1,0\n", info.maxWin);
    s += "$wins << EOD\n";
    for (size_t i = 0; i < kWinLogBins; ++i) {
        if (t.winLog[i] == 0) continue;
        // The first and last bins have no outer edge, so each is drawn one decade wide: from a
        // tenth of the lowest edge, or up to ten times the highest.
        const double lo = i == 0 ? WinLogEdge(0) / 10 : WinLogEdge(i - 1);
        const double hi = i + 1 == kWinLogBins ? WinLogEdge(i - 1) * 10 : WinLogEdge(i);
        fmt::format_to(out, "{} {} {} {}\n", lo, hi, t.winLog[i], static_cast<double>(t.winLog[i]) / rounds);
    }
    s += "EOD\n";
    // Columns 1 and 2 are the bin's edges and column 4 its share. The box is centred on the
    // geometric mean of the edges, the middle on a logarithmic axis, and rises from the plot's
    // bottom to the share.
    fmt::format_to(out,
                   "plot $wins using (sqrt($1*$2)):4:1:2:({}):4 with boxxyerror notitle lc rgb '#3060a0'\n",
                   least / 2);
    return s;
}

std::string RunGnuplot(const std::string& script) {
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    if (pipe(fds) != 0) return fmt::format("pipe: {}", std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads the pipe as its standard input and closes both original ends; a write end
    // left open there would keep it from ever seeing the end of the script.
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    char name[] = "gnuplot";
    char* argv[] = {name, nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, name, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's read end closed, writing to a gnuplot that has exited fails instead of
    // filling the pipe and blocking.
    close(fds[0]);
    // posix_spawnp returns the error number itself, so `rc` is used rather than errno.
    if (rc != 0) {
        close(fds[1]);
        return fmt::format("cannot start gnuplot: {}", std::strerror(rc));
    }
    size_t done = 0;
    while (done < script.size()) {
        const ssize_t n = write(fds[1], script.data() + done, script.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // gnuplot went away; its exit status tells why
        done += static_cast<size_t>(n);
    }
    // Must come before waitpid: gnuplot reads until end of file, and each process would otherwise
    // wait for the other.
    close(fds[1]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fmt::format("waitpid: {}", std::strerror(errno));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFEXITED(status)) return fmt::format("gnuplot exited with status {}", WEXITSTATUS(status));
    return "gnuplot was killed";
}

}  // namespace qorm::sim
