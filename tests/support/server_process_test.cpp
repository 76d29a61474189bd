// The harness itself, driven with /bin/sh standing in for the server.
#include "support/server_process.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace qorm::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The script keeps the default cwd and environment, so it runs in the tree's working directory.
// Scripts that start a lasting program do so with exec, which replaces the shell and keeps the pid
// that the handle watches.
ProcessOptions Shell(std::string script) {
    ProcessOptions o;
    o.binary = "/bin/sh";
    o.args = {"-c", std::move(script)};
    return o;
}

TEST(ServerTree, LaysOutADeploymentAndRemovesIt) {
    // Copied out of the tree so the path can still be checked after the destructor ran. The last
    // check needs QORM_KEEP_TMP unset, as the tree is kept otherwise.
    fs::path root;
    {
        ServerTree tree;
        root = tree.Root();
        EXPECT_TRUE(fs::is_directory(tree.WorkDir()));
        // weakly_canonical resolves the two ".." steps from run/bin back to the root without
        // requiring conf to exist yet.
        EXPECT_EQ(fs::weakly_canonical(tree.WorkDir() / ".." / ".." / "conf"),
                  fs::weakly_canonical(root / "conf"));
        for (const auto& entry : fs::directory_iterator(SourceDir() / "config" / "qorm")) {
            EXPECT_TRUE(fs::exists(root / "config" / "qorm" / entry.path().filename())) << entry.path();
        }
        tree.WriteServerYml(ServerYml(1234));
        std::ifstream in(root / "conf" / "server.yml");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_THAT(text, HasSubstr("Listen: 127.0.0.1:1234\n"));
    }
    EXPECT_FALSE(fs::exists(root));
}

TEST(ServerProcess, CapturesOutputStatusAndWorkingDirectory) {
    ServerTree tree(false);
    ProcessOptions o = Shell("pwd; echo oops >&2; echo \"$QORM_PROBE\"; exit 3");
    o.env = {{"QORM_PROBE", "probe-value"}};
    ServerProcess p(tree, o);
    EXPECT_EQ(p.WaitExit(), 3);
    // canonical() resolves symlinks in the temporary path, as pwd prints the real one. "oops" must
    // be missing here, which shows that the two streams are captured apart.
    EXPECT_EQ(p.Stdout(), fs::canonical(tree.WorkDir()).string() + "\nprobe-value\n");
    EXPECT_EQ(p.Stderr(), "oops\n");
    EXPECT_FALSE(p.Running());
}

TEST(ServerProcess, ReportsSignalsAndMissingBinaries) {
    ServerTree tree(false);
    {
        // $$ is the shell's own pid, so it dies by signal 9 and the status is 128 + 9 = 137.
        ServerProcess p(tree, Shell("kill -9 $$"));
        EXPECT_EQ(p.WaitExit(), 128 + SIGKILL);
    }
    {
        ProcessOptions o;
        // The fork succeeds and only the exec fails, so the constructor does not throw and the
        // failure shows as exit status 127.
        o.binary = tree.Root() / "no-such-binary";
        ServerProcess p(tree, o);
        EXPECT_EQ(p.WaitExit(), 127);
    }
}

TEST(ServerProcess, WaitReadyFailsWhenTheProcessExits) {
    ServerTree tree(false);
    ServerProcess p(tree, Shell("exit 0"));
    EXPECT_FALSE(p.WaitReady(FreeLoopbackPort()));
}

// A port probed free can be taken by another process before the child binds it: readiness is the
// child's own listener, not whoever answers on the port.
TEST(ServerProcess, WaitReadyWantsTheProcessItselfListening) {
    ServerTree tree(false);
    // SOCK_CLOEXEC keeps this listener out of the started child; with an inherited copy the
    // bystander would hold the very socket it must not be credited with.
    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(other, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(other, SOMAXCONN), 0);
    ASSERT_EQ(::getsockname(other, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const uint16_t taken = ntohs(addr.sin_port);
    {
        ServerProcess bystander(tree, Shell("exec sleep 30"));
        // A connect to this port succeeds, since the kernel completes it from the backlog without
        // accept(), so only the check of who owns the listener can make this false.
        EXPECT_FALSE(bystander.WaitReady(taken, std::chrono::milliseconds(500)));
        EXPECT_TRUE(bystander.Running());
    }
    ::close(other);
    const uint16_t port = FreeLoopbackPort();
    ServerProcess redis(tree, Shell("exec redis-server --port " + std::to_string(port) +
                                    " --bind 127.0.0.1 --save '' --appendonly no"));
    EXPECT_TRUE(redis.WaitReady(port));
}

TEST(ServerProcess, IsStoppedWhenTheHandleGoesAway) {
    ServerTree tree(false);
    pid_t pid;
    {
        ServerProcess p(tree, Shell("echo started; exec sleep 600"));
        ASSERT_TRUE(p.WaitForStdout("started\n"));
        pid = p.Pid();
        EXPECT_TRUE(p.Running());
    }
    EXPECT_NE(::kill(pid, 0), 0);  // reaped: the pid no longer names our child
}

TEST(FreeLoopbackPort, GivesABindablePort) {
    const uint16_t port = FreeLoopbackPort();
    ASSERT_GT(port, 0);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Succeeds only if the probing socket was closed before the port was returned.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ::close(fd);
}

}  // namespace
}  // namespace qorm::testing
