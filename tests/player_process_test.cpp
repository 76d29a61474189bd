// Login, game info and heartbeat through the real qorm-server, with the identity checks and
// slot expiry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "auth2.pb.h"
#include "slot.pb.h"
#include "support/server_process.hpp"

namespace qorm::testing {
namespace {

using http::testing::HeaderList;
using http::testing::HttpClient;
using ::testing::HasSubstr;

struct Identity {
    std::string uid, gt, token;
    HeaderList Headers() const { return {{"uid", uid}, {"gt", gt}, {"token", token}}; }
};

Identity Login(HttpClient& client, const std::string& gametype = "QORM") {
    auth2::AuthReq req;
    req.set_gametype(gametype);
    auto reply = client.Post("/auth/auth", req.SerializeAsString());
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers[boost::beast::http::field::content_type], "application/x-protobuf");
    auth2::AuthRet ret;
    EXPECT_TRUE(ret.ParseFromString(reply.body));
    return {ret.user().uid(), ret.user().gametype(), ret.token()};
}

slot::GetInfoRet Info(HttpClient& client, const HeaderList& h) {
    slot::GetInfoRet ret;
    EXPECT_TRUE(ret.ParseFromString(client.Post("/qorm/slot/getInfo", "", h).body));
    return ret;
}

slot::HeartRet Heart(HttpClient& client, const HeaderList& h) {
    slot::HeartRet ret;
    EXPECT_TRUE(ret.ParseFromString(client.Post("/qorm/slot/heart", "", h).body));
    return ret;
}

TEST(PlayerProcess, LoginInfoAndHeartbeat) {
    RunningServer server;
    HttpClient client = server.Client();
    Identity a = Login(client);
    Identity b = Login(client);
    EXPECT_EQ(a.uid, "100001");  // the first login of a process
    EXPECT_EQ(b.uid, "100002");
    EXPECT_EQ(a.token.size(), 26u);
    EXPECT_NE(a.token, b.token);

    slot::GetInfoRet info = Info(client, a.Headers());
    EXPECT_EQ(info.uid(), a.uid);
    EXPECT_EQ(info.balance(), 100000);
    EXPECT_EQ(info.bet(), 2);
    EXPECT_EQ(info.buybonus(), 100);
    EXPECT_EQ(info.rate(), 10);
    EXPECT_EQ(info.currency(), "USD");
    EXPECT_THAT(info.betinfo(), HasSubstr("\"Betdx\""));

    auto heart = client.Post("/qorm/slot/heart", "", a.Headers());
    EXPECT_EQ(heart.body, std::string("\x12\x00", 2));

    // A game type of 65000 bytes: an empty reply; no player was made (the next uid follows b's).
    auth2::AuthReq overlong;
    overlong.set_gametype(std::string(65000, 'g'));
    const auto refused = client.Post("/auth/auth", overlong.SerializeAsString());
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(refused.body, "");
    EXPECT_EQ(Login(client).uid, "100003");
}

TEST(PlayerProcess, IdentityRefusals) {
    RunningServer server;
    HttpClient client = server.Client();
    Identity a = Login(client);
    struct Case {
        const char* name;
        HeaderList headers;
        const char* log;
    };
    const Case cases[] = {
        {"wrong token", {{"uid", a.uid}, {"gt", "QORM"}, {"token", "x" + a.token}}, "token error"},
        {"empty token", {{"uid", a.uid}, {"gt", "QORM"}}, "token error"},
        {"unknown uid", {{"uid", "424242"}, {"gt", "QORM"}}, "token error424242QORM"},
        {"gt in lower case",
         {{"uid", a.uid}, {"gt", "qorm"}, {"token", a.token}},
         "gameType error \n qorm QORM"},
        {"no uid", {{"gt", "QORM"}, {"token", a.token}}, "GetInfo uid error \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = client.Post("/qorm/slot/getInfo", "", c.headers);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "");
        EXPECT_TRUE(server.Process().WaitForStdout(c.log));
    }
    // Refused requests made no slot: a heartbeat for the unknown uid with an empty token is
    // still refused (a made-up slot would have an empty token and let it through).
    Heart(client, {{"uid", "424242"}, {"gt", "QORM"}});
    EXPECT_EQ(Info(client, {{"uid", "424242"}, {"gt", "QORM"}}).ByteSizeLong(), 0u);
    // The header names match in any letter case.
    EXPECT_EQ(Info(client, {{"UID", a.uid}, {"Gt", "QORM"}, {"TOKEN", a.token}}).uid(), a.uid);

    // A flood of wrong tokens is a few warnings a second, the rest counted.
    for (int i = 0; i < 200; ++i)
        client.Post("/qorm/slot/spin", "", {{"uid", a.uid}, {"gt", "QORM"}, {"token", "y"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    Info(client, {{"uid", a.uid}, {"gt", "QORM"}, {"token", "z"}});
    ASSERT_TRUE(server.Process().WaitForStdout("more client faults since the last entry"));
    const std::string out = server.Process().Stdout();
    int warned = 0;
    for (size_t at = out.find("token error" + a.uid); at != std::string::npos;
         at = out.find("token error" + a.uid, at + 1))
        ++warned;
    EXPECT_LT(warned, 100);
}

// Identity texts come from the client: in a log line each is cut at 128 bytes and its control
// characters escaped, so that neither the log's size nor its columns are the client's to choose.
TEST(PlayerProcess, ClientTextsInLogLinesAreClipped) {
    RunningServer server;
    HttpClient client = server.Client();
    const std::string longUid(10000, '7');
    client.Post("/qorm/slot/getInfo", "", {{"uid", longUid}, {"gt", "QORM"}, {"token", "x"}});
    client.Post("/qorm/slot/heart", "", {{"uid", "a\tb"}, {"gt", "QORM"}, {"token", "x"}});
    ASSERT_TRUE(server.Process().WaitForStdout("token errora\\x09bQORM"));
    const std::string out = server.Process().Stdout();
    const auto at = out.find("token error" + std::string(128, '7') + "...(+9872 bytes)QORM");
    ASSERT_NE(at, std::string::npos) << out.substr(0, 2000);
    EXPECT_EQ(out.find(std::string(129, '7')), std::string::npos);
}

TEST(PlayerProcess, IdleSlotsExpireAndHeartbeatsKeepThemAlive) {
    RunningServer::Options o;
    o.idle_seconds = 3;
    o.expiry_period_ms = 50;
    RunningServer server(o);
    HttpClient client = server.Client();
    Identity idle = Login(client);
    Identity alive = Login(client);

    // Idle for more than three seconds, the slot goes at the next pass (every 50 ms). Any lookup
    // of it would count as activity, so it is not probed until well past that; meanwhile the
    // other player only sends heartbeats, each well within the idle time of the one before on a
    // loaded machine too.
    for (int i = 0; i < 24; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        ASSERT_EQ(Heart(client, alive.Headers()).code(), 0);
    }
    EXPECT_EQ(Info(client, idle.Headers()).ByteSizeLong(), 0u);
    EXPECT_TRUE(server.Process().WaitForStdout("token error" + idle.uid + "QORM"));
    EXPECT_EQ(Info(client, alive.Headers()).uid(), alive.uid);
    // Logging in again gives a new player with the starting credit.
    Identity again = Login(client);
    EXPECT_NE(again.uid, idle.uid);
    EXPECT_EQ(Info(client, again.Headers()).balance(), 100000);
}

}  // namespace
}  // namespace qorm::testing
