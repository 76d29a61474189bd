// qorm-sim finds the shipped game data wherever it is started from in the repository, and says
// where it looked when it cannot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/server_process.hpp"

namespace qorm::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

fs::path Sim() { return ServerBinary().parent_path() / "qorm-sim"; }

fs::path SourceDir() {
    const char* dir = std::getenv("QORM_SOURCE_DIR");
    return dir != nullptr ? fs::path(dir) : fs::path();
}

TEST(SimProcess, FindsTheGameDataFromTheRepositoryRootBuildBinAndElsewhere) {
    ServerTree tree(false);  // an empty folder to start from: no data beside it
    for (const fs::path& cwd : {SourceDir(), Sim().parent_path(), tree.Root()}) {
        SCOPED_TRACE(cwd.string());
        ProcessOptions options;
        options.binary = Sim();
        options.args = {"--spins", "2000", "--threads", "1", "--seed", "3", "--quiet"};
        options.cwd = cwd;
        ServerProcess sim(tree, options);
        EXPECT_EQ(sim.WaitExit(std::chrono::seconds(60)), 0) << sim.Stderr();
        EXPECT_THAT(sim.Stdout(), HasSubstr("RTP"));
        EXPECT_THAT(sim.Stderr(), Not(HasSubstr("Error opening file")));
    }
}

TEST(SimProcess, WithoutGameDataNamesTheFoldersTriedAndTheFlag) {
    ServerTree tree(false);
    const fs::path copy = tree.Root() / "qorm-sim";  // a program with no repository around it
    fs::copy_file(Sim(), copy);
    ProcessOptions options;
    options.binary = copy;
    options.args = {"--spins", "10"};
    options.cwd = tree.Root();
    ServerProcess sim(tree, options);
    EXPECT_NE(sim.WaitExit(std::chrono::seconds(30)), 0);
    const std::string err = sim.Stderr();
    EXPECT_THAT(err, HasSubstr("no game data"));
    EXPECT_THAT(err, HasSubstr((tree.Root() / "config/qorm").string()));
    EXPECT_THAT(err, HasSubstr("--config DIR"));
    EXPECT_THAT(err, Not(HasSubstr("Error opening file")));
}

// Each flag is one whole argument; the first fault in the order of the arguments is the one told,
// before any game data is looked for.
TEST(SimProcess, FlagFaultsInTheOrderGiven) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string firstLine;  // of stderr, or of stdout for help
    };
    const Case cases[] = {
        {{"--help", "--spins", "x"},
         0,
         "usage: qorm-sim [--spins N] [--precision P --confidence C] [--bet B] "
         "[--mode M] [--buy]"},
        {{"--spins", "x", "--help"}, 1, "qorm-sim: --spins needs a number, not 'x'"},
        {{"more", "--threads", "0"}, 1, "qorm-sim: unknown argument 'more'"},
        {{"--spins=5"}, 1, "qorm-sim: unknown argument '--spins=5'"},
        {{"--json", "--"}, 1, "qorm-sim: unknown argument '--'"},
        {{"-hx"}, 1, "qorm-sim: unknown argument '-hx'"},
        {{"--config", "--json", "--threads"}, 1, "qorm-sim: --threads needs a value"},
        {{"--spins", "2.5"}, 1, "qorm-sim: --spins needs a whole number, not '2.5'"},
    };
    ServerTree tree(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        ProcessOptions options;
        options.binary = Sim();
        options.args = c.args;
        options.cwd = tree.Root();
        ServerProcess sim(tree, options);
        EXPECT_EQ(sim.WaitExit(std::chrono::seconds(30)), c.status);
        const std::string out = c.status == 0 ? sim.Stdout() : sim.Stderr();
        EXPECT_EQ(out.substr(0, out.find('\n')), c.firstLine);
    }
}

}  // namespace
}  // namespace qorm::testing
