// The HTTP front of the real qorm-server: middleware, limits and controllers over loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "auth2.pb.h"
#include "slot.pb.h"
#include "support/server_process.hpp"

namespace qorm::testing {
namespace {

using boost::beast::http::verb;
using http::testing::HeaderList;
using http::testing::HttpClient;
using http::testing::Reply;
using ::testing::HasSubstr;

std::string Encoded(const google::protobuf::Message& msg) { return msg.SerializeAsString(); }

int Count(const std::string& text, std::string_view needle) {
    int n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

// One server for the whole suite: starting it is the expensive part.
class HttpProcessTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = new RunningServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    static HttpClient Client() { return server_->Client(); }
    static std::string Out() { return server_->Process().Stdout(); }
    static std::string Err() { return server_->Process().Stderr(); }

    // Logs a new player in and returns its identity headers.
    static HeaderList Login() {
        auth2::AuthReq req;
        req.set_gametype("QORM");
        const Reply reply = Client().Post("/auth/auth", Encoded(req));
        auth2::AuthRet ret;
        EXPECT_TRUE(ret.ParseFromString(reply.body));
        return {{"uid", ret.user().uid()}, {"gt", "QORM"}, {"token", ret.token()}};
    }

    static RunningServer* server_;
};

RunningServer* HttpProcessTest::server_ = nullptr;

TEST_F(HttpProcessTest, LoginThenInfoAndHeartbeatOnOneConnection) {
    const HeaderList identity = Login();
    HttpClient client = Client();
    const Reply info = client.Post("/qorm/slot/getInfo", "", identity);
    EXPECT_EQ(info.status, 200);
    EXPECT_EQ(info.Header("Content-Type"), "application/x-protobuf");
    slot::GetInfoRet ret;
    ASSERT_TRUE(ret.ParseFromString(info.body));
    EXPECT_EQ(ret.uid(), identity[0].second);
    const Reply heart = client.Post("/qorm/slot/heart", "", identity);
    EXPECT_EQ(heart.status, 200);
    EXPECT_EQ(heart.body, std::string("\x12\x00", 2));
    EXPECT_TRUE(heart.keep_alive);
}

TEST_F(HttpProcessTest, UnmatchedRequestsAre404) {
    struct Case {
        verb method;
        const char* target;
    };
    const Case cases[] = {
        {verb::get, "/qorm/slot/heart"},
        {verb::post, "/qorm/slot/Heart"},
        {verb::post, "/nowhere"},
        {verb::options, "/qorm/slot/heart"},  // no Origin: not a preflight
    };
    HttpClient client = Client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const Reply reply = client.Send(c.method, c.target);
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.Header("Content-Type"), "text/plain");
        EXPECT_EQ(reply.body, "404 page not found");
    }
    // Each one has its request log line, with the client address (the lines are written in
    // batches: wait for the last one).
    ASSERT_TRUE(server_->Process().WaitForStdout("OPTIONS \"/qorm/slot/heart\""));
    EXPECT_TRUE(std::regex_search(
        Out(), std::regex(R"(\| 404 \| +[0-9.]+(ns|µs|ms|s) \| +127\.0\.0\.1 \| GET +"/qorm/slot/heart")")));
}

TEST_F(HttpProcessTest, TrailingSlashRedirects) {
    const Reply reply = Client().Post("/qorm/slot/heart/?a=1", "");
    EXPECT_EQ(reply.status, 307);
    EXPECT_EQ(reply.Header("Location"), "/qorm/slot/heart?a=1");
}

TEST_F(HttpProcessTest, Cors) {
    HttpClient client = Client();
    const Reply preflight =
        client.Send(verb::options, "/qorm/slot/getInfo", "",
                    {{"Origin", "https://game.example"}, {"Access-Control-Request-Method", "POST"}});
    EXPECT_EQ(preflight.status, 204);
    EXPECT_EQ(preflight.Header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(preflight.Header("Access-Control-Allow-Headers"), "*");
    EXPECT_FALSE(preflight.Has("Access-Control-Allow-Methods"));
    EXPECT_EQ(preflight.body, "");

    const Reply foreign = client.Post("/qorm/slot/getInfo", "", {{"Origin", "https://game.example"}});
    EXPECT_EQ(foreign.status, 200);
    EXPECT_EQ(foreign.Header("Access-Control-Allow-Origin"), "*");

    const Reply same = client.Post("/qorm/slot/getInfo", "", {{"Origin", "http://" + client.Authority()}});
    EXPECT_EQ(same.status, 200);
    EXPECT_FALSE(same.Has("Access-Control-Allow-Origin"));

    const Reply none = client.Post("/qorm/slot/getInfo", "");
    EXPECT_FALSE(none.Has("Access-Control-Allow-Origin"));
}

TEST_F(HttpProcessTest, BodyLimit) {
    // A heartbeat body of exactly 64 KiB (one field the schema does not know) is served.
    std::string at_limit = "\x9a\x06";  // field 99, length-delimited
    at_limit += "\xfb\xff\x03";         // 65531
    at_limit += std::string(65531, 'x');
    ASSERT_EQ(at_limit.size(), 65536u);
    EXPECT_EQ(Client().Post("/qorm/slot/heart", at_limit).body, std::string("\x12\x00", 2));

    // One byte more is refused before the body is read, and the connection closes.
    HttpClient client = Client();
    client.SendRaw("POST /qorm/slot/heart HTTP/1.1\r\nHost: x\r\nContent-Length: 65537\r\n\r\n");
    const auto reply = client.ReadReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 413);
    EXPECT_TRUE(client.WaitForClose());

    // A client that sends the oversized body anyway still reads the refusal.
    HttpClient eager = Client();
    const Reply refused = eager.Post("/qorm/slot/heart", std::string(200000, 'y'));
    EXPECT_EQ(refused.status, 413);
}

TEST_F(HttpProcessTest, UndecodableBodies) {
    const std::string bad("\x0a\x09short", 7);
    HttpClient client = Client();

    const Reply heart = client.Post("/qorm/slot/heart", bad);
    EXPECT_EQ(heart.status, 200);
    EXPECT_EQ(heart.Header("Content-Type"), "application/x-protobuf");
    EXPECT_EQ(heart.body, "");  // not the two-byte heartbeat reply

    const Reply info = client.Post("/qorm/slot/getInfo", bad);
    EXPECT_EQ(info.status, 200);
    EXPECT_EQ(info.body, "");
    EXPECT_TRUE(std::regex_search(
        Err(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d unmarshal body error proto: )")));
    EXPECT_THAT(Out(), HasSubstr("\tunmarshal body errorproto: "));
}

TEST_F(HttpProcessTest, UndecodableSpinBodyIsAnsweredInErr) {
    const int before = Count(Out(), "\tunmarshal body error");
    const Reply reply = Client().Post("/qorm/slot/spin", std::string("\x0a\x09short", 7));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("Content-Type"), "application/x-protobuf");
    EXPECT_EQ(reply.body, std::string("\x22\x14", 2) + "unmarshal body error");
    EXPECT_EQ(Count(Out(), "\tunmarshal body error"), before + 1);

    // An empty body is a SpinReq of zeros: the operation itself answers (here: no player).
    const Reply empty = Client().Post("/qorm/slot/spin", "");
    EXPECT_EQ(empty.status, 200);
    slot::SpinRet ret;
    ASSERT_TRUE(ret.ParseFromString(empty.body));
    EXPECT_NE(ret.err(), "unmarshal body error");
}

TEST_F(HttpProcessTest, UnreadableBodyIsAnsweredAndTheConnectionCloses) {
    const int before = Count(Out(), "\tread body error");
    HttpClient client = Client();
    client.SendRaw(
        "POST /qorm/slot/heart HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
        "chunked\r\n\r\n2\r\nab\r\nnot-hex\r\n");
    const auto reply = client.ReadReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "");
    EXPECT_TRUE(client.WaitForClose());
    EXPECT_EQ(Count(Out(), "\tread body error"), before + 1);
}

// A body whose last transfer coding is not chunked cannot be delimited: the request is refused with
// 400 and the connection closed, so the bytes after it are never served as a next request. A
// coding before chunked is one the server cannot decode: 501.
TEST_F(HttpProcessTest, TransferCodingNotEndingInChunkedIsRefused) {
    const std::string smuggled =
        "POST /auth/auth HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\n\x0a\x04QORM";
    for (const char* coding : {"xchunked", "chunked, gzip", "gzip", "identity", "chunked, chunked, gzip"}) {
        SCOPED_TRACE(coding);
        const int logins = Count(Out(), "\"/auth/auth\"");
        HttpClient client = Client();
        client.SendRaw(std::string("POST /qorm/slot/heart HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ") +
                       coding + "\r\n\r\n" + smuggled);
        const auto reply = client.ReadReply();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, 400);
        EXPECT_TRUE(client.WaitForClose());
        EXPECT_EQ(Count(Out(), "\"/auth/auth\""), logins)
            << "the bytes after the refused request were served";
    }
    // Chunked last but another coding before it: framed, but not decodable here. 501, closed; in
    // any letter case, chunked alone frames the body as before.
    struct Case {
        const char* coding;
        unsigned status;
    };
    for (const Case c : {Case{"gzip, Chunked", 501}, Case{"deflate,chunked", 501}, Case{"Chunked", 200},
                         Case{" chunked ", 200}}) {
        SCOPED_TRACE(c.coding);
        HttpClient client = Client();
        client.SendRaw(std::string("POST /qorm/slot/heart HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ") +
                       c.coding + "\r\n\r\n0\r\n\r\n");
        const auto reply = client.ReadReply();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, c.status);
        if (c.status == 501) {
            EXPECT_TRUE(client.WaitForClose());
        }
    }
}

TEST_F(HttpProcessTest, MalformedRequestIsRefused) {
    HttpClient client = Client();
    client.SendRaw("NOT HTTP AT ALL\r\n\r\n");
    const auto reply = client.ReadReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 400);
    // The server goes on serving.
    EXPECT_EQ(Client().Post("/qorm/slot/heart", "").status, 200);
}

}  // namespace
}  // namespace qorm::testing

namespace qorm::testing {
namespace {

// Past QORM.Server.MaxConnections a new connection is closed at once, counted and warned of; the
// connections already open are served, and once one closes a new one is taken again.
TEST(ConnectionCap, ConnectionsPastTheCapAreClosedAtOnce) {
    ServerTree tree;
    const uint16_t port = FreeLoopbackPort();
    std::string yml = ServerYml(port, "info");
    const std::string listen = "    Listen: 127.0.0.1:" + std::to_string(port) + "\n";
    ASSERT_NE(yml.find(listen), std::string::npos) << yml;
    yml.insert(yml.find(listen) + listen.size(), "    MaxConnections: 3\n");
    tree.WriteServerYml(yml);
    ServerProcess process(tree);
    ASSERT_TRUE(process.WaitReady(port)) << process.Stdout();

    std::vector<std::unique_ptr<HttpClient>> open;
    // Until the server has seen the probe of WaitReady go, the first connections may still find it
    // counted.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (open.size() < 3 && std::chrono::steady_clock::now() < bound) {
        auto client = std::make_unique<HttpClient>(port);
        try {
            if (client->Post("/qorm/slot/heart").status == 200) open.push_back(std::move(client));
        } catch (const std::system_error&) {
            // closed on arrival
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ASSERT_EQ(open.size(), 3u);
    HttpClient past(port);
    EXPECT_TRUE(past.WaitForClose());
    for (auto& client : open) EXPECT_EQ(client->Post("/qorm/slot/heart").status, 200);
    EXPECT_TRUE(process.WaitForStdout("connection refused: 3 connections are open"));

    open.front()->ShutdownSend();
    EXPECT_TRUE(open.front()->WaitForClose());
    open.erase(open.begin());
    // The server sees the close in its own time: a new connection is served once it has.
    bool served = false;
    const auto again = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!served && std::chrono::steady_clock::now() < again) {
        HttpClient next(port);
        try {
            served = next.Post("/qorm/slot/heart").status == 200;
        } catch (const std::system_error&) {
            // closed on arrival: the old one still counted
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_TRUE(served);
}

}  // namespace
}  // namespace qorm::testing
