#include "player/cells.hpp"

#include <gtest/gtest.h>

#include "player/slot.hpp"

namespace qorm::player {
namespace {

constexpr CellKey kKey{"balance", false};

TEST(DboFloat, SetAndAddHoldNineDecimals) {
    struct Case {
        double set, want;
    };
    for (const Case& c :
         {Case{0.1 + 0.2, 0.3}, Case{1.23456789049, 1.23456789}, Case{1.2345678906, 1.234567891},
          Case{0.0000000005, 0.000000001}, Case{-0.0000000005, -0.000000001}, Case{0.00000000025, 0}}) {
        SCOPED_TRACE(c.set);
        DboFloat f(kKey, 7);
        f.Set(c.set);
        EXPECT_EQ(f.Get(), c.want);
    }
}

TEST(DboFloat, InitialValueIsNotRoundedUntilFirstChange) {
    DboFloat f(kKey, 0.1 + 0.2);
    EXPECT_EQ(f.Get(), 0.1 + 0.2);
    EXPECT_EQ(f.GetNewest(), f.Get());
    f.Add(0);
    EXPECT_EQ(f.Get(), 0.3);
}

TEST(Dbo, KeyValueSidesStayApart) {
    Dbo d("QORM", "100001");
    EXPECT_EQ(d.GetUserData("x"), "");
    EXPECT_EQ(d.GetGLData("x"), "");
    EXPECT_EQ(d.GetVersion(), 0);
    d.SetUserData("x", "1");
    d.SetGLData("x", "2");
    EXPECT_EQ(d.GetUserData("x"), "");  // writes go to the written set only
    EXPECT_EQ(d.GetGLData("x"), "");
}

TEST(Slot, NewSlotHasStartingValues) {
    Slot slot("QORM", "100001");
    auto c = slot.Lock();
    EXPECT_EQ(c->GetBalance(), 100000);
    EXPECT_EQ(c->Balance.Get(), 100000);
    EXPECT_EQ(c->RealBalance.Get(), 0);
    EXPECT_EQ(c->Bet.Get(), 2);
    EXPECT_EQ(c->FgCount.Get(), 0);
    EXPECT_EQ(c->FreeSpCount.Get(), 0);
    EXPECT_EQ(c->Select.Get(), 0);
    EXPECT_EQ(c->Status.Get(), 0);
    EXPECT_EQ(c->SpinType.Get(), 0);
    EXPECT_EQ(c->Token.Get(), "");
    EXPECT_EQ(c->Token.GetNewest("ZB"), c->Token.Get());
    EXPECT_EQ(c->IsAddBalance.Get(), "1");
    EXPECT_EQ(c->GetGameType(), "QORM");
    EXPECT_EQ(c->SaveUserData(), "");
    EXPECT_EQ(c->Heart(), 0);
    EXPECT_EQ(c->Balance.Key(), "balance");
    EXPECT_FALSE(c->Balance.IsGL());
    EXPECT_EQ(c->RealBalance.Key(), "realBalance");
    EXPECT_TRUE(c->RealBalance.IsGL());
}

}  // namespace
}  // namespace qorm::player
