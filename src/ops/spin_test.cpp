#include "ops/spin.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "engine/game.hpp"
#include "engine/testing/fixtures.hpp"
#include "gamedata/result_json.hpp"
#include "ops/buy_free.hpp"
#include "ops/free_info.hpp"
#include "ops/money.hpp"
#include "ops/purse.hpp"
#include "ops/spin_logic.hpp"
#include "ops/testing/player_fixture.hpp"
#include "rng/random_ops.hpp"

namespace qorm::ops {
namespace {

using qorm::testing_support::RunNow;

using engine::testing::Over;
using engine::testing::ReelsOf;
using engine::testing::Rows;
using engine::testing::ScriptedRandom;

// Three scatters on a board without clusters: a trigger worth 10 free spins and a scatter pay of
// 50 bets.
// (A function: kNoWin lives in another file and may not be built yet during static set-up.)
Rows Trigger() {
    return Over({
        "S------",
        "-------",
        "---S---",
        "-------",
        "------S",
        "-------",
        "-------",
    });
}

// The base reels show kNoWin at value 0 and kTrigger at value 7; the free reels always kNoWin.
gamedata::GameData TestData() {
    return engine::testing::MakeGameData(ReelsOf({engine::testing::kNoWin, Trigger()}, 1.0),
                                         ReelsOf({engine::testing::kNoWin}, 1.0));
}

class SpinTest : public test_support::PlayerFixture {
  protected:
    SpinTest() : data_(TestData()), game_(data_) {}

    // Plans one spin whose fresh board is board `t` of the base reels (or the only free board).
    void PlanBoard(int t) { engine::testing::PlanBoard(random_, t); }

    slot::SpinRet Play(double bet, int32_t mode = 0) {
        slot::SpinReq req;
        req.set_bet(bet);
        req.set_mode(mode);
        SpinEnv env{&random_, &randPro_, &clock_};
        return RunNow(Spin(store_, game_, Good(), req, env));
    }
    slot::BuyFreeRet Buy(double bet, int64_t count) {
        slot::BuyFreeReq req;
        req.set_bet(bet);
        req.set_count(count);
        req.set_buybonus(100);
        return RunNow(BuyFree(store_, Good(), req));
    }
    // Plans a bought start: pick index 0 (3 scatters asked), scatters in columns 0-2, none after.
    void PlanBoughtStart() {
        PlanBoard(0);
        random_.Plan("BuyFreeSpinScatterCount", {0, 0.9, 0, 0.9, 0, 0.9, 0, 0.1, 0.1, 0.1, 0.1});
    }
    gamedata::CustomData State() {
        gamedata::CustomData d;
        auto c = Cells();
        if (!c->Data.Get().empty()) {
            EXPECT_FALSE(gamedata::UnmarshalJSON(c->Data.Get(), d));
        }
        return d;
    }

    gamedata::GameData data_;
    engine::Game game_;
    ScriptedRandom random_;
    ScriptedRandom randPro_;  // nothing planned: the test boards never need the no-win repair
    ManualClock clock_{ManualClock::WallTime(std::chrono::milliseconds(1765432109876))};
};

TEST_F(SpinTest, NewPlayerSpinsAndWinsNothing) {
    random_.SetRepeat("ReelAxisWin", 0.5);
    PlanBoard(0);
    slot::SpinRet r = Play(2);
    EXPECT_EQ(r.err(), "");
    EXPECT_EQ(r.bet(), 2.0f);
    EXPECT_EQ(r.balance(), 99998);
    EXPECT_EQ(r.free(), 0);
    EXPECT_EQ(r.mul(), 0);
    EXPECT_EQ(r.orderid(), uid_ + "1jc5v8apk");  // the uid, then the clock's milliseconds in base 32
    EXPECT_EQ(r.spinlist().substr(0, 16), R"({"si":[{"cards":)");
    auto c = Cells();
    EXPECT_EQ(c->Balance.Get(), 99998);
    EXPECT_EQ(c->RealBalance.Get(), 0);
    EXPECT_EQ(c->SpinBalance.Get(), 2);
    EXPECT_EQ(c->SpinCount.Get(), 1);
    EXPECT_EQ(c->WinCount.Get(), 0);
    EXPECT_EQ(c->WinBalance.Get(), 0);
    EXPECT_EQ(c->Data.Get(), R"({"Tw":0,"Sstw":0,"SpinImage":null,"scatterNum":0,"boardMul":null,"Idx":0})");
}

TEST_F(SpinTest, CostMustFitOneWallet) {
    random_.SetRepeat("ReelAxisWin", 0.5);
    {
        auto c = Cells();
        c->Balance.Set(10);
        c->RealBalance.Set(3);
    }
    slot::SpinRet refused = Play(10.5);
    EXPECT_EQ(refused.err(), "server.bz");
    EXPECT_EQ(refused.ByteSizeLong(), std::string("server.bz").size() + 2);
    EXPECT_EQ(Cells()->SpinCount.Get(), 0);
    PlanBoard(0);
    EXPECT_EQ(Play(10).balance(), 3);  // equal to the larger wallet: allowed, paid from it
    PlanBoard(0);
    EXPECT_EQ(Play(2).balance(), 1);  // 2 is not above the second wallet: paid from it
    auto c = Cells();
    EXPECT_EQ(c->Balance.Get(), 0);
    EXPECT_EQ(c->RealBalance.Get(), 1);
}

TEST_F(SpinTest, RefusalsChangeNothing) {
    random_.SetRepeat("ReelAxisWin", 0.5);
    struct Case {
        const char* name;
        Caller headers;
        double bet;
        int32_t mode;
        const char* err;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"no uid", Who("QORM", "", token_), 2, 0, "server.bhf"},
        {"other game type", Who("QORM1", uid_, token_), 2, 0, "server.dlgq"},
        {"zero bet", Good(), 0, 0, "server.bhf"},
        {"negative bet", Good(), -5, 0, "server.bhf"},
        {"NaN bet", Good(), nan, 0, "server.bhf"},
        {"infinite bet", Good(), inf, 0, "server.bhf"},
        {"mode without maximum win", Good(), 2, 3, "server.bhf"},
        {"negative mode", Good(), 2, -1, "server.bhf"},
        {"above both wallets", Good(), 100000.5, 0, "server.bz"},
    };
    const Purse before = PurseOf(*Cells());
    const std::string data = Cells()->Data.Get();
    const int64_t spinType = Cells()->SpinType.Get();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        slot::SpinReq req;
        req.set_bet(c.bet);
        req.set_mode(c.mode);
        SpinEnv env{&random_, &randPro_};
        slot::SpinRet r = RunNow(Spin(store_, game_, c.headers, req, env));
        EXPECT_EQ(r.err(), c.err);
        EXPECT_EQ(r.balance(), 0);
        EXPECT_EQ(r.spinlist(), "");
    }
    auto c = Cells();
    EXPECT_TRUE(PurseOf(*c) == before);
    EXPECT_EQ(c->Data.Get(), data);
    EXPECT_EQ(c->SpinType.Get(), spinType);
    EXPECT_EQ(c->SpinCount.Get(), 0);
    EXPECT_TRUE(random_.Log().empty());
}

TEST_F(SpinTest, TriggerThenFreeSpinsCostNothingAndKeepTheStoredBet) {
    random_.SetRepeat("ReelAxisWin", 0.5);
    PlanBoard(1);
    slot::SpinRet trigger = Play(2);
    EXPECT_EQ(trigger.free(), 10);
    EXPECT_EQ(trigger.balance(), 99998);  // the scatter pay waits in the feature total
    EXPECT_EQ(Cells()->Status.Get(), 1);
    EXPECT_EQ(State().Tw, 100);  // 50 bets of 2

    for (int left = 9; left >= 0; --left) {
        SCOPED_TRACE(left);
        PlanBoard(0);
        slot::SpinRet r = Play(5);  // another bet than the stored one: played at the stored bet
        EXPECT_EQ(r.err(), "");
        EXPECT_EQ(r.free(), left);
        EXPECT_EQ(r.bet(), 2.0f);
        EXPECT_EQ(r.balance(), 99998);
        auto c = Cells();
        EXPECT_EQ(SpinTypeOf(c->SpinType.Get()), SpinType::kFree);
        EXPECT_EQ(c->Bet.Get(), 2);
    }
    auto c = Cells();
    EXPECT_EQ(c->SpinCount.Get(), 11);
    EXPECT_EQ(c->SpinBalance.Get(), 2);
    EXPECT_EQ(c->Select.Get(), -1);
}

TEST_F(SpinTest, FreeSpinWinsGoToTheSecondWallet) {
    // A cluster of six 2s in the corner pays 40 / 20 = 2 bets on the free spin.
    const Rows win = Over({
        "222----",
        "222----",
        "-------",
        "-------",
        "-------",
        "-------",
        "-------",
    });
    data_ = engine::testing::MakeGameData(ReelsOf({engine::testing::kNoWin, Trigger()}, 1.0),
                                          ReelsOf({win}, 1.0));
    engine::Game game(data_);
    random_.SetRepeat("ReelAxisWin", 0.99);  // after the first image, no-win boards end the spin
    randPro_.SetRepeat("", 0);
    PlanBoard(1);
    slot::SpinReq req;
    req.set_bet(2);
    SpinEnv env{&random_, &randPro_};
    ASSERT_EQ(RunNow(Spin(store_, game, Good(), req, env)).free(), 10);
    random_.SetRepeat("ReelAxisWin", 0.5);
    PlanBoard(0);
    slot::SpinRet free = RunNow(Spin(store_, game, Good(), req, env));
    ASSERT_EQ(free.err(), "");
    gamedata::CustomData state = State();
    EXPECT_GT(state.Sstw, 0);
    auto c = Cells();
    EXPECT_EQ(c->RealBalance.Get(), state.Sstw);
    EXPECT_EQ(c->Balance.Get(), 99998);
    EXPECT_EQ(c->WinBalance.Get(), state.Sstw);
    EXPECT_EQ(c->WinCount.Get(), 1);
    EXPECT_EQ(free.balance(), 99998 + state.Sstw);
}

TEST_F(SpinTest, BoughtFeatureFromPurchaseToItsEnd) {
    random_.SetRepeat("ReelAxisWin", 0.5);
    ASSERT_EQ(Buy(2, 1).count(), 1);
    PlanBoughtStart();
    slot::SpinRet start = Play(2);
    EXPECT_EQ(start.err(), "");
    EXPECT_EQ(start.free(), 10);
    EXPECT_EQ(start.balance(), 99800);
    {
        auto c = Cells();
        EXPECT_EQ(SpinTypeOf(c->SpinType.Get()), SpinType::kBoughtFree);
        EXPECT_EQ(c->FreeSpCount.Get(), 0);
        EXPECT_EQ(c->SpinBalance.Get(), 200);
    }
    for (int left = 9; left >= 0; --left) {
        PlanBoard(0);
        slot::SpinRet r = Play(2);
        ASSERT_EQ(r.free(), left);
        EXPECT_EQ(SpinTypeOf(Cells()->SpinType.Get()), SpinType::kBoughtFree);
    }
    PlanBoard(0);
    EXPECT_EQ(Play(2).balance(), 99800 - 2);  // a normal spin again
    EXPECT_EQ(SpinTypeOf(Cells()->SpinType.Get()), SpinType::kNormal);

    slot::GetFreeInfoRet info = RunNow(GetFreeInfo(store_, Good(), {}));
    EXPECT_EQ(info.status(), 1);
    EXPECT_EQ(info.bet(), 2);
    // The start had one image; the first stored image is dropped when the feature ends.
    EXPECT_EQ(info.spinlist(), R"({"si":[]})");
}

TEST_F(SpinTest, WaitingPurchaseIsPaidAtItsBetWhateverTheSpinAsks) {
    random_.SetRepeat("ReelAxisWin", 0.5);
    Buy(2, 1);
    PlanBoughtStart();
    slot::SpinRet start = Play(3);
    EXPECT_EQ(start.free(), 10);
    EXPECT_EQ(start.bet(), 2.0f);
    EXPECT_EQ(start.balance(), 99800);
    EXPECT_EQ(Cells()->Bet.Get(), 2);
}

TEST_F(SpinTest, SeveralSeriesBoughtStartOneAfterAnother) {
    random_.SetRepeat("ReelAxisWin", 0.5);
    Buy(2, 2);
    PlanBoughtStart();
    EXPECT_EQ(Play(2).balance(), 99800);
    EXPECT_EQ(Cells()->FreeSpCount.Get(), 1);
    for (int left = 9; left >= 0; --left) {
        PlanBoard(0);
        slot::SpinRet r = Play(2);  // free spins of the first series cost nothing
        ASSERT_EQ(r.balance(), 99800);
        ASSERT_EQ(r.free(), left);
    }
    EXPECT_EQ(SpinTypeOf(Cells()->SpinType.Get()), SpinType::kBuy);
    PlanBoughtStart();
    slot::SpinRet second = Play(2);
    EXPECT_EQ(second.free(), 10);
    EXPECT_EQ(second.balance(), 99600);
    auto c = Cells();
    EXPECT_EQ(c->FreeSpCount.Get(), 0);
    EXPECT_EQ(SpinTypeOf(c->SpinType.Get()), SpinType::kBoughtFree);
    EXPECT_EQ(c->SpinBalance.Get(), 400);
}

// A purchase may never change the bet of a series that runs or waits: each sequence is played
// through, and every reply's bet and the money taken checked step by step.
TEST_F(SpinTest, PurchasesNeverRepriceAPendingSeries) {
    enum class Op { kBuy, kTrigger, kBoughtStart, kFreeSpins, kNormal };
    struct Step {
        Op op;
        double bet;          // asked by the request
        int64_t n;           // purchase: series; free spins: how many
        double replyBet;     // the reply's bet
        int64_t replyCount;  // purchase: the waiting count; spins: free spins left after the last
        double cost;         // taken by each spin
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"a dearer purchase while a bought series runs",
         {{Op::kBuy, 1, 1, 1, 1, 0},
          {Op::kBoughtStart, 1, 0, 1, 10, 100},
          {Op::kBuy, 500, 1, 1, 0, 0},
          {Op::kFreeSpins, 500, 10, 1, 0, 0},
          {Op::kNormal, 500, 0, 500, 0, 500}}},
        {"a dearer purchase while a series won on the board runs",
         {{Op::kTrigger, 0.125, 0, 0.125, 10, 0.125},
          {Op::kBuy, 100, 1, 0.125, 0, 0},
          {Op::kBuy, 0.125, 1, 0.125, 1, 0},  // at the stored bet: it waits behind the running series
          {Op::kFreeSpins, 100, 10, 0.125, 0, 0},
          {Op::kBoughtStart, 7, 0, 0.125, 10, 12.5}}},
        {"a cheaper purchase while a bought series waits",
         {{Op::kBuy, 500, 1, 500, 1, 0},
          {Op::kBuy, 1, 1, 500, 1, 0},
          {Op::kBoughtStart, 1, 0, 500, 10, 50000}}},
    };
    random_.SetRepeat("ReelAxisWin", 0.5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();  // a new player for each sequence
        double balance = player::kStartingCredit;
        double spent = 0;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& st = c.steps[i];
            SCOPED_TRACE(i);
            if (st.op == Op::kBuy) {
                slot::BuyFreeRet r = Buy(st.bet, st.n);
                EXPECT_EQ(r.bet(), st.replyBet);
                EXPECT_EQ(r.count(), st.replyCount);
                continue;
            }
            const int spins = st.op == Op::kFreeSpins ? static_cast<int>(st.n) : 1;
            for (int k = 0; k < spins; ++k) {
                if (st.op == Op::kBoughtStart) {
                    PlanBoughtStart();
                } else {
                    PlanBoard(st.op == Op::kTrigger ? 1 : 0);
                }
                slot::SpinRet r = Play(st.bet);
                ASSERT_EQ(r.err(), "");
                balance -= st.cost;  // these boards win nothing
                spent += st.cost;
                EXPECT_EQ(r.bet(), static_cast<float>(st.replyBet));
                EXPECT_DOUBLE_EQ(r.balance(), balance);
                if (k + 1 == spins) {
                    EXPECT_EQ(r.free(), st.replyCount);
                }
            }
            EXPECT_EQ(Cells()->Bet.Get(), st.replyBet);
        }
        auto cells = Cells();
        EXPECT_DOUBLE_EQ(cells->SpinBalance.Get(), spent);
        EXPECT_DOUBLE_EQ(cells->GetBalance(), player::kStartingCredit - spent);
    }
}

// Bets from the smallest double up: one whose nine-decimal rounding is not above 0 is refused by
// spin and purchase alike and changes nothing; any other is played at its rounded value. Either
// way the player can go on playing at bet 1.
TEST_F(SpinTest, BetsThatRoundToNothingAreRefusedAndLockNobody) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double bet;
        double played;  // 0: refused
    };
    const Case cases[] = {{5e-324, 0},    {1e-300, 0}, {4e-10, 0},   {4.9e-10, 0}, {5e-10, 1e-9},
                          {1.4e-9, 1e-9}, {0.1, 0.1},  {2.75, 2.75}, {nan, 0},     {inf, 0},
                          {-inf, 0},      {-1, 0},     {0.0, 0},     {-0.0, 0}};
    random_.SetRepeat("ReelAxisWin", 0.5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bet);
        SetUp();
        random_.ClearLog();
        const Purse start = PurseOf(*Cells());
        if (c.played != 0) PlanBoard(0);
        slot::SpinRet spun = Play(c.bet);
        if (c.played == 0) {
            EXPECT_EQ(spun.err(), "server.bhf");
            EXPECT_EQ(Cells()->SpinCount.Get(), 0);
            EXPECT_TRUE(PurseOf(*Cells()) == start);  // nothing charged, no bet stored
            EXPECT_TRUE(random_.Log().empty());
        } else {
            EXPECT_EQ(spun.err(), "");
            EXPECT_EQ(spun.bet(), static_cast<float>(c.played));
            EXPECT_EQ(Cells()->Bet.Get(), c.played);
            EXPECT_DOUBLE_EQ(spun.balance(), player::kStartingCredit - c.played);
        }
        const double before = Cells()->GetBalance();
        const double storedBet = Cells()->Bet.Get();  // a new slot's, when the spin was refused

        const Purse beforeBuy = PurseOf(*Cells());
        slot::BuyFreeRet bought = Buy(c.bet, 1);
        EXPECT_EQ(bought.count(), c.played == 0 ? 0 : 1);
        if (c.played == 0) {
            EXPECT_TRUE(PurseOf(*Cells()) == beforeBuy);
        }
        EXPECT_EQ(bought.bet(), storedBet);
        EXPECT_EQ(Cells()->Bet.Get(), storedBet);

        // The next spin at bet 1 plays: it starts the bought series at its bet, or is a plain spin.
        if (c.played == 0) {
            PlanBoard(0);
        } else {
            PlanBoughtStart();
        }
        slot::SpinRet next = Play(1);
        ASSERT_EQ(next.err(), "");
        const double cost = c.played == 0 ? 1 : c.played * kBuyBonus;
        EXPECT_EQ(next.bet(), static_cast<float>(c.played == 0 ? 1 : c.played));
        EXPECT_DOUBLE_EQ(next.balance(), before - cost);
    }
}

}  // namespace
}  // namespace qorm::ops

namespace qorm::ops {
namespace {

using qorm::testing_support::RunNow;

// Many spins and purchases of one player at once, on the named streams: every request is
// serialised on the slot, and the wallets account for every cost and win exactly.
TEST(SpinConcurrency, OnePlayerManyRequests) {
    rng::InitRandom(rng::DefaultStreamNames());
    const Rows cluster = Over({
        "2222---",
        "22-----",
        "-------",
        "---S---",
        "-------",
        "S-----S",
        "-------",
    });
    gamedata::GameData data =
        engine::testing::MakeGameData(ReelsOf({engine::testing::kNoWin, Trigger(), cluster}, 0.8),
                                      ReelsOf({cluster, engine::testing::kNoWin}, 0.8));
    const engine::Game game(data);
    player::MemoryStore store;
    auth2::AuthReq login;
    login.set_gametype("QORM");
    auth2::AuthRet who = RunNow(player::Auth(store, login));
    const Caller h{who.user().uid(), "QORM", who.token()};

    constexpr int kThreads = 4;
    constexpr int kPerThread = 150;
    std::atomic<int> spins{0}, refusals{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                if ((i + t) % 25 == 0) {
                    slot::BuyFreeReq buy;
                    buy.set_bet(1);
                    buy.set_count(1);
                    buy.set_buybonus(100);
                    RunNow(BuyFree(store, h, buy));
                    continue;
                }
                slot::SpinReq req;
                req.set_bet(1 + (i % 3));
                slot::SpinRet r = RunNow(Spin(store, game, h, req));
                if (r.err().empty()) {
                    ++spins;
                } else {
                    EXPECT_EQ(r.err(), "server.bz");
                    ++refusals;
                }
            }
        });
    }
    for (auto& th : threads) th.join();

    const player::SlotCells* c = &store.registry().GetSlot("QORM", who.user().uid())->cells;
    EXPECT_EQ(c->SpinCount.Get(), spins.load());
    EXPECT_EQ(c->GetBalance(), ParseFloat64(100000 - c->SpinBalance.Get() + c->WinBalance.Get()));
    EXPECT_GT(c->SpinBalance.Get(), 0);
    EXPECT_GE(c->Balance.Get(), 0);
    EXPECT_GE(c->RealBalance.Get(), 0);
}

}  // namespace
}  // namespace qorm::ops
