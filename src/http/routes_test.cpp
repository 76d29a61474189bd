// The server's routes over the real memory store and operations, without a network.
#include "http/routes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth2.pb.h"
#include "base/testing/run_now.hpp"
#include "engine/game.hpp"
#include "http/codec.hpp"
#include "http/testing/chain_fixture.hpp"
#include "ops/settings.hpp"
#include "player/memory_store.hpp"
#include "slot.pb.h"

namespace qorm::http {
namespace {

using qorm::testing_support::RunNow;

using boost::beast::http::field;
using boost::beast::http::verb;
using ::testing::HasSubstr;
using testing::LogTap;
using testing::MakeRequest;
using testing::Recorder;

std::string Encoded(const google::protobuf::Message& msg) {
    std::string out;
    EXPECT_TRUE(Encode(msg, out));
    return out;
}

// Each test gets a fresh store, recorder and router, so players and captured output never carry
// over between tests; only the log tap is started once for the whole suite.
class RoutesTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { LogTap::Start(); }

    // Runs the route's coroutine to completion in place through the router, so the connection
    // session (parsing limits, keep-alive, time-outs) takes no part.
    Response Post(std::string_view target, std::string body,
                  std::vector<std::pair<std::string, std::string>> h = {}) {
        return RunNow(router_.Handle(MakeRequest(verb::post, target, std::move(body), std::move(h))));
    }

    // Logs in under "QORM" and returns the identity headers of the new player.
    std::vector<std::pair<std::string, std::string>> Login() {
        auth2::AuthReq req;
        req.set_gametype("QORM");
        const Response res = Post("/auth/auth", Encoded(req));
        EXPECT_EQ(res.result_int(), 200);
        auth2::AuthRet ret;
        EXPECT_EQ(Decode(res.body(), ret), std::nullopt);
        EXPECT_FALSE(ret.user().uid().empty());
        EXPECT_EQ(ret.user().gametype(), "QORM");
        EXPECT_FALSE(ret.token().empty());
        // Order matters: tests index this list, taking the uid at [0] and replacing the token at
        // [2].
        return {{"uid", ret.user().uid()}, {"gt", "QORM"}, {"token", ret.token()}};
    }

    Recorder recorder_;
    player::MemoryStore store_;
    player::Registry& registry_ = store_.registry();
    // Default game data is enough because no test here spins.
    engine::Game game_{gamedata::GameData{}};
    // Declared last because it is built from the members above and keeps using them; they must be
    // constructed before it and destroyed after it.
    Router router_ = SetupRouter(store_, game_, recorder_.MakeEnv());
};

TEST_F(RoutesTest, LoginThenGameInfoThenHeartbeat) {
    const auto identity = Login();

    // Zero bytes decode as a message with every field unset, so the player is identified by the
    // headers alone.
    const Response info = Post("/qorm/slot/getInfo", "", identity);
    EXPECT_EQ(info.result_int(), 200);
    EXPECT_EQ(info[field::content_type], "application/x-protobuf");
    slot::GetInfoRet ret;
    ASSERT_EQ(Decode(info.body(), ret), std::nullopt);
    EXPECT_EQ(ret.uid(), identity[0].second);
    EXPECT_EQ(ret.currency(), "USD");
    EXPECT_GT(ret.balance(), 0);
    EXPECT_EQ(ret.betinfo(), ops::kBetInfo);
    std::string canonical;  // the settings document is spliced in: the bytes are still Encode's
    ASSERT_TRUE(Encode(ret, canonical));
    EXPECT_EQ(info.body(), canonical);

    const Response heart = Post("/qorm/slot/heart", "", identity);
    // The explicit length 2 keeps the trailing NUL, which a plain C string would drop.
    EXPECT_EQ(heart.body(), std::string("\x12\x00", 2));
}

TEST_F(RoutesTest, RefusalsAreEmptyReplies) {
    auto identity = Login();
    // The uid and gt stay valid, so the token alone causes the refusal, which still carries status
    // 200.
    identity[2].second = "not-the-token";
    const Response info = Post("/qorm/slot/getInfo", "", identity);
    EXPECT_EQ(info.result_int(), 200);
    EXPECT_EQ(info.body(), "");
    EXPECT_EQ(Post("/qorm/slot/heart", "", identity).body(), std::string("\x12\x00", 2));
}

TEST_F(RoutesTest, UndecodableBodies) {
    // A truncated message: the second byte announces nine bytes of content, but only the five of
    // "short" follow, giving seven in total.
    const std::string bad(
        "\x0a\x09"
        "short",
        7);
    // Taken before the requests, so that log lines from earlier tests are not counted.
    const std::size_t mark = LogTap::Mark();
    EXPECT_EQ(Post("/qorm/slot/heart", bad).body(), "");
    EXPECT_EQ(Post("/auth/auth", bad).body(), "");
    // Checked before getInfo is posted, which pins the silence on the first two routes.
    EXPECT_EQ(recorder_.Err().size(), 0u);
    EXPECT_EQ(Post("/qorm/slot/getInfo", bad).body(), "");
    ASSERT_EQ(recorder_.Err().size(), 1u);  // only getInfo echoes the fault on stderr
    EXPECT_THAT(recorder_.Err()[0], HasSubstr(" unmarshal body error proto:"));
    // A client's mistake each: three warnings, no error entry.
    const std::string log = LogTap::Since(mark);
    EXPECT_EQ(LogTap::ErrorEntries(log), 0) << log;
    int warnings = 0;
    for (size_t at = log.find("\tWARN\t"); at != std::string::npos; at = log.find("\tWARN\t", at + 1)) {
        // The match is six characters long, so at + 6 starts the next column; the tab ending that
        // column precedes the message, whose first 20 characters are compared.
        if (log.compare(log.find('\t', at + 6) + 1, 20, "unmarshal body error") == 0) ++warnings;
    }
    EXPECT_EQ(warnings, 3) << log;
    EXPECT_EQ(registry_.Size(), 0u);  // a failed login body creates no player
}

TEST_F(RoutesTest, OnlyPostOnTheExactPaths) {
    // A wrong method on a registered path is answered like an unknown path, with 404 rather than
    // 405.
    EXPECT_EQ(RunNow(router_.Handle(MakeRequest(verb::get, "/auth/auth"))).result_int(), 404);
    EXPECT_EQ(Post("/qorm/slot/getinfo", "").result_int(), 404);
    // A trailing slash redirects instead of failing; 307 makes the client repeat the POST with its
    // body.
    const Response redirect = Post("/qorm/slot/heart/", "");
    EXPECT_EQ(redirect.result_int(), 307);
    EXPECT_EQ(redirect[field::location], "/qorm/slot/heart");
}

TEST(SetupRouter, UsesTheAlertHookServerNameAndClockItIsGiven) {
    player::MemoryStore store;
    const engine::Game game{gamedata::GameData{}};
    const ManualClock clock;
    const Router router = SetupRouter(store, game, clock, "qorm-7", {});
    EXPECT_EQ(router.env().server_name, "qorm-7");
    EXPECT_TRUE(router.env().alert);
    EXPECT_TRUE(router.env().out);
    // Compares addresses: the router refers to the caller's clock, not a copy, so the clock must
    // outlive it.
    EXPECT_EQ(router.env().clock, &clock);
}

}  // namespace
}  // namespace qorm::http
