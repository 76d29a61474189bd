// Start-up of the real qorm-server: configuration lookup, flags, exit statuses and their texts.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "support/server_process.hpp"

namespace qorm::testing {
namespace {

using ::testing::HasSubstr;

// Status is -1 when the server had not stopped in time, so such a run matches no expected exit
// status.
struct Exit {
    int status;
    std::string out, err;
};

// Runs the server until it ends by itself and collects what it wrote. Meant for starts that must
// fail: a server that comes up would keep this waiting the full 30 s and then fail the test that
// called it.
Exit RunToExit(const ServerTree& tree, std::vector<std::string> args = {}) {
    ProcessOptions o;
    o.args = std::move(args);
    ServerProcess p(tree, o);
    std::optional<int> status = p.WaitExit(std::chrono::seconds(30));
    EXPECT_TRUE(status.has_value()) << "the server did not stop";
    return {status.value_or(-1), p.Stdout(), p.Stderr()};
}

// The tree is left without a server.yml. The message must name the path looked for, so that an
// operator can see which file is missing.
TEST(Startup, MissingConfigurationExitsWithStatus1) {
    ServerTree tree;
    Exit e = RunToExit(tree);
    EXPECT_EQ(e.status, 1);
    // The date has slashes and no milliseconds, such as 2024/01/02 03:04:05, unlike the dashed
    // entries matched in LogsItsStartAndServes.
    EXPECT_TRUE(std::regex_search(e.err, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d read config error)")))
        << e.err;
    EXPECT_THAT(e.err, HasSubstr("conf/server.yml"));
}

// The bracket is never closed, so the text fails as YAML. Only the status is checked, which leaves
// the parser's wording free to change.
TEST(Startup, InvalidYamlExitsWithStatus1) {
    ServerTree tree;
    tree.WriteServerYml("QORM: {Server: [unclosed\n");
    EXPECT_EQ(RunToExit(tree).status, 1);
}

// The configuration is valid here, so status 2 comes from the arguments alone. Asking for help
// ends with 2 as well, and a flag is still read after a plain argument.
TEST(Startup, FlagErrorsExitWithStatus2) {
    ServerTree tree;
    tree.WriteServerYml(ServerYml(FreeLoopbackPort()));
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"a.yml", "--verbose"}, {"--config"}, {"server.yml", "--config"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        Exit e = RunToExit(tree, args);
        EXPECT_EQ(e.status, 2);
        EXPECT_THAT(e.err, HasSubstr("Usage of"));
        EXPECT_THAT(e.err, HasSubstr("config file"));
    }
}

// This file is well-formed YAML, but MaxSize holds a word where a number belongs. That ends with
// status 2, not the 1 of a file that cannot be read or parsed, and stderr must name the field.
TEST(Startup, ValueOfTheWrongKindGoesThroughTheGuard) {
    ServerTree tree;
    tree.WriteServerYml("Logger: {LogFileConfig: {MaxSize: big}}\nQORM: {Server: {Listen: '127.0.0.1:1'}}\n");
    Exit e = RunToExit(tree);
    EXPECT_EQ(e.status, 2);
    EXPECT_THAT(e.err, HasSubstr("执行异常"));
    EXPECT_THAT(e.err, HasSubstr("MaxSize"));
    EXPECT_THAT(e.err, HasSubstr("服务异常 restart"));
}

// A log output that is enabled but cannot connect stops the start instead of being skipped.
TEST(Startup, UnreachableKafkaFailsStartup) {
#if defined(__SANITIZE_THREAD__)
    // The server under test is built with the same sanitizer, and librdkafka's C11 threads
    // (thrd_create) are not intercepted by it: the server would crash in the sanitizer.
    GTEST_SKIP() << "librdkafka cannot run under ThreadSanitizer (thrd_create is not intercepted)";
#endif
    ServerTree tree;
    uint16_t dead = FreeLoopbackPort();  // nothing listens there
    tree.WriteServerYml(
        "Logger: {LogKafkaConfig: {Enable: true, Topic: t, Addrs: '127.0.0.1:" + std::to_string(dead) +
        "', Level: info}, Stdout: stdout}\nQORM: {Server: {Listen: '127.0.0.1:" +
        std::to_string(FreeLoopbackPort()) + "', Name: x}}\n");
    Exit e = RunToExit(tree);
    EXPECT_EQ(e.status, 2);
    EXPECT_THAT(e.err, HasSubstr("connect kafka failed"));
    EXPECT_THAT(e.err, HasSubstr("服务异常 restart"));
}

// A listener that cannot open is a failed start: a supervisor must not take it for a clean stop.
TEST(Startup, ListenerThatCannotOpenFailsStartup) {
    // Hold a port so that the server cannot take it.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // The port stays 0, so bind picks a free one and getsockname below tells which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    uint16_t taken = ntohs(addr.sin_port);

    // One address is well formed but in use, the other cannot be parsed; both must end in the same
    // way.
    for (const std::string& listen : {"127.0.0.1:" + std::to_string(taken), std::string("not an address")}) {
        SCOPED_TRACE(listen);
        ServerTree tree;
        tree.WriteServerYml("QORM: {Server: {Listen: '" + listen + "', Name: x}}\n");
        Exit e = RunToExit(tree);
        EXPECT_EQ(e.status, 2);
        // The start line is logged before the listener is opened, so it appears even though the
        // start fails. It and the ERROR entry go to stdout, the restart text to stderr.
        EXPECT_THAT(e.out, HasSubstr("服务器(x)启动: " + listen + "------------------"));
        EXPECT_TRUE(std::regex_search(e.out, std::regex("\tERROR\t[^\t]+\tlisten " + listen + ": ")))
            << e.out;
        EXPECT_THAT(e.err, HasSubstr("服务异常 restart"));
    }
    // Held until the loop is over: closed earlier, the port would be free and the first case would
    // start normally.
    close(fd);
}

TEST(Startup, LogsItsStartAndServes) {
    ServerTree tree;
    uint16_t port = FreeLoopbackPort();
    tree.WriteServerYml(ServerYml(port, "debug", "qorm-a"));
    ServerProcess p(tree);
    ASSERT_TRUE(p.WaitReady(port));
    // An open port does not mean that the last start-up line is written yet. Without this wait the
    // copy of stdout taken next could lack it.
    ASSERT_TRUE(p.WaitForStdout("秒---------"));
    std::string out = p.Stdout();
    // The first entry is the working directory (game-data reports may come before it).
    std::smatch first;
    // Only log entries have this timestamp with milliseconds, so the search steps over other lines
    // and stops at the first entry.
    ASSERT_TRUE(
        std::regex_search(out, first, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\t[^\n]*\n)")));
    // Links are resolved, because the path the server reports may differ from the one the tree was
    // made with.
    std::string wd = std::filesystem::canonical(tree.WorkDir()).string();
    // The timestamp takes 23 characters: 10 for the date, a space, 12 for the time. Special
    // characters in the path are escaped before it joins the pattern, so /tmp/a.b becomes
    // /tmp/a\.b and the dot matches only a dot.
    EXPECT_TRUE(std::regex_match(
        first.str(),
        std::regex(R"(.{23}\tINFO\tgid: \d+ /[^\t]+:\d+\t)" +
                   std::regex_replace(wd, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "\n")))
        << first.str();
    EXPECT_THAT(
        out, HasSubstr("\t服务器(qorm-a)启动: 127.0.0.1:" + std::to_string(port) + "------------------\n"));
    // The message itself begins with a line break, so its text stands on the line after the
    // entry's prefix. The reported start-up time may be 0 or 1 seconds; a slower start fails here.
    EXPECT_TRUE(
        std::regex_search(out, std::regex("\tDEBUG\tgid: [^\\t]+\t\\n服务启动时间: [01]秒---------\\n")))
        << out;
}

TEST(Startup, ConfigFlagAndFirstArgumentNameTheFileInTheConfigFolder) {
    ServerTree tree;
    uint16_t port = FreeLoopbackPort();
    // The default file names another port and server, so becoming ready on `port` proves that
    // prod.yml was read.
    tree.WriteServerYml("QORM: {Server: {Listen: '127.0.0.1:1', Name: wrong}}\n");
    tree.WriteFile("conf/prod.yml", ServerYml(port, "info", "by-flag"));
    // In the second case the flag wins over the first argument, a.yml, which does not exist; the
    // slash before prod.yml still leads into the config folder.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--config", "prod.yml"}, {"a.yml", "--config=/prod.yml"}, {"prod.yml"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        ProcessOptions o;
        o.args = args;
        ServerProcess p(tree, o);
        ASSERT_TRUE(p.WaitReady(port));
        EXPECT_TRUE(p.WaitForStdout("服务器(by-flag)启动"));
    }
}

// Unlike a bad configuration, absent game data is not fatal: the port opens and the fault is only
// reported on stdout.
TEST(Startup, MissingGameDataIsReportedAndTheServerStillStarts) {
    ServerTree tree(/*copy_game_data=*/false);
    uint16_t port = FreeLoopbackPort();
    tree.WriteServerYml(ServerYml(port));
    ServerProcess p(tree);
    ASSERT_TRUE(p.WaitReady(port));
    EXPECT_TRUE(p.WaitForStdout("Error opening file: "));
}

}  // namespace
}  // namespace qorm::testing
