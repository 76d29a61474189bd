#include "http/io_ring.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace qorm::http {
namespace {

using boost::system::error_code;
namespace net = boost::asio;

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
        ring_ = IoRing::Of(context_);
        if (ring_ == nullptr) GTEST_SKIP() << "this kernel gives no io_uring";
    }

    // Runs the context until it runs out of work (or 10 s pass, which fails the test).
    void Run() {
        context_.run_for(std::chrono::seconds(10));
        EXPECT_TRUE(context_.stopped()) << "operations still under way";
        EXPECT_EQ(ring_->Pending(), 0u);
    }

    net::io_context context_;
    IoRing* ring_ = nullptr;
};

// Reads from `fd` until the end or a failure, appending to `got`; the outcome lands in `end`.
void ReadAll(IoRing& ring, int fd, char* buffer, std::size_t size, std::string& got, error_code& end) {
    ring.Receive(fd, net::buffer(buffer, size), got.empty(),
                 [&ring, fd, buffer, size, &got, &end](error_code ec, std::size_t n) {
                     if (ec) {
                         end = ec;
                         return;
                     }
                     got.append(buffer, n);
                     ReadAll(ring, fd, buffer, size, got, end);
                 });
}

TEST_F(IoRingTest, SendsAndReceivesToTheEndOfTheStreamThenLetsTheContextReturn) {
    SocketPair p;
    // Already there when the first read, which waits for readiness first, starts.
    ASSERT_EQ(::write(p.fd[0], "first ", 6), 6);
    const std::string rest = "and the rest";
    ring_->Send(p.fd[0], net::buffer(rest), [&](error_code ec, std::size_t n) {
        EXPECT_FALSE(ec);
        EXPECT_EQ(n, rest.size());
        ::shutdown(p.fd[0], SHUT_WR);
    });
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

TEST_F(IoRingTest, CancelAllEndsAWaitingReadSoTheDescriptorMayClose) {
    SocketPair p;
    char buffer[16];
    error_code got;
    bool called = false;
    ring_->Receive(p.fd[1], net::buffer(buffer), true, [&](error_code ec, std::size_t) {
        called = true;
        got = ec;
    });
    net::post(context_, [&] {
        ring_->CancelAll(p.fd[1]);
        ::close(p.fd[1]);
        p.fd[1] = -1;
    });
    Run();
    EXPECT_TRUE(called);
    EXPECT_EQ(got, net::error::operation_aborted);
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
    SocketPair p;
    char buffer[16];
    bool called = false;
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
    EXPECT_EQ(::read(p.fd[1], &c, 1), 1);
    EXPECT_EQ(c, 'x');
}

}  // namespace
}  // namespace qorm::http
