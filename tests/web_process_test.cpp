// The browser client's folder served by the real server under /play/: its files, and nothing
// outside it, whatever the path says.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/server_process.hpp"

namespace qorm::testing {
namespace {

namespace fs = std::filesystem;
using boost::beast::http::verb;
using http::testing::HttpClient;
using http::testing::Reply;

void Write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class WebFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        web_ = tree_.Root() / "web";
        Write(web_ / "index.html", "<!doctype html><title>QORM</title>");
        Write(web_ / "app.js", "console.log(1);");
        Write(web_ / "css" / "site.css", "body{}");
        Write(web_ / ".hidden", "hidden");
        Write(tree_.Root() / "secret.txt", "secret");
        fs::create_symlink(web_ / "app.js", web_ / "same.js");              // a link inside
        fs::create_symlink(tree_.Root() / "secret.txt", web_ / "out.txt");  // a link out
        fs::create_symlink(tree_.Root() / "conf", web_ / "conf");           // a folder link out
        // A FIFO nobody writes to: opening it to read would wait for a writer.
        ASSERT_EQ(::mkfifo((web_ / "pipe.js").c_str(), 0644), 0);
        port_ = FreeLoopbackPort();
        tree_.WriteServerYml(ServerYml(port_, "info", "qorm-test", "    Web: " + web_.string() + "\n"));
        process_ = std::make_unique<ServerProcess>(tree_);
        ASSERT_TRUE(process_->WaitReady(port_)) << process_->Stdout();
    }

    ServerTree tree_;
    fs::path web_;
    uint16_t port_ = 0;
    std::unique_ptr<ServerProcess> process_;
};

TEST_F(WebFiles, ServesTheFolderAndNothingOutsideIt) {
    struct Case {
        verb method;
        std::string target;
        int status;
        std::string type;  // for 200
        std::string body;  // for 200
    };
    const std::vector<Case> cases = {
        {verb::get, "/play/", 200, "text/html; charset=utf-8", "<!doctype html><title>QORM</title>"},
        {verb::get, "/play/index.html", 200, "text/html; charset=utf-8",
         "<!doctype html><title>QORM</title>"},
        {verb::get, "/play/app.js?v=2", 200, "text/javascript; charset=utf-8", "console.log(1);"},
        {verb::get, "/play/css/site.css", 200, "text/css; charset=utf-8", "body{}"},
        {verb::get, "/play/same.js", 200, "text/javascript; charset=utf-8", "console.log(1);"},
        {verb::get, "/play/%61pp.js", 200, "text/javascript; charset=utf-8", "console.log(1);"},
        {verb::get, "/play/../secret.txt", 404, "", ""},
        {verb::get, "/play/%2e%2e/secret.txt", 404, "", ""},
        {verb::get, "/play/css/%2E%2E/%2E%2E/secret.txt", 404, "", ""},
        {verb::get, "/play/..%2fsecret.txt", 404, "", ""},
        {verb::get, "/play//etc/passwd", 404, "", ""},
        {verb::get, "/play/%2fetc%2fpasswd", 404, "", ""},
        {verb::get, "/play/..\\secret.txt", 404, "", ""},
        {verb::get, "/play/app.js%00.html", 404, "", ""},
        {verb::get, "/play/out.txt", 404, "", ""},
        {verb::get, "/play/conf/server.yml", 404, "", ""},
        {verb::get, "/play/.hidden", 404, "", ""},
        {verb::get, "/play/css/", 404, "", ""},  // no listing, no index there
        {verb::get, "/play/missing.js", 404, "", ""},
        {verb::get, "/play/pipe.js", 404, "", ""},  // not a regular file: answered at once
        {verb::get, "http://x/play/../secret.txt", 404, "", ""},
        {verb::get, "/secret.txt", 404, "", ""},
        {verb::post, "/play/", 404, "", ""},  // only GET and HEAD
        {verb::put, "/play/app.js", 404, "", ""},
    };
    HttpClient client(port_);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(boost::beast::http::to_string(c.method)) + " " + c.target);
        const Reply r = client.Send(c.method, c.target);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(std::string(r.headers["Content-Type"]), c.type);
            EXPECT_EQ(r.body, c.body);
            EXPECT_EQ(std::string(r.headers["X-Content-Type-Options"]), "nosniff");
        } else {
            EXPECT_EQ(r.body, "404 page not found");
        }
    }
}

TEST_F(WebFiles, HeadHasTheLengthWithoutTheBodyAndBarePrefixRedirects) {
    HttpClient client(port_);
    const Reply head = client.Send(verb::head, "/play/app.js");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(std::string(head.headers["Content-Length"]), "15");
    EXPECT_EQ(head.body, "");
    // The connection is still in step: the next reply is whole and the right one.
    const Reply get = client.Send(verb::get, "/play/app.js");
    EXPECT_EQ(get.body, "console.log(1);");
    const Reply bare = client.Send(verb::get, "/play");
    EXPECT_EQ(bare.status, 301);
    EXPECT_EQ(std::string(bare.headers["Location"]), "/play/");
    // Game routes answer as before beside the pages.
    EXPECT_EQ(client.Post("/qorm/slot/heart").status, 200);
}

// Resident memory of process `pid`, in bytes.
size_t ResidentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// A file is held once, whatever number of replies carry it, and clients that ask for it again and
// again without reading cost the server no copy each; a file changed on disk is served new.
TEST_F(WebFiles, ClientsThatDoNotReadHoldNoCopyOfAFileEach) {
    const std::string big(4 << 20, 'x');
    Write(web_ / "big.js", big);
    HttpClient client(port_);
    ASSERT_EQ(client.Send(verb::get, "/play/big.js").body.size(), big.size());
    const size_t before = ResidentBytes(process_->Pid());
    constexpr int kClients = 100;
    std::vector<int> sockets;
    std::string requests;
    for (int i = 0; i < 10; ++i) requests += "GET /play/big.js HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int i = 0; i < kClients; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        // A small receive window: the replies back up in the server, not in this socket.
        const int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port_);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(requests.size()));
        sockets.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const size_t during = ResidentBytes(process_->Pid());
    // A copy each would be at least the file per client (400 MB). What a connection costs besides
    // depends on the machine (its page size, and the serving threads that wake: one per core), so
    // the bound is half a copy per client, far above that and far below a copy.
    EXPECT_LT(during, before + kClients * big.size() / 2) << "before " << before << ", during " << during;
    for (int fd : sockets) ::close(fd);

    Write(web_ / "big.js", "changed");
    EXPECT_EQ(client.Send(verb::get, "/play/big.js").body, "changed");
}

TEST(WebFilesAbsent, AFolderThatIsNotThereServesNoPagesAndTheGameStillStarts) {
    ServerTree tree;
    const uint16_t port = FreeLoopbackPort();
    tree.WriteServerYml(ServerYml(port, "info", "qorm-test", "    Web: /nonexistent/qorm-web\n"));
    ServerProcess p(tree);
    ASSERT_TRUE(p.WaitReady(port)) << p.Stdout();
    HttpClient client(port);
    EXPECT_EQ(client.Send(verb::get, "/play/").status, 404);
    EXPECT_TRUE(p.WaitForStdout("no pages served under /play/"));
}

}  // namespace
}  // namespace qorm::testing
