#include "ops/caller.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "engine/game.hpp"
#include "engine/testing/fixtures.hpp"
#include "ops/buy_free.hpp"
#include "ops/free_info.hpp"
#include "ops/game_info.hpp"
#include "ops/heart.hpp"
#include "ops/spin.hpp"
#include "ops/testing/player_fixture.hpp"

namespace qorm::ops {
namespace {

using qorm::testing_support::RunNow;

class CallerTest : public test_support::PlayerFixture {
  protected:
    CallerTest()
        : data_(engine::testing::MakeGameData(engine::testing::ReelsOf({engine::testing::kNoWin}, 1.0),
                                              engine::testing::ReelsOf({engine::testing::kNoWin}, 1.0))),
          game_(data_) {}
    gamedata::GameData data_;
    engine::Game game_;
};

// Every game route refuses a caller the same way, except for the one visible choice of whether it
// compares the game type; a refusal answers the route's refused reply and creates no slot.
TEST_F(CallerTest, EveryRouteAdmitsByItsAdmission) {
    struct Route {
        const char* name;
        Admission admission;
        bool comparesGameType;
        std::function<std::string(const Caller&)> call;  // the encoded reply
        std::string refusedNoUid, refused;               // encoded refused replies
    };
    slot::SpinRet bhf, dlgq;
    bhf.set_err("server.bhf");
    dlgq.set_err("server.dlgq");
    slot::SpinReq spin;
    spin.set_bet(1);  // an admitted caller plays
    slot::BuyFreeReq buy;
    buy.set_buybonus(1);  // an admitted caller is then refused for the price factor
    const std::string emptyHeart("\x12\x00", 2);
    Cells()->Status.Set(1);  // a feature was played: getFreeInfo answers an admitted caller
    const Route routes[] = {
        {"getInfo", kGetInfoAdmission, true,
         [&](const Caller& c) { return RunNow(GetInfo(store_, c, {})).SerializeAsString(); }, "", ""},
        {"getFreeInfo", kGetFreeInfoAdmission, true,
         [&](const Caller& c) { return RunNow(GetFreeInfo(store_, c, {})).SerializeAsString(); }, "", ""},
        {"buyFree", kBuyFreeAdmission, true,
         [&](const Caller& c) { return RunNow(BuyFree(store_, c, buy)).SerializeAsString(); }, "", ""},
        {"spin", kSpinAdmission, false,
         [&](const Caller& c) { return RunNow(Spin(store_, game_, c, spin)).SerializeAsString(); },
         bhf.SerializeAsString(), dlgq.SerializeAsString()},
        {"heart", kHeartAdmission, false,
         [&](const Caller& c) { return RunNow(Heart(store_, c, {})).SerializeAsString(); }, emptyHeart,
         emptyHeart},
    };
    // A player who logged in under the game type in lower case: routes that use the game type as
    // sent admit them, routes that compare it refuse them.
    auth2::AuthReq lower;
    lower.set_gametype("qorm");
    const auth2::AuthRet other = RunNow(player::Auth(store_, lower));
    struct Case {
        const char* name;
        Caller caller;
        Refusal comparing, asSent;  // the refusal of routes that compare the game type, and of the others
    };
    const Case cases[] = {
        {"admitted", Good(), Refusal::kNone, Refusal::kNone},
        {"logged in under another game type", Who("qorm", other.user().uid(), other.token()),
         Refusal::kGameType, Refusal::kNone},
        {"no uid", Who("QORM", "", token_), Refusal::kNoUid, Refusal::kNoUid},
        {"game type in other letter case", Who("qorm", uid_, token_), Refusal::kGameType, Refusal::kToken},
        {"no game type", Who("", uid_, token_), Refusal::kGameType, Refusal::kToken},
        {"wrong token", Who("QORM", uid_, token_ + "x"), Refusal::kToken, Refusal::kToken},
        {"empty token", Who("QORM", uid_, ""), Refusal::kToken, Refusal::kToken},
        {"unknown uid", Who("QORM", "999999999", token_), Refusal::kToken, Refusal::kToken},
    };
    for (const Route& r : routes) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.admission.gameTypeError.has_value(), r.comparesGameType);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const Refusal want = r.comparesGameType ? c.comparing : c.asSent;
            EXPECT_EQ(RunNow(Admit(store_, c.caller, r.admission)).refusal, want);
            // The heartbeat admits by its own read of the token alone.
            if (std::string_view(r.name) == "heart") {
                EXPECT_EQ(RunNow(Touch(store_, c.caller, r.admission, "Heart")), want);
            }
            const std::string reply = r.call(c.caller);
            if (want == Refusal::kNone) {
                // (A heartbeat answers alike either way; only the log tells.)
                if (std::string_view(r.name) != "heart") {
                    EXPECT_NE(reply, r.refused);
                }
            } else {
                EXPECT_EQ(reply, want == Refusal::kNoUid ? r.refusedNoUid : r.refused);
            }
        }
    }
    EXPECT_EQ(registry_.Size(), 2u);         // no refusal created a slot
    EXPECT_EQ(Cells()->SpinCount.Get(), 1);  // the admitted spin alone
}

// While the player's lock is held (a long operation of theirs), a request with a wrong token is
// refused at once, and one of the player's own waits only its share of the time-out, then answers
// busy with nothing changed.
TEST_F(CallerTest, TheTokenComesBeforeTheLockAndTheLockWaitIsBounded) {
    store_.SetLockWait(std::chrono::milliseconds(30));
    std::optional<player::KeyedLocks::Hold> busy = store_.Locks().TryLock(player::SlotKey("QORM", uid_));
    ASSERT_TRUE(busy.has_value());
    slot::SpinReq spin;
    spin.set_bet(1);
    EXPECT_EQ(RunNow(Spin(store_, game_, Who("QORM", uid_, "not-the-token"), spin)).err(), "server.dlgq");
    EXPECT_TRUE(RunNow(BuyFree(store_, Who("QORM", uid_, "x"), {})).SerializeAsString().empty());
    EXPECT_EQ(RunNow(Spin(store_, game_, Good(), spin)).err(), "server.busy");
    EXPECT_EQ(Cells()->SpinCount.Get(), 0);
    busy.reset();
    EXPECT_EQ(RunNow(Spin(store_, game_, Good(), spin)).err(), "");
    EXPECT_EQ(Cells()->SpinCount.Get(), 1);
}

}  // namespace
}  // namespace qorm::ops
