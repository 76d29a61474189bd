#include "player/cells.hpp"

#include <gtest/gtest.h>

#include <cstring>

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
    const SlotCells* c = &slot.cells;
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
    EXPECT_EQ(c->Heart(), 0);
    EXPECT_EQ(c->Balance.Key(), "balance");
    EXPECT_FALSE(c->Balance.IsGL());
    EXPECT_EQ(c->RealBalance.Key(), "realBalance");
    EXPECT_TRUE(c->RealBalance.IsGL());
}

// The text form the stores keep: a value read back from its text is the value written, bit for
// bit, and a text of the wrong kind changes nothing.
TEST(CellText, RoundTripsExactlyAndRefusesMalformedText) {
    Slot slot("QORM", "1");
    SlotCells& c = slot.cells;
    for (double v : {0.1 + 0.2, 100000.0, 1e-9, 123456789.123456789, -0.0, 5e-324}) {
        SCOPED_TRACE(v);
        c.WinBalance.Restore(v);
        std::string text;
        AppendCellText(c.WinBalance, text);
        c.WinBalance.Restore(0);
        ASSERT_TRUE(RestoreCell(c.WinBalance, text));
        const double got = c.WinBalance.Get();
        EXPECT_EQ(std::memcmp(&v, &got, sizeof v), 0) << text;
    }
    std::string text;
    AppendCellText(c.SpinCount, text);
    EXPECT_EQ(text, "0");
    EXPECT_TRUE(RestoreCell(c.SpinCount, "-42"));
    EXPECT_EQ(c.SpinCount.Get(), -42);
    for (std::string_view bad : {"", "12x", "1.5", " 3", "99999999999999999999"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(RestoreCell(c.SpinCount, bad));
        EXPECT_EQ(c.SpinCount.Get(), -42);
    }
    EXPECT_FALSE(RestoreCell(c.Balance, "nan?"));
    EXPECT_EQ(c.Balance.Get(), 100000);
    EXPECT_TRUE(RestoreCell(c.Data, "{\"a\":1}\n"));
    EXPECT_EQ(c.Data.Get(), "{\"a\":1}\n");
    size_t cells = 0;
    c.ForEachCell([&](const auto&) { ++cells; });
    EXPECT_EQ(cells, kCellCount);
}

}  // namespace
}  // namespace qorm::player
