/*
 * Runs logins against an in-memory store, then looks into the registry behind that store to see
 * which slots they left. Uids and slot counts are compared with earlier ones from the same store,
 * so no test depends on where the counter starts. Tokens are also checked on their own, without a
 * store.
 */
#include "player/login.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/testing/run_now.hpp"
#include "player/memory_store.hpp"
#include "player/token.hpp"

namespace qorm::player {
namespace {

using qorm::testing_support::RunNow;

TEST(Login, HandsOutSequentialUidsFreshTokensAndSlots) {
    MemoryStore store;
    Registry& r = store.registry();
    auth2::AuthReq req;
    req.set_gametype("QORM");
    req.set_uid("999");  // ignored
    auth2::AuthRet a = RunNow(Auth(store, req));
    auth2::AuthRet b = RunNow(Auth(store, req));
    EXPECT_EQ(std::stoll(b.user().uid()), std::stoll(a.user().uid()) + 1);
    EXPECT_EQ(a.user().gametype(), "QORM");
    EXPECT_EQ(a.token().size(), 26u);
    EXPECT_NE(a.token(), b.token());
    // Auth sets no status, so this is the value an untouched reply reads as.
    EXPECT_EQ(a.status(), auth2::normal);
    auto slot = r.GetSlot("QORM", a.user().uid());
    ASSERT_NE(slot, nullptr);
    const SlotCells* cells = &slot->cells;
    EXPECT_EQ(cells->Token.Get(), a.token());
    EXPECT_EQ(cells->GetBalance(), 100000);
}

// The limit is inclusive: 64 bytes pass, 65 do not.
TEST(Login, OverlongGameTypeIsRefusedAndCreatesNothing) {
    MemoryStore store;
    Registry& r = store.registry();
    auth2::AuthReq req;
    req.set_gametype("QORM");
    const int64_t before = std::stoll(RunNow(Auth(store, req)).user().uid());
    struct Case {
        size_t bytes;
        bool accepted;
    };
    for (const Case c : {Case{64, true}, Case{65, false}, Case{65000, false}}) {
        SCOPED_TRACE(c.bytes);
        const size_t slots = r.Size();
        req.set_gametype(std::string(c.bytes, 'g'));
        const auth2::AuthRet ret = RunNow(Auth(store, req));
        // A refusal returns a default reply, which serializes to zero bytes; an accepted one
        // carries at least its user and token.
        EXPECT_EQ(ret.ByteSizeLong() != 0, c.accepted);
        EXPECT_EQ(r.Size(), slots + (c.accepted ? 1 : 0));
    }
    req.set_gametype("QORM");
    // If the first login got uid N, the 64-byte case took N + 1 and the two refusals took none, so
    // this one gets N + 2.
    EXPECT_EQ(std::stoll(RunNow(Auth(store, req)).user().uid()), before + 2)
        << "a refused login takes no uid";
}

// Auth bounds the length only from above, so a request with no game type set still makes a player.
TEST(Login, EmptyGameTypeMakesASlotUnderTheEmptyType) {
    MemoryStore store;
    Registry& r = store.registry();
    auth2::AuthRet a = RunNow(Auth(store, auth2::AuthReq()));
    EXPECT_TRUE(r.HasSlot("", a.user().uid()));
}

TEST(Token, RandomBase32AndComparedSafely) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string t = NewToken();
        ASSERT_EQ(t.size(), 26u);
        ASSERT_EQ(t.find_first_not_of("0123456789abcdefghijklmnopqrstuv"), std::string::npos);
        // 128 bits in 26 digits: the leading digit carries only 3 bits.
        ASSERT_LT(t[0], '8');
        // A repeated token would leave the set smaller than the number of rounds.
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_TRUE(TokenEquals("abc", "abc"));
    EXPECT_FALSE(TokenEquals("abc", "abd"));
    EXPECT_FALSE(TokenEquals("abc", "abcd"));
    EXPECT_FALSE(TokenEquals("", ""));
}

}  // namespace
}  // namespace qorm::player
