/*
 * Launches child processes for tests, each with its output in files under a temporary folder, and
 * makes sure that none outlives its handle. The folder is prepared first, then the process is
 * forked into it, then callers poll until it listens, prints something or ends. Whether the child
 * has ended is decided in one place, which collects its exit status once; running checks, signals
 * and waits all rest on that. The game server is started on top of this with a generated config
 * and a probed port, and tried again when it exits early. The folder must outlive the process that
 * writes into it.
 */
#include "support/server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/redis_process.hpp"

extern char** environ;

namespace qorm::testing {
namespace fs = std::filesystem;

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);

// A file that does not exist reads as empty text, so pollers can start before it has been created.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool PollFile(const fs::path& path, std::string_view needle, Clock::duration within) {
    const auto deadline = Clock::now() + within;
    while (true) {
        // The whole file is read again each time, so text that arrives in two writes is still
        // found, and so is text written before the call. The check comes before the deadline, so
        // even a zero wait looks once.
        if (ReadFile(path).find(needle) != std::string::npos) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPollInterval);
    }
}

fs::path EnvPath(const char* name) {
    const char* value = std::getenv(name);
    // An empty value counts as unset, since it would quietly turn into a relative path.
    if (value == nullptr || *value == '\0') {
        throw std::runtime_error(std::string(name) + " is not set (run the test through ctest)");
    }
    return value;
}

bool CanConnect(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The connection is closed again without sending anything; the server sees a client that came
    // and left.
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Whether process `pid` holds a socket listening on `port` (any address, IPv4 or IPv6): the
// inodes of the listeners on the port in its network namespace, against its open descriptors.
// (A port probed free may be taken by another test's process before this one binds it: then
// 127.0.0.1:<port> accepts, but not for this process.)
bool ListensOn(pid_t pid, uint16_t port) {
    const std::string proc = "/proc/" + std::to_string(pid);
    char hexPort[8];
    // Port 8080 becomes ":1F90", the form in which the table ends a local address. The longest
    // text is five characters and its terminator, which fits the buffer.
    std::snprintf(hexPort, sizeof hexPort, ":%04X", port);
    std::vector<std::string> inodes;
    // These tables list the sockets of the whole network namespace, not just this process's, hence
    // the second step through its descriptors.
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        std::ifstream in(proc + table);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
            std::istringstream fields(line);
            std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                inode;
            // State 0A is a listening socket; connections accepted on the same port have other
            // states and are left out.
            if (state == "0A" && local.size() > 5 && local.ends_with(hexPort)) inodes.push_back(inode);
        }
    }
    if (inodes.empty()) return false;
    std::error_code ec;
    // (The process may end meanwhile: its descriptors are then gone, and so is its listener.)
    for (fs::directory_iterator fd(proc + "/fd", ec), end; !ec && fd != end; fd.increment(ec)) {
        std::error_code unreadable;
        const fs::path target = fs::read_symlink(fd->path(), unreadable);
        // A descriptor can be closed between listing and reading it; that one is skipped and the
        // search goes on.
        if (unreadable) continue;
        for (const std::string& inode : inodes) {
            if (target.string() == "socket:[" + inode + "]") return true;
        }
    }
    return false;
}

}  // namespace

fs::path ServerBinary() { return EnvPath("QORM_BIN_DIR") / "qorm-server"; }
fs::path SourceDir() { return EnvPath("QORM_SOURCE_DIR"); }

uint16_t FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the kernel choose a free port, which getsockname then reads back. It is released
    // again before the return, so another process can take it first; callers have to cope with
    // that, as RunningServer does by retrying.
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // Copied before close, which may overwrite errno.
        const std::string why = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error("cannot find a free port: " + why);
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::string ServerYml(uint16_t port, std::string_view console_level, std::string_view name,
                      std::string_view store) {
    std::ostringstream yml;
    // `store` is pasted in last, under QORM, so its lines must already be indented by two spaces
    // and end with a newline if more is to follow.
    yml << "Sname: qorm-test\n"
        << "Logger:\n"
        << "  LogFileConfig:\n"
        << "    Enable: false\n"
        << "  LogKafkaConfig:\n"
        << "    Enable: false\n"
        << "  Stdout: stdout\n"
        << "  Level: " << console_level << "\n"
        << "QORM:\n"
        << "  Server:\n"
        << "    Listen: 127.0.0.1:" << port << "\n"
        << "    Name: " << name << "\n"
        << store;
    return yml.str();
}

ServerTree::ServerTree(bool copy_game_data) {
    std::string tmpl = (fs::temp_directory_path() / "qorm-proc-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so afterwards the string holds the
    // real path.
    if (::mkdtemp(tmpl.data()) == nullptr) {
        throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    }
    root_ = tmpl;
    fs::create_directories(root_ / "conf");
    fs::create_directories(WorkDir());
    // The child opens its output files here, and O_CREAT makes a file but not its folder.
    fs::create_directories(root_ / "out");
    fs::create_directories(root_ / "config" / "qorm");
    // Each tree gets its own copy, so a test can change the game data without touching the source
    // folder or other servers.
    if (copy_game_data) {
        fs::copy(SourceDir() / "config" / "qorm", root_ / "config" / "qorm",
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
}

ServerTree::~ServerTree() {
    // Being set is enough to keep the folder, whatever the value.
    if (std::getenv("QORM_KEEP_TMP") != nullptr) return;
    // With an error code the removal does not throw on a filesystem error, which in a destructor
    // would end the test program.
    std::error_code ec;
    fs::remove_all(root_, ec);
}

void ServerTree::WriteFile(const fs::path& relative, std::string_view text) const {
    // `relative` must not start with a slash: joining an absolute path replaces the root, and the
    // file would land outside the tree.
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

ServerProcess::ServerProcess(const ServerTree& tree, ProcessOptions options) {
    // The number keeps the output of a restarted process apart from that of the one before it in
    // the same tree. It is a plain int, so processes are to be created from one thread at a time.
    static int serial = 0;
    const std::string tag = std::to_string(++serial);
    stdout_path_ = tree.Root() / "out" / ("stdout-" + tag + ".txt");
    stderr_path_ = tree.Root() / "out" / ("stderr-" + tag + ".txt");
    const fs::path binary = options.binary.empty() ? ServerBinary() : options.binary;
    const fs::path cwd = options.cwd.value_or(tree.WorkDir());

    // Everything the child needs is prepared before fork: after it, only exec-safe calls.
    std::vector<std::string> args;
    args.push_back(binary.string());
    for (auto& a : options.args) args.push_back(a);
    std::vector<char*> argv;
    // These pointers lead into the strings of `args`, so the list must be complete by now: growing
    // it could move the strings and leave the pointers dangling.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        bool replaced = false;
        for (const auto& [name, value] : options.env) {
            // The name is compared up to the equals sign, so an override of PATH drops "PATH=/bin"
            // but not "PATHEXT=x". Inherited entries are dropped rather than followed by a second
            // one, because a lookup usually stops at the first match.
            if (entry.substr(0, entry.find('=')) == name) replaced = true;
        }
        if (!replaced) env_text.emplace_back(entry);
    }
    for (const auto& [name, value] : options.env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string cwd_text = cwd.string();
    const std::string out_text = stdout_path_.string();
    const std::string err_text = stderr_path_.string();
    const std::string binary_text = binary.string();

    // Closed in the child by its exec (or its exit): until then the child still holds this
    // process's descriptors, listeners included, and is not yet the program it runs.
    int execed[2];
    if (::pipe2(execed, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    pid_ = ::fork();
    if (pid_ < 0) {
        const std::string why = std::strerror(errno);
        ::close(execed[0]);
        ::close(execed[1]);
        throw std::runtime_error("fork: " + why);
    }
    if (pid_ == 0) {
        ::close(execed[0]);
        const int out = ::open(out_text.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(err_text.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Setup failures end with 126 and a failed exec with 127, as in a shell, so WaitExit can
        // tell them apart. _exit is used because exit would run the handlers and flush the stream
        // buffers copied from the test process.
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, 0);
        if (::chdir(cwd_text.c_str()) != 0) ::_exit(126);
        ::execve(binary_text.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(execed[1]);
    char byte;
    // Nothing is ever written to the pipe: read returns 0 once the last write end is closed, and
    // only an interrupted call is repeated. The parent's own write end had to be closed first, or
    // this would wait forever.
    while (::read(execed[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(execed[0]);
}

ServerProcess::~ServerProcess() {
    // A child that ended earlier is only collected. Otherwise it gets five seconds to shut down
    // cleanly, then SIGKILL, which works on a paused process too; the blocking Reap leaves no
    // zombie behind.
    if (Reap(false)) return;
    Signal(SIGTERM);
    if (WaitExit(std::chrono::seconds(5))) return;
    ::kill(pid_, SIGKILL);
    Reap(true);
}

bool ServerProcess::Reap(bool block) {
    // Once the status is stored, the pid is neither waited for nor signalled again, as the system
    // may give the number to another process.
    if (status_) return true;
    int raw = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    // Without blocking, waitpid returns 0 while the child lives. Stopped children are not reported
    // either, so a paused process counts as running.
    if (r != pid_) return false;
    // An exit with code 3 gives 3; an end by SIGKILL, signal 9, gives 128 + 9 = 137.
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return true;
}

bool ServerProcess::Running() { return !Reap(false); }

void ServerProcess::Signal(int signal) {
    // If the child ends between the check and the kill, it stays a zombie until Reap collects it,
    // so the pid cannot have passed to another process.
    if (Running()) ::kill(pid_, signal);
}

bool ServerProcess::WaitReady(uint16_t port, Clock::duration within) {
    const auto deadline = Clock::now() + within;
    while (true) {
        // An early exit is reported at once instead of after the whole wait, and the caller can
        // tell it from a hang by asking Running().
        if (!Running()) return false;
        // The first test proves that the listener is this process's own, the second that it
        // accepts connections.
        if (ListensOn(pid_, port) && CanConnect(port)) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPollInterval);
    }
}

std::optional<int> ServerProcess::WaitExit(Clock::duration within) {
    const auto deadline = Clock::now() + within;
    while (true) {
        // Reap has filled status_ when it returns true. On a timeout the process is left running,
        // and ending it is up to the caller.
        if (Reap(false)) return status_;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(kPollInterval);
    }
}

std::string ServerProcess::Stdout() const { return ReadFile(stdout_path_); }
std::string ServerProcess::Stderr() const { return ReadFile(stderr_path_); }

bool ServerProcess::WaitForStdout(std::string_view needle, Clock::duration within) const {
    return PollFile(stdout_path_, needle, within);
}

bool ServerProcess::WaitForStderr(std::string_view needle, Clock::duration within) const {
    return PollFile(stderr_path_, needle, within);
}

namespace {

// The Store section for the environment's choice of store (see RunningServer).
std::string StoreOf(const RunningServer::Options& options) {
    const int64_t idle = options.idle_seconds.value_or(300);
    RedisServer* redis = SharedRedis();
    if (redis == nullptr) {
        // With neither option set no section is written, and the server uses its own defaults.
        // With one set, the other gets 300 seconds or 300000 ms here.
        if (!options.idle_seconds && !options.expiry_period_ms) return {};
        return "  Store:\n    Kind: memory\n    IdleSeconds: " + std::to_string(idle) +
               "\n    ExpiryPeriodMs: " + std::to_string(options.expiry_period_ms.value_or(300000)) + "\n";
    }
    static std::atomic<int> serial{0};
    // The pid and the counter give a prefix such as "t4711-2", so servers that share one Redis do
    // not see each other's keys. Each start attempt gets a new one. The expiry period has no place
    // in this section and is ignored.
    return RedisStoreYml(*redis, "t" + std::to_string(::getpid()) + "-" + std::to_string(++serial), idle);
}

}  // namespace

RunningServer::RunningServer(Options options) {
    constexpr int kAttempts = 3;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        tree_ = std::make_unique<ServerTree>();
        port_ = FreeLoopbackPort();
        // The extra YAML follows the Store section, so it continues at the same level under QORM.
        tree_->WriteServerYml(
            ServerYml(port_, options.console_level, "qorm-test", StoreOf(options) + options.qorm_yml));
        ProcessOptions process_options;
        process_options.env = options.env;
        process_options.args = {};
        // No folder and no binary given: ServerProcess falls back to the tree's work folder and to
        // qorm-server.
        process_options.cwd = std::nullopt;
        process_options.binary = fs::path();
        process_ = std::make_unique<ServerProcess>(*tree_, process_options);
        // Only a process that has exited earns another attempt, with a fresh tree and port. One
        // that still runs without listening did not lose its port, so the loop ends and its stderr
        // goes into the exception.
        if (process_->WaitReady(port_)) return;
        // Another process took the port between our probe and the server's bind: try another.
        if (process_->Running()) break;
    }
    throw std::runtime_error("qorm-server did not start; stderr:\n" +
                             (process_ ? process_->Stderr() : std::string()));
}

}  // namespace qorm::testing
