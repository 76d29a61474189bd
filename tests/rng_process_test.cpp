// The real server's outcomes cannot be reproduced from its start time: two servers started under
// one frozen clock (libfaketime) deal different boards and hand out different tokens.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "auth2.pb.h"
#include "slot.pb.h"
#include "support/server_process.hpp"

namespace qorm::testing {
namespace {

using http::testing::HeaderList;
using ::testing::HasSubstr;

constexpr char kFakeTimeLib[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

struct FirstSpin {
    std::string token, board;
};

FirstSpin LoginAndSpin(RunningServer& server) {
    auto client = server.Client();
    auth2::AuthReq login;
    login.set_gametype("QORM");
    auth2::AuthRet who;
    EXPECT_TRUE(who.ParseFromString(client.Post("/auth/auth", login.SerializeAsString()).body));
    const HeaderList headers = {{"uid", who.user().uid()}, {"gt", "QORM"}, {"token", who.token()}};
    slot::SpinReq req;
    req.set_bet(1);
    slot::SpinRet ret;
    EXPECT_TRUE(ret.ParseFromString(client.Post("/qorm/slot/spin", req.SerializeAsString(), headers).body));
    EXPECT_EQ(ret.err(), "");
    return {who.token(), ret.spinlist()};
}

TEST(RngProcess, ServersStartedUnderAFrozenClockDealDifferentBoards) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "libfaketime's clock interceptors are not usable under ThreadSanitizer";
#endif
    if (!std::filesystem::exists(kFakeTimeLib))
        GTEST_FAIL() << "faketime is missing: run scripts/install-deps.sh";
    RunningServer::Options o;
    o.console_level = "info";
    o.env = {{"LD_PRELOAD", kFakeTimeLib},
             {"FAKETIME", "2026-01-01 00:00:00"},  // the wall clock stands still
             {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
             {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    RunningServer a(o);
    RunningServer b(o);
    const FirstSpin x = LoginAndSpin(a);
    const FirstSpin y = LoginAndSpin(b);
    // Both really ran at the same frozen instant.
    EXPECT_THAT(a.Process().Stdout(), HasSubstr("2026-01-01 00:00:00.000"));
    EXPECT_THAT(b.Process().Stdout(), HasSubstr("2026-01-01 00:00:00.000"));
    ASSERT_THAT(x.board, ::testing::StartsWith(R"({"si":[{"cards":)"));
    EXPECT_NE(x.board, y.board);
    EXPECT_NE(x.token, y.token);
}

}  // namespace
}  // namespace qorm::testing
