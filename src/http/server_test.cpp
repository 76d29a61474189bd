/*
 * Exercises a running server over loopback TCP with a raw client, then checks response
 * serialisation and address parsing directly. A parameterised test registers any extra route
 * first, then calls `StartServer`, which adds `/echo`, opens the port and runs the server on a
 * background thread. From then on the test thread only talks through sockets and looks at what the
 * server threads leave behind: the call counter and the recorded request log. `TearDown` stops the
 * server and joins that thread before the fixture's members go away. Time-out tests shorten one
 * limit and sleep well past it.
 */
#include "http/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "http/io_ring.hpp"
#include "http/testing/chain_fixture.hpp"
#include "http/testing/http_client.hpp"

namespace qorm::http {
namespace {

using boost::beast::http::verb;
using ::testing::HasSubstr;
using testing::HttpClient;
using testing::Recorder;
using testing::Reply;

// A server on an ephemeral loopback port, serving on two threads for the test's life; its
// connections read and write through io_uring ("Ring") or the reactor ("Reactor").
class ServerTest : public ::testing::TestWithParam<bool> {
  protected:
    // Without the skip, the "Ring" run would fall back to the reactor and pass without testing
    // io_uring. After a skip GoogleTest omits the test body but still calls `TearDown`, which
    // therefore has to cope with a server that was never made.
    void SetUp() override {
        if (GetParam() && !RingAvailable()) GTEST_SKIP() << "this kernel gives no io_uring";
    }

    // Asks on a throwaway context, before any server exists; a null ring counts as "not offered".
    static bool RingAvailable() {
        boost::asio::io_context probe;
        return IoRing::Of(probe) != nullptr;
    }

    // `io_ring` is overwritten by the test parameter, so a test sets the other options only.
    void StartServer(ServerOptions options = {}) {
        options.io_ring = GetParam();
        // The handler runs on the server's threads and uses the fixture through `this`, which
        // holds because `TearDown` joins those threads before the fixture is destroyed. A body
        // error is answered as an ordinary 200 with a text prefix, so a test can tell that the
        // route was reached.
        router_.Post("/echo", [this](Context& ctx) -> boost::asio::awaitable<void> {
            ++calls_;
            if (ctx.request.body_error) {
                ctx.response.body() = "body error: " + *ctx.request.body_error;
                co_return;
            }
            ctx.response.body() = ctx.request.message.body();
            // Echoing the tag shows the client which header fields the route saw for this very
            // request.
            if (const auto tag = ctx.request.message.find("x-tag"); tag != ctx.request.message.end()) {
                ctx.response.set("x-tag", tag->value());
            }
        });
        server_ = std::make_unique<Server>(router_, 2, options);
        // Port 0 lets the kernel choose a free port, so tests can run side by side. The returned
        // error code converts to false on success.
        ASSERT_FALSE(server_->Listen("127.0.0.1:0"));
        ASSERT_NE(server_->Port(), 0);
        // `Run` blocks until the server stops, hence the thread. The listener is already open, so
        // a client may connect before `Run` gets going; its connection waits in the backlog.
        thread_ = std::thread([this] { server_->Run(); });
    }

    // GET /big answers 8 MiB, more than a socket's send buffer holds; returns the body.
    std::string RouteBig() {
        // 8 << 20 is 8,388,608 bytes. The tests call this before `StartServer`, so the route is in
        // place when serving begins.
        std::string big(8 << 20, 'b');
        // The route keeps its own copy: the test's may go before the server's threads have stopped.
        router_.Get("/big", [big](Context& ctx) -> boost::asio::awaitable<void> {
            ctx.response.body() = big;
            co_return;
        });
        return big;
    }

    // `Stop` has to come first: it makes `Run` return, and joining before it would wait for ever.
    // The server object is destroyed only after the join, as `Server` requires.
    void TearDown() override {
        if (server_) server_->Stop();
        if (thread_.joinable()) thread_.join();
    }

    uint16_t Port() const { return server_->Port(); }

    // The order of these members matters. `router_` is built from `recorder_`, and destruction
    // runs in reverse, so the server goes before the router it refers to, and the router before
    // the recorder.
    Recorder recorder_;
    Router router_{recorder_.MakeEnv()};
    // Atomic because two serving threads may increment it while the test thread reads it.
    std::atomic<int> calls_{0};
    std::unique_ptr<Server> server_;
    std::thread thread_;
};

TEST_P(ServerTest, KeepAliveServesManyRequestsOnOneConnection) {
    StartServer();
    HttpClient client(Port());
    for (int i = 0; i < 3; ++i) {
        const Reply reply = client.Post("/echo", "ping " + std::to_string(i));
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "ping " + std::to_string(i));
        EXPECT_TRUE(reply.keep_alive);
        EXPECT_TRUE(reply.Has("Date"));
    }
    EXPECT_EQ(calls_, 3);
    const auto out = recorder_.Out();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_THAT(out[0], HasSubstr("| 200 |"));
    // The padding is part of the match: the address is filled on the left and the method on the
    // right, so a change of the log's column widths breaks this line.
    EXPECT_THAT(out[0], HasSubstr("|       127.0.0.1 | POST    \"/echo\""));
}

// A connection reads each request's header into memory it reuses for the next one: every
// request, large header or small, sees its own fields and target, never a previous request's.
TEST_P(ServerTest, EachRequestOnAConnectionSeesItsOwnHeader) {
    StartServer();
    HttpClient client(Port());
    // Sizes alternate between short and long, so that a short header follows a long one and any
    // leftover of the long one would show. The largest, 6000 bytes with a 2000-byte query, stays
    // below the default header limit of 16 KiB.
    const std::vector<std::string> tags = {"small", std::string(3000, 'L'), "s2", std::string(6000, 'M'),
                                           "s3"};
    for (std::size_t i = 0; i < tags.size(); ++i) {
        // Odd rounds get a query of 2000 characters, even rounds a single one: round 1 is long,
        // round 2 is "/echo?q".
        const std::string target = "/echo?" + std::string(i % 2 == 1 ? 2000 : 1, 'q');
        const Reply reply = client.Post(target, "body " + std::to_string(i), {{"X-Tag", tags[i]}});
        EXPECT_EQ(reply.status, 200) << i;
        EXPECT_EQ(reply.body, "body " + std::to_string(i));
        EXPECT_EQ(reply.Header("X-Tag"), tags[i]) << i;
    }
    const auto out = recorder_.Out();
    ASSERT_EQ(out.size(), tags.size());
    EXPECT_THAT(out[1], HasSubstr("POST    \"/echo?" + std::string(2000, 'q') + "\""));
    // The closing quote makes this exact: characters left over from the 2000-character target
    // before it would fail the match.
    EXPECT_THAT(out[2], HasSubstr("POST    \"/echo?q\""));
}

TEST_P(ServerTest, ManyClientsAtOnce) {
    StartServer();
    constexpr int kClients = 8;
    constexpr int kRequests = 50;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            HttpClient client(Port());
            for (int i = 0; i < kRequests; ++i) {
                // Client and round number make each body unique ("3/17"), so an answer sent to the
                // wrong connection or out of order is not counted.
                const std::string body = std::to_string(c) + "/" + std::to_string(i);
                if (client.Post("/echo", body).body == body) ++answered;
            }
        });
    }
    // The threads use locals by reference, and the count is final only once they have all ended: 8
    // clients with 50 requests make 400.
    for (auto& t : clients) t.join();
    EXPECT_EQ(answered, kClients * kRequests);
    EXPECT_EQ(recorder_.Out().size(), static_cast<std::size_t>(kClients * kRequests));
}

TEST_P(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
    StartServer();
    HttpClient client(Port());
    // Both requests go out in one write, with nothing between "one" and the next "POST" but the
    // Content-Length of 3. Bytes read beyond the first body must be kept for the second request.
    client.SendRaw(
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\none"
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\ntwo");
    EXPECT_EQ(client.ReadReply()->body, "one");
    EXPECT_EQ(client.ReadReply()->body, "two");
}

// After a read that empties the socket the server waits for the kernel's next readiness signal
// instead of reading at once: bytes that trickle in, a request larger than one read, or a request
// sent while the server is still busy must each still be read (a missed signal hangs the client
// until its time-out).
TEST_P(ServerTest, RequestsArrivingInPiecesOrLargerThanOneReadAreRead) {
    StartServer();
    // The five-second limit turns a missed readiness signal into a failure of this test instead of
    // a long hang.
    HttpClient client(Port(), "127.0.0.1", std::chrono::seconds(5));
    for (int round = 0; round < 3; ++round) {
        const std::string request = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\npiece";
        // The request is 56 bytes long, so it goes out as 8 pieces of 7, cut inside the request
        // line and field names; the last piece is the blank line plus "piece". The pause keeps the
        // pieces from being merged into one read.
        for (std::size_t at = 0; at < request.size(); at += 7) {
            client.SendRaw(request.substr(at, 7));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const auto reply = client.ReadReply();
        ASSERT_TRUE(reply) << round;
        EXPECT_EQ(reply->body, "piece") << round;
    }
    // 20 KB in one write: several full reads, then the rest.
    const std::string large(20000, 'z');
    EXPECT_EQ(client.Post("/echo", large).body, large);
    // The next request written before the reply to this one is read: it lands while the server
    // is answering, so only the readiness signal that came meanwhile tells of it.
    client.SendRaw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\na");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    client.SendRaw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nb");
    EXPECT_EQ(client.ReadReply()->body, "a");
    EXPECT_EQ(client.ReadReply()->body, "b");
    // Three rounds in pieces, the large body, then "a" and "b".
    EXPECT_EQ(calls_, 6);
}

TEST_P(ServerTest, NoContentAnswerHasNoLength) {
    StartServer();
    HttpClient client(Port());
    // Only POST is registered for this path, so the router itself answers this cross-origin
    // OPTIONS request, with a 204.
    const Reply reply = client.Send(verb::options, "/echo", "", {{"Origin", "https://game.example"}});
    EXPECT_EQ(reply.status, 204);
    EXPECT_FALSE(reply.Has("Content-Length"));
    EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), "*");
    // The connection is still usable.
    EXPECT_EQ(client.Post("/echo", "after").body, "after");
}

TEST_P(ServerTest, OversizedBodyIsRefusedWithoutBeingRead) {
    ServerOptions options;
    options.body_limit = 1024;
    StartServer(options);
    struct Case {
        const char* name;
        std::string request;
    };
    const std::string big(4096, 'x');
    // The first case sends no body at all, so its refusal can only come from the declared length,
    // one byte over the limit. In the chunked case, hex 400 is 1024 bytes, exactly the limit, and
    // the next one-byte chunk crosses it. In the last, an interim 100 sent before the refusal
    // would be read as the first reply and fail the status check.
    const Case cases[] = {
        {"declared length, body not sent", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n"},
        {"declared length, body sent",
         "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n\r\n" + big},
        {"chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" +
                        std::string(1024, 'y') + "\r\n1\r\nz\r\n0\r\n\r\n"},
        {"expecting continue",
         "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2000\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new connection, since a refusal closes the one it came on.
        HttpClient client(Port());
        client.SendRaw(c.request);
        const auto reply = client.ReadReply();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, 413);
        EXPECT_FALSE(reply->keep_alive);
        EXPECT_TRUE(client.WaitForClose());
    }
    EXPECT_EQ(calls_, 0);
    // The refusals are in the request log.
    const auto out = recorder_.Out();
    // One log line for each of the four cases, although the route never ran.
    ASSERT_EQ(out.size(), 4u);
    EXPECT_THAT(out[0], HasSubstr("| 413 |"));
}

TEST_P(ServerTest, BodyAtTheLimitIsServed) {
    ServerOptions options;
    options.body_limit = 1024;
    StartServer(options);
    HttpClient client(Port());
    // Exactly 1024 bytes passes, while the test above has 1025 refused: the limit is inclusive.
    const std::string body(1024, 'b');
    EXPECT_EQ(client.Post("/echo", body).body, body);
}

TEST_P(ServerTest, ExpectContinueGetsAnInterimAnswer) {
    StartServer();
    HttpClient client(Port());
    client.SendRaw("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    // The body is held back until the interim answer is here. A server that waited for the body
    // first would leave both sides waiting.
    const auto interim = client.ReadReply();
    ASSERT_TRUE(interim.has_value());
    EXPECT_EQ(interim->status, 100);
    client.SendRaw("hello");
    const auto reply = client.ReadReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "hello");
}

TEST_P(ServerTest, MalformedChunkReachesTheRouteAsABodyError) {
    StartServer();
    HttpClient client(Port());
    // The first chunk is sound ("3", "abc"); "zz" is not a hexadecimal size. The 200 comes from
    // the echo route reporting the error. The connection cannot be kept, because where the next
    // request would start is no longer known.
    client.SendRaw("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n");
    const auto reply = client.ReadReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_THAT(reply->body, HasSubstr("body error: "));
    EXPECT_FALSE(reply->keep_alive);
    EXPECT_TRUE(client.WaitForClose());
}

TEST_P(ServerTest, MalformedRequestsAreRefusedAndClosed) {
    StartServer();
    struct Case {
        const char* name;
        std::string request;
        unsigned status;
    };
    // The bad header lacks its colon. The 20,000-byte field exceeds the default header limit of
    // 16,384 bytes, which has its own status, 431.
    const Case cases[] = {
        {"garbage request line", "HELLO\r\n\r\n", 400},
        {"bad header", "POST /echo HTTP/1.1\r\nHost x\r\n\r\n", 400},
        {"bad content length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400},
        {"huge header", "POST /echo HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
         431},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpClient client(Port());
        client.SendRaw(c.request);
        const auto reply = client.ReadReply();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, c.status);
        EXPECT_TRUE(client.WaitForClose());
    }
    // These requests are turned down before routing, so the handler must not have run.
    EXPECT_EQ(calls_, 0);
}

TEST_P(ServerTest, Http10ClosesUnlessKeepAliveIsAsked) {
    StartServer();
    {
        HttpClient client(Port());
        // HTTP/1.0 closes by default, so no Connection field is needed to end this one.
        client.SendRaw("POST /echo HTTP/1.0\r\nContent-Length: 2\r\n\r\nhi");
        const auto reply = client.ReadReply();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->body, "hi");
        EXPECT_TRUE(client.WaitForClose());
    }
    {
        HttpClient client(Port());
        client.SendRaw("POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nhi");
        EXPECT_EQ(client.ReadReply()->body, "hi");
        // The same connection, now without the keep-alive field: the choice is made anew for each
        // request, so this answer is the last.
        client.SendRaw("POST /echo HTTP/1.0\r\nContent-Length: 3\r\n\r\nbye");
        EXPECT_EQ(client.ReadReply()->body, "bye");
        EXPECT_TRUE(client.WaitForClose());
    }
}

// Two requests at once; the first answer cannot go out in one send, so the rest of it waits for
// room while the client is not reading. Whatever the second request gets (its answer, or first an
// interim "100 Continue") follows the first answer whole.
TEST_P(ServerTest, AnswerLargerThanTheSendBufferArrivesWholeToASlowReader) {
    const std::string big = RouteBig();
    StartServer();
    for (const bool interim : {false, true}) {
        SCOPED_TRACE(interim ? "with 100-continue" : "plain");
        HttpClient client(Port());
        // Both variants send the second request's header at once, but the one with Expect leaves
        // out the body until the 100 has arrived.
        client.SendRaw(std::string("GET /big HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo HTTP/1.1\r\nHost: x\r\n") +
                       (interim ? "Expect: 100-continue\r\nContent-Length: 4\r\n\r\n"
                                : "Content-Length: 4\r\n\r\nnext"));
        // Not reading for a while lets the socket buffers fill, so the server has to park the rest
        // of the answer.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto first = client.ReadReply();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->status, 200);
        // Compared inside EXPECT_TRUE so that a failure prints the size, not 8 MiB of text.
        EXPECT_TRUE(first->body == big) << "body of " << first->body.size() << " bytes";
        if (interim) {
            const auto go_on = client.ReadReply();
            ASSERT_TRUE(go_on);
            EXPECT_EQ(go_on->status, 100);
            client.SendRaw("next");
        }
        const auto second = client.ReadReply();
        ASSERT_TRUE(second);
        EXPECT_EQ(second->body, "next");
    }
}

// A reply still going out is finished whole: neither the client's half-close nor the read time-out
// of the request after it cuts it short.
TEST_P(ServerTest, AReplyGoingOutOutlivesAHalfCloseAndTheNextRequestsReadTimeOut) {
    const std::string big = RouteBig();
    ServerOptions options;
    options.read_timeout = std::chrono::milliseconds(100);
    StartServer(options);
    {
        HttpClient client(Port());
        client.SendRaw("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
        // The server sees the end of the client's stream while most of the answer is still unsent.
        // It must finish the answer before it closes.
        client.ShutdownSend();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto reply = client.ReadReply();
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->body == big) << "body of " << reply->body.size() << " bytes";
        EXPECT_TRUE(client.WaitForClose());
    }
    {
        HttpClient client(Port());
        client.SendRaw(
            "GET /big HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo HTTP/1.1\r\nHost: x\r\n"
            "Content-Length: 4\r\n\r\nnext");
        // With a read time-out of 100 ms the deadlines are checked about every 25 ms, so 500 ms is
        // far beyond it. The second request was sent whole at the start and must still be
        // answered.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto first = client.ReadReply();
        ASSERT_TRUE(first);
        EXPECT_TRUE(first->body == big) << "body of " << first->body.size() << " bytes";
        const auto second = client.ReadReply();
        ASSERT_TRUE(second);
        EXPECT_EQ(second->body, "next");
    }
}

// A client that stops reading is dropped once the reply's write time-out has passed.
TEST_P(ServerTest, AReplyThatCannotGoOutIsGivenUpAfterTheWriteTimeOut) {
    const std::string big = RouteBig();
    ServerOptions options;
    options.write_timeout = std::chrono::milliseconds(100);
    StartServer(options);
    HttpClient client(Port());
    client.SendRaw("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    // The reply is given up at about 125 ms at the latest (100 ms plus a quarter of it), and the
    // rest of the wait is margin. Reading earlier would make room in the buffers and let the reply
    // go on.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    std::optional<Reply> reply;
    try {
        reply = client.ReadReply();
    } catch (const std::system_error&) {
        // cut short: the stream ends or resets inside the body
    }
    // Bytes already in the kernel's buffers can still arrive, so an exception, no reply or a
    // shortened one all pass; only the complete body fails.
    EXPECT_FALSE(reply && reply->body == big);
}

TEST_P(ServerTest, ConnectionCloseIsHonoured) {
    StartServer();
    HttpClient client(Port());
    // HTTP/1.1 keeps connections by default, so it is this request field that ends the connection.
    const Reply reply = client.Post("/echo", "x", {{"Connection", "close"}});
    EXPECT_FALSE(reply.keep_alive);
    EXPECT_TRUE(client.WaitForClose());
}

TEST_P(ServerTest, IdleConnectionIsClosed) {
    ServerOptions options;
    options.idle_timeout = std::chrono::milliseconds(100);
    StartServer(options);
    HttpClient client(Port());
    EXPECT_EQ(client.Post("/echo", "a").body, "a");
    EXPECT_TRUE(client.WaitForClose());  // nothing more sent: the idle time-out ends it
}

TEST_P(ServerTest, SlowRequestIsClosed) {
    ServerOptions options;
    options.read_timeout = std::chrono::milliseconds(100);
    StartServer(options);
    HttpClient client(Port());
    // Ten bytes are announced and three sent. Unlike a malformed chunk, a body that runs out of
    // time does not reach the route: the connection just closes.
    client.SendRaw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
    EXPECT_TRUE(client.WaitForClose());
    EXPECT_EQ(calls_, 0);
}

// Bool() yields false and true, so each test above runs twice, with the suffix "Reactor" or
// "Ring".
INSTANTIATE_TEST_SUITE_P(Io, ServerTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "Ring" : "Reactor";
});

TEST(SerializeResponse, Layout) {
    struct Case {
        const char* name;
        unsigned status;
        unsigned version;
        bool keep_alive;
        std::string body;
        std::string expected;  // with the Date line left out
    };
    // The Connection field appears only where the choice differs from the version's default:
    // "close" for a closing 1.1 answer, "keep-alive" for a kept 1.0 one, and none in the other two
    // combinations. The 204 case sets a body to show that it is dropped along with the length.
    const Case cases[] = {
        {"ok, kept alive", 200, 11, true, "ab",
         "HTTP/1.1 200 OK\r\nContent-Type: application/x-protobuf\r\nContent-Length: 2\r\n\r\nab"},
        {"ok, closing", 200, 11, false, "",
         "HTTP/1.1 200 OK\r\nContent-Type: application/x-protobuf\r\nContent-Length: 0\r\nConnection: "
         "close\r\n\r\n"},
        {"1.0 kept alive", 404, 10, true, "x",
         "HTTP/1.0 404 Not Found\r\nContent-Type: application/x-protobuf\r\nContent-Length: 1\r\n"
         "Connection: keep-alive\r\n\r\nx"},
        {"1.0 closing", 200, 10, false, "",
         "HTTP/1.0 200 OK\r\nContent-Type: application/x-protobuf\r\nContent-Length: 0\r\n\r\n"},
        {"no content", 204, 11, true, "ignored",
         "HTTP/1.1 204 No Content\r\nContent-Type: application/x-protobuf\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The response is always built as version 11, so the "HTTP/1.0" in the expected lines has
        // to come from the `version` argument.
        Response res{static_cast<boost::beast::http::status>(c.status), 11};
        res.set(boost::beast::http::field::content_type, "application/x-protobuf");
        res.set(boost::beast::http::field::content_length, "999");  // ours to write
        res.set(boost::beast::http::field::connection, "upgrade");  // ours to write
        res.body() = c.body;
        std::string out;
        // A fixed clock makes the Date predictable: 1709647629 seconds after the epoch is 14:07:09
        // GMT on 5 March 2024.
        const ManualClock clock(ManualClock::WallTime(std::chrono::seconds(1709647629)));
        SerializeResponse(res, c.version, c.keep_alive, clock, out);
        const std::string date = "Date: Tue, 05 Mar 2024 14:07:09 GMT\r\n";
        const size_t at = out.find(date);
        ASSERT_NE(at, std::string::npos) << out;
        // The Date line is cut out wherever it stands, so this test checks its text but not its
        // place among the fields.
        EXPECT_EQ(out.substr(0, at) + out.substr(at + date.size()), c.expected);
    }
}

TEST(ServerListen, Addresses) {
    Recorder recorder;
    Router router(recorder.MakeEnv());
    struct Case {
        const char* address;
        bool ok;
    };
    const Case cases[] = {
        {"127.0.0.1:0", true},
        {":0", true},
        {"localhost:0", true},
        {"127.0.0.1:", true},
        {"8080", false},
        {"127.0.0.1:99999", false},
        {"1.2.3:4:5", false},
        {"[127.0.0.1:0", false},
        {"no-such-host.invalid:0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        Server server(router, 1);
        // `Listen` alone binds the port, so no server here needs to run. The error code is false
        // on success, hence the negation.
        EXPECT_EQ(!server.Listen(c.address), c.ok);
        if (c.ok) {
            EXPECT_NE(server.Port(), 0);
        }
    }
}

TEST(ServerListen, PortInUseFails) {
    Recorder recorder;
    Router router(recorder.MakeEnv());
    Server first(router, 1);
    ASSERT_FALSE(first.Listen("127.0.0.1:0"));
    Server second(router, 1);
    // `first` is still alive and holds the port, so the second bind must give an error code that
    // converts to true.
    EXPECT_TRUE(second.Listen("127.0.0.1:" + std::to_string(first.Port())));
}

}  // namespace
}  // namespace qorm::http
