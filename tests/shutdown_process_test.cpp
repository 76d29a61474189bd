// A clean stop of the real qorm-server: SIGTERM or SIGINT lets the requests in flight finish,
// closes idle connections, flushes the log outputs and ends with exit status 0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "auth2.pb.h"
#include "mock_broker_process.hpp"
#include "support/server_process.hpp"

namespace qorm::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string LoginBody() {
    auth2::AuthReq req;
    req.set_gametype("QORM");
    return req.SerializeAsString();
}

TEST(Shutdown, RequestInFlightCompletesThenTheProcessExits0) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        RunningServer server;
        auto client = server.Client();
        const std::string body = LoginBody();
        // The header first: the interim answer shows that the server is reading this request.
        client.SendRaw("POST /auth/auth HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n");
        auto interim = client.ReadReply();
        ASSERT_TRUE(interim.has_value());
        ASSERT_EQ(interim->status, 100);

        server.Process().Signal(signal);
        ASSERT_TRUE(server.Process().WaitForStdout("stopping on signal"));
        client.SendRaw(body);
        auto reply = client.ReadReply();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, 200);
        auth2::AuthRet ret;
        EXPECT_TRUE(ret.ParseFromString(reply->body));
        EXPECT_FALSE(ret.token().empty());
        EXPECT_TRUE(client.WaitForClose());  // no further request on this connection

        EXPECT_EQ(server.Process().WaitExit(std::chrono::seconds(20)), 0);
        EXPECT_THAT(server.Process().Stdout(), HasSubstr("服务器(qorm-test)停止"));
    }
}

TEST(Shutdown, IdleConnectionsDoNotHoldTheStopBack) {
    RunningServer server;
    auto idle = server.Client();
    EXPECT_EQ(idle.Post("/auth/auth", LoginBody()).status, 200);  // kept alive, then idle
    server.Process().Signal(SIGTERM);
    // Nothing was in flight: the stop does not wait out the 10 s granted to requests in flight.
    EXPECT_EQ(server.Process().WaitExit(std::chrono::seconds(30)), 0);
    EXPECT_TRUE(idle.WaitForClose());
    EXPECT_THAT(server.Process().Stdout(), Not(HasSubstr("requests still in flight")));
}

TEST(Shutdown, KafkaOutputIsFlushed) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "librdkafka cannot run under ThreadSanitizer (thrd_create is not intercepted)";
#endif
    MockBroker broker;
    ServerTree tree;
    const uint16_t port = FreeLoopbackPort();
    tree.WriteServerYml(
        "Logger: {LogKafkaConfig: {Enable: true, Topic: qorm-log, Addrs: '" + broker.Bootstrap() +
        "', Level: info}, Stdout: stdout}\nQORM: {Server: {Listen: '127.0.0.1:" + std::to_string(port) +
        "', Name: k}}\n");
    ServerProcess p(tree);
    ASSERT_TRUE(p.WaitReady(port));
    p.Signal(SIGTERM);
    ASSERT_EQ(p.WaitExit(std::chrono::seconds(20)), 0);
    // Everything logged up to the last line reached the broker.
    const auto values = ConsumeValues(broker.Bootstrap(), "qorm-log", 0, 1000, std::chrono::seconds(5));
    ASSERT_FALSE(values.empty());
    EXPECT_THAT(values.back(), HasSubstr("服务器(k)停止"));
}

}  // namespace
}  // namespace qorm::testing
