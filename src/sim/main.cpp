// qorm-sim: plays the game through the server's spin engine and prints its PAR sheet.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/game.hpp"
#include "fmt/format.h"
#include "gamedata/loader.hpp"
#include "ops/money.hpp"
#include "sim/plot.hpp"
#include "sim/simulator.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: qorm-sim [--spins N] [--precision P --confidence C] [--bet B] [--mode M] [--buy]\n"
    "                [--threads T] [--seed S] [--batch N] [--config DIR] [--json] [--quiet]\n"
    "                [--plot FILE.png|FILE.svg]\n"
    "  --spins N        rounds to play (base spins, or bought features with --buy); with\n"
    "                   --precision the most to play (default 1000000, unlimited with --precision)\n"
    "  --precision P    stop once the RTP interval's half-width is at most P (0.001 = 0.1 %)\n"
    "  --confidence C   confidence of that interval (default 0.99)\n"
    "  --buy            play bought features (price 100 x bet) instead of base play\n"
    "  --config DIR     game-data folder (default: ../../config/qorm, ./config/qorm, or\n"
    "                   ../../config/qorm from this program's folder, the first that has it)\n"
    "  --plot FILE      also draw the round-win distribution with gnuplot (.png or .svg)\n";

// Ends the program with status 1. Being noreturn, it lets callers go on as if the checked value
// were good, and FindGameData end without a return.
[[noreturn]] void fail(const std::string& why) {
    std::cerr << "qorm-sim: " << why << "\n" << kUsage;
    std::exit(1);
}

// The whole text must be consumed: "12x" stops strtod at the x, and an empty text leaves `end` at
// its start; both fail.
double toDouble(std::string_view flag, const char* v) {
    char* end = nullptr;
    const double d = std::strtod(v, &end);
    if (end == v || *end != '\0') fail(fmt::format("{} needs a number, not '{}'", flag, v));
    return d;
}

// Goes through a double so that exponents work: 2e7 gives 20000000, while 2.5 becomes 2 when cast,
// differs from itself and fails.
uint64_t toCount(std::string_view flag, const char* v) {
    const double d = toDouble(flag, v);  // accepts 2e7
    // The negated comparison also catches NaN. The bound 1.8e19 lies below 2^64 (about 1.845e19)
    // and is tested before the cast, which would be undefined for a larger value.
    if (!(d >= 0) || d > 1.8e19 || d != static_cast<double>(static_cast<uint64_t>(d))) {
        fail(fmt::format("{} needs a whole number, not '{}'", flag, v));
    }
    return static_cast<uint64_t>(d);
}

}  // namespace

// The shipped game data, when no --config names it: beside the working directory as the server
// finds it (../../config/qorm from build/bin), at the repository root (config/qorm), or two levels
// above this program's own folder. Fails naming every folder tried.
std::filesystem::path FindGameData() {
    namespace fs = std::filesystem;
    std::vector<fs::path> tried{qorm::gamedata::DefaultFolder()};
    // With an error code the filesystem calls report failure instead of throwing, so a folder that
    // cannot be worked out is just not tried.
    std::error_code ec;
    if (const fs::path cwd = fs::current_path(ec); !ec) tried.push_back(cwd / "config/qorm");
    if (const fs::path self = fs::read_symlink("/proc/self/exe", ec); !ec)
        tried.push_back((self.parent_path() / "../../config/qorm").lexically_normal());
    std::string list;
    for (const fs::path& folder : tried) {
        if (fs::is_regular_file(folder / "gameConf.json", ec)) return folder;
        list += fmt::format("\n  {}", folder.string());
    }
    fail(fmt::format("no game data (gameConf.json) in any of:{}\npass the folder with --config DIR", list));
}

// Reads the flags into `opt`, loads the game data, runs the simulation and prints the sheet to
// stdout; progress and errors go to stderr. Exit status: 0 done, 1 bad arguments or no game data
// folder found, 2 a failed run, 3 a failed plot.
int main(int argc, char** argv) {
    using namespace qorm;
    sim::Options opt;
    bool json = false;
    bool quiet = false;
    // Tells an explicit --spins from the default count, since only the default is lifted when
    // --precision is given.
    bool spinsGiven = false;
    std::string plot;
    std::optional<std::filesystem::path> folder;

    // Each flag is one whole argument, and its value the next one, whatever it looks like. Faults
    // are reported in the order of the arguments, the first one ending the program: every flag is
    // handled as it is read, after any argument before it that is no flag of ours.
    CLI::App app("", "qorm-sim");
    // Called without a name, this removes CLI11's own help flag, leaving -h and --help free for
    // the handler below.
    app.set_help_flag();
    // Unknown arguments are collected instead of making the parse throw, so that `strays` can
    // report them in our own words.
    app.allow_extras();
    // Fails on the first unknown argument collected so far. It runs before a flag takes effect and
    // again after the parse, which keeps the reports in argument order.
    auto strays = [&app] {
        if (const std::vector<std::string> rest = app.remaining(); !rest.empty()) {
            fail(fmt::format("unknown argument '{}'", rest.front()));
        }
    };
    // Registers a flag with one value. trigger_on_parse runs the handler as soon as the flag is
    // read, not at the end of the parse, and `name` and `set` are captured by copy because the
    // handler outlives this call.
    auto withValue = [&](const std::string& name, std::function<void(std::string_view, const char*)> set) {
        app.add_option(name,
                       [&strays, name, set](const CLI::results_t& r) {
                           // Comes before `set`: for "foo --bet x" the fault reported is foo, not
                           // the bad number after it.
                           strays();
                           set(name, r.back().c_str());
                           return true;
                       })
            ->trigger_on_parse();
    };
    // As withValue, but expected(0) makes the option take no value, so the next argument is read
    // as a flag of its own.
    auto withoutValue = [&](const std::string& name, std::function<void()> set) {
        app.add_option(name,
                       [&strays, set](const CLI::results_t&) {
                           strays();
                           set();
                           return true;
                       })
            ->expected(0)
            ->trigger_on_parse();
    };
    withValue("--spins", [&](std::string_view a, const char* v) {
        opt.spins = toCount(a, v);
        spinsGiven = true;
    });
    withValue("--precision", [&](std::string_view a, const char* v) {
        opt.precision = toDouble(a, v);
        // Written as a negation so that NaN, which strtod accepts as "nan", is refused too.
        if (!(opt.precision > 0)) fail("--precision must be above 0");
    });
    withValue("--confidence", [&](std::string_view a, const char* v) {
        opt.confidence = toDouble(a, v);
        if (!(opt.confidence > 0 && opt.confidence < 1)) fail("--confidence must lie in (0, 1)");
    });
    withValue("--bet", [&](std::string_view a, const char* v) {
        // The server plays a bet at nine decimals; so does the simulator.
        const std::optional<double> bet = ops::PlayableBet(toDouble(a, v));
        if (!bet) fail("--bet must be above 0 at nine decimals");
        opt.bet = *bet;
    });
    withValue("--mode",
              [&](std::string_view a, const char* v) { opt.mode = static_cast<int32_t>(toCount(a, v)); });
    withValue("--threads", [&](std::string_view a, const char* v) {
        const uint64_t t = toCount(a, v);
        if (t < 1 || t > 256) fail("--threads must lie in 1..256");
        opt.threads = static_cast<int>(t);
    });
    withValue("--seed", [&](std::string_view a, const char* v) { opt.seed = toCount(a, v); });
    withValue("--batch", [&](std::string_view a, const char* v) {
        opt.batch = toCount(a, v);
        if (opt.batch < 1) fail("--batch must be at least 1");
    });
    withValue("--config", [&](std::string_view, const char* v) { folder = v; });
    // The name is checked while the arguments are read, so a bad one ends the program before any
    // round is played, not after a long run.
    withValue("--plot", [&](std::string_view, const char* v) {
        plot = v;
        try {
            sim::CheckPlotName(plot);
        } catch (const std::invalid_argument& e) {
            fail(fmt::format("--plot: {}", e.what()));
        }
    });
    withoutValue("--buy", [&] { opt.scenario = sim::Scenario::Buy; });
    withoutValue("--json", [&] { json = true; });
    withoutValue("--quiet", [&] { quiet = true; });
    // The exception leaves the parse at once: faults before the help flag have been reported by
    // then, and arguments after it are not looked at.
    withoutValue("-h,--help", [] { throw CLI::CallForHelp(); });

    // CLI11 reads the arguments up to the first it would take apart ("--", "--name=value", "-hX"),
    // which is no flag of ours.
    std::vector<std::string> args(argv + 1, argv + argc);
    // Finds where CLI11 must stop. For "--bet 5 --seed=3" the scan steps over --bet and its value
    // and stops at index 2; the first two arguments are parsed and "--seed=3" is kept in `apart`.
    size_t end = 0;
    for (; end < args.size(); ++end) {
        const std::string& a = args[end];
        if (const CLI::Option* o = app.get_option_no_throw(a)) {
            // The value is stepped over unseen, so one that looks like a flag or holds "=" does
            // not stop the scan. If the value is missing, `end` finishes one past the size, which
            // is why the resize below takes the smaller of the two.
            if (o->get_items_expected_min() > 0) ++end;  // its value
            continue;
        }
        if (a == "--" || (a.starts_with("--") && a.find('=') != std::string::npos) ||
            (a.size() > 2 && a[0] == '-' && a[1] != '-' &&
             app.get_option_no_throw(a.substr(0, 2)) != nullptr)) {
            break;
        }
    }
    const std::optional<std::string> apart = end < args.size() ? std::optional(args[end]) : std::nullopt;
    args.resize(std::min(end, args.size()));
    // Taken before the list is reversed and moved away; it names the flag if its value turns out
    // to be missing.
    const std::string lastArg = args.empty() ? "" : args.back();
    std::reverse(args.begin(), args.end());  // CLI11 reads from the back
    try {
        app.parse(std::move(args));
    } catch (const CLI::CallForHelp&) {
        std::cout << kUsage;
        return 0;
    } catch (const CLI::ArgumentMismatch&) {  // the last flag, without its value
        strays();
        fail(fmt::format("{} needs a value", lastArg));
    }
    // Unknown arguments after the last flag have had no handler to report them. They stand before
    // `apart`, so they are reported first.
    strays();
    if (apart) fail(fmt::format("unknown argument '{}'", *apart));
    // Without an explicit --spins only the precision ends the run. The largest count also tells
    // the progress display that there is no round total to measure against.
    if (opt.precision > 0 && !spinsGiven) opt.spins = std::numeric_limits<uint64_t>::max();

    if (!folder) folder = FindGameData();
    gamedata::GameData data;
    gamedata::Load(data, *folder, std::cerr);
    const engine::Game game(data);
    // The mode indexes the win limits here and when `info` is filled, so it is checked before the
    // run; the sign test comes first because the cast would turn a negative mode into a huge
    // index.
    if (opt.mode < 0 || static_cast<size_t>(opt.mode) >= game.MaxWinLimit().size()) {
        fail(fmt::format("mode {} has no maxWinLimit entry in {}", opt.mode, folder->string()));
    }

    const auto start = std::chrono::steady_clock::now();
    // Set a second back so that the first progress call passes the 250 ms limit and draws at once.
    auto last = start - std::chrono::seconds(1);
    auto progress = [&](const sim::Tally& t) {
        const auto now = std::chrono::steady_clock::now();
        if (quiet || now - last < std::chrono::milliseconds(250)) return;
        last = now;
        const double secs = std::chrono::duration<double>(now - start).count();
        const double spins = static_cast<double>(t.baseSpins + t.freeSpins);
        // Share done: rounds played of those asked, or, when stopping by precision, how far the
        // interval has narrowed (its half-width shrinks with the square root of the rounds).
        const double half = sim::HalfWidth(t, opt.confidence);
        double done = opt.spins < std::numeric_limits<uint64_t>::max()
                          ? static_cast<double>(t.rounds) / static_cast<double>(opt.spins)
                          : 0;
        // Before the interval is usable its half-width may be infinite or zero; the test keeps
        // both out of the division.
        if (opt.precision > 0 && std::isfinite(half) && half > 0) {
            // With a target of 0.001 and a half-width of 0.002, the ratio 0.5 squared gives 0.25:
            // a quarter of the rounds needed are played. The larger share wins because either
            // limit may end the run.
            done = std::max(done, std::min(1.0, (opt.precision / half) * (opt.precision / half)));
        }
        done = std::clamp(done, 0.0, 1.0);
        constexpr int kBar = 24;
        const int filled = static_cast<int>(done * kBar);
        // The carriage return redraws the line in place. The first two fields share the 24
        // columns: at half done, 12 marks are cut from the string and 12 blanks are padded.
        std::fprintf(stderr,
                     "\r[%.*s%*s] %5.1f %% %12llu rounds  %6.2f M spins/s  RTP %8.4f %% +- %.4f %% (%g %%) ",
                     filled, "########################", kBar - filled, "", 100 * done,
                     static_cast<unsigned long long>(t.rounds), spins / secs / 1e6, 100 * sim::MeanReturn(t),
                     100 * half, 100 * opt.confidence);
        std::fflush(stderr);
    };
    sim::Tally tally;
    try {
        tally = sim::Run(game, opt, progress);
    } catch (const std::exception& e) {
        std::cerr << "\nqorm-sim: the spin failed: " << e.what() << "\n";
        return 2;
    }
    // Leaves the progress line, which ends without a newline, so that later output starts on a
    // fresh one.
    if (!quiet) std::fputc('\n', stderr);

    sim::RunInfo info;
    info.scenario = opt.scenario;
    info.bet = opt.bet;
    info.mode = opt.mode;
    info.seed = opt.seed;
    info.threads = opt.threads;
    info.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    info.maxWin = static_cast<double>(game.MaxWinLimit()[static_cast<size_t>(opt.mode)]);
    std::cout << (json ? sim::FormatJson(tally, info) : sim::FormatText(tally, info));
    // Drawn after the sheet is printed, so a missing or failing gnuplot costs only the picture and
    // the exit status.
    if (!plot.empty()) {
        const std::string why = sim::RunGnuplot(sim::PlotScript(tally, info, plot));
        if (!why.empty()) {
            std::cerr << "qorm-sim: the plot failed: " << why << "\n";
            return 3;
        }
    }
    if (!json && opt.precision > 0) {
        std::cout << fmt::format("\nprecision +- {:.4f} % at {:g} % confidence reached after {} rounds\n",
                                 100 * opt.precision, 100 * opt.confidence, tally.rounds);
    }
    return 0;
}
