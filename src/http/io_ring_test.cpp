/*
 * Drives the ring with real sockets inside one process and checks what its handlers report. A test
 * starts its reads and writes first, and nothing completes until the context is run on the same
 * thread, so results are checked after that. Handlers write into locals of the test, which
 * therefore have to outlive the run. The last test builds a context of its own, because it needs
 * to destroy it with a read under way.
 */
#include "http/io_ring.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace qorm::http {
namespace {

using boost::system::error_code;
namespace net = boost::asio;

// Two connected stream sockets, closed at the end of the test. An entry of -1 is passed over, so a
// test that closes an end itself sets it to -1.
struct SocketPair {
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~SocketPair() {
        for (int f : fd) {
            if (f >= 0) ::close(f);
        }
    }
    int fd[2] = {-1, -1};
};

class IoRingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The ring is a service of context_, which owns it. Skipping here also skips the test
        // body, so the tests use ring_ without a null check.
        ring_ = IoRing::Of(context_);
        if (ring_ == nullptr) GTEST_SKIP() << "this kernel gives no io_uring";
    }

    // Runs the context until it runs out of work (or 10 s pass, which fails the test).
    void Run() {
        context_.run_for(std::chrono::seconds(10));
        // run_for also returns when its time is up, but the context counts as stopped only if it
        // ran out of work.
        EXPECT_TRUE(context_.stopped()) << "operations still under way";
        EXPECT_EQ(ring_->Pending(), 0u);
    }

    net::io_context context_;
    IoRing* ring_ = nullptr;
};

// Reads from `fd` until the end or a failure, appending to `got`; the outcome lands in `end`.
void ReadAll(IoRing& ring, int fd, char* buffer, std::size_t size, std::string& got, error_code& end) {
    // got is empty until the first bytes arrive, so the first read waits for readiness and later
    // ones try at once.
    ring.Receive(fd, net::buffer(buffer, size), got.empty(),
                 [&ring, fd, buffer, size, &got, &end](error_code ec, std::size_t n) {
                     if (ec) {
                         end = ec;
                         return;
                     }
                     // The bytes are copied out before the next read reuses the same buffer.
                     got.append(buffer, n);
                     ReadAll(ring, fd, buffer, size, got, end);
                 });
}

TEST_F(IoRingTest, SendsAndReceivesToTheEndOfTheStreamThenLetsTheContextReturn) {
    SocketPair p;
    // Already there when the first read, which waits for readiness first, starts.
    ASSERT_EQ(::write(p.fd[0], "first ", 6), 6);
    const std::string rest = "and the rest";
    // The handler shuts down the sending side once everything is written. Without that the last
    // read would never see the end, and Run would time out.
    ring_->Send(p.fd[0], net::buffer(rest), [&](error_code ec, std::size_t n) {
        EXPECT_FALSE(ec);
        EXPECT_EQ(n, rest.size());
        ::shutdown(p.fd[0], SHUT_WR);
    });
    // Smaller than the text on purpose: 18 bytes through 4 take at least five reads.
    char buffer[4];
    std::string got;
    error_code end;
    ReadAll(*ring_, p.fd[1], buffer, sizeof buffer, got, end);
    Run();
    EXPECT_EQ(got, "first and the rest");
    EXPECT_EQ(end, net::error::eof);
}

TEST_F(IoRingTest, AWriteLargerThanTheSocketBufferGoesOnUntilWhole) {
    SocketPair p;
    const int small = 4096;
    ASSERT_EQ(::setsockopt(p.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    std::string big(1 << 20, '\0');
    // The pattern repeats every 23 bytes, which divides neither 4096 nor 1000, so a block repeated
    // or out of place shows up in the comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
    std::size_t sent = 0;
    ring_->Send(p.fd[0], net::buffer(big), [&](error_code ec, std::size_t n) {
        EXPECT_FALSE(ec);
        sent = n;
        ::shutdown(p.fd[0], SHUT_WR);
    });
    char buffer[1000];
    std::string got;
    error_code end;
    ReadAll(*ring_, p.fd[1], buffer, sizeof buffer, got, end);
    Run();
    EXPECT_EQ(sent, big.size());
    EXPECT_EQ(got, big);
    EXPECT_EQ(end, net::error::eof);
}

// A TCP connection over loopback: fd[0] the connecting end, fd[1] the accepted one.
struct TcpPair {
    TcpPair() {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // The port stays zero, so bind picks a free one and getsockname reads it back for connect.
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener, 1), 0);
        EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        fd[0] = ::socket(AF_INET, SOCK_STREAM, 0);
        // The listen backlog completes the connection before accept is called, so one thread can
        // play both ends.
        EXPECT_EQ(::connect(fd[0], reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        fd[1] = ::accept(listener, nullptr, nullptr);
        ::close(listener);
    }
    ~TcpPair() {
        for (int f : fd) {
            if (f >= 0) ::close(f);
        }
    }
    int fd[2] = {-1, -1};
};

// What a server's Close relies on: shutting a socket down ends its read and its write under way,
// so that the descriptor can then be closed.
TEST_F(IoRingTest, ShutdownEndsTheReadAndTheWriteUnderWay) {
    TcpPair p;  // the peer, fd[1], never reads
    const int small = 4096;
    ASSERT_EQ(::setsockopt(p.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    const std::string big(8 << 20, 'x');
    error_code sent_ec;
    std::size_t sent = 0;
    ring_->Send(p.fd[0], net::buffer(big), [&](error_code ec, std::size_t n) {
        sent_ec = ec;
        sent = n;
    });
    char buffer[16];
    error_code read_ec;
    ring_->Receive(p.fd[0], net::buffer(buffer), true, [&](error_code ec, std::size_t) { read_ec = ec; });
    // The delay lets both operations get under way first; the shutdown then runs inside Run, on
    // the context's thread.
    net::steady_timer later(context_, std::chrono::milliseconds(50));
    later.async_wait([&](error_code) { ::shutdown(p.fd[0], SHUT_RDWR); });
    Run();
    EXPECT_EQ(sent_ec, net::error::broken_pipe);
    // The count covers the part written before the shutdown.
    EXPECT_LT(sent, big.size());
    EXPECT_EQ(read_ec, net::error::eof);
}

TEST_F(IoRingTest, AFailedWriteReportsTheKernelsError) {
    SocketPair p;
    ::close(p.fd[1]);
    p.fd[1] = -1;
    error_code got;
    ring_->Send(p.fd[0], net::buffer("x", 1), [&](error_code ec, std::size_t) { got = ec; });
    Run();
    EXPECT_EQ(got, net::error::broken_pipe);  // and no SIGPIPE
}

TEST(IoRing, ContextGoingAwayDropsTheHandlersOfOperationsUnderWay) {
    // The socket and buffer are declared outside the context's scope, so they outlive the read
    // that uses them.
    SocketPair p;
    char buffer[16];
    bool called = false;
    // Once moved into the handler, this is the sole strong reference, so watch expires exactly
    // when the handler is destroyed.
    auto sentinel = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = sentinel;
    {
        net::io_context context;
        IoRing* ring = IoRing::Of(context);
        if (ring == nullptr) GTEST_SKIP() << "this kernel gives no io_uring";
        ring->Receive(p.fd[1], net::buffer(buffer), false,
                      [&called, s = std::move(sentinel)](error_code, std::size_t) { called = true; });
        context.run_for(std::chrono::milliseconds(50));
        EXPECT_EQ(ring->Pending(), 1u);
    }
    EXPECT_FALSE(called);
    EXPECT_TRUE(watch.expired());
    // The socket is still usable: the kernel let go of the read.
    ASSERT_EQ(::write(p.fd[0], "x", 1), 1);
    char c = 0;
    // A read still held by the kernel could take this byte, and this blocking call would then
    // hang.
    EXPECT_EQ(::read(p.fd[1], &c, 1), 1);
    EXPECT_EQ(c, 'x');
}

}  // namespace
}  // namespace qorm::http
