/*
 * Checks the cells alone, then as a new slot holds them, then through their text form. The cases
 * cover the rounding of money, texts with odd bytes or lengths, a slot's starting values, and the
 * rule that a refused text leaves its cell as it was.
 */
#include "player/cells.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "player/slot.hpp"

namespace qorm::player {
namespace {

TEST(DboFloat, SetAndAddHoldNineDecimals) {
    struct Case {
        double set, want;
    };
    // A half in the tenth decimal rounds away from zero, on both sides: 0.0000000005 becomes
    // 0.000000001, while 0.00000000025 is a quarter of the last unit and becomes 0.
    for (const Case& c :
         {Case{0.1 + 0.2, 0.3}, Case{1.23456789049, 1.23456789}, Case{1.2345678906, 1.234567891},
          Case{0.0000000005, 0.000000001}, Case{-0.0000000005, -0.000000001}, Case{0.00000000025, 0}}) {
        SCOPED_TRACE(c.set);
        // Starts at 7, which no case expects, so a `Set` that stored nothing would fail, the case
        // wanting 0 included.
        DboFloat f(7);
        f.Set(c.set);
        EXPECT_EQ(f.Get(), c.want);
    }
}

TEST(DboFloat, InitialValueIsNotRoundedUntilFirstChange) {
    DboFloat f(0.1 + 0.2);
    EXPECT_EQ(f.Get(), 0.1 + 0.2);
    EXPECT_EQ(f.GetNewest(), f.Get());
    // Adding nothing still goes through `Set`, which rounds 0.30000000000000004 to 0.3.
    f.Add(0);
    EXPECT_EQ(f.Get(), 0.3);
}

TEST(Dbo, KeyValueSidesStayApart) {
    Dbo d("QORM", "100001");
    EXPECT_EQ(d.GetUserData("x"), "");
    EXPECT_EQ(d.GetGLData("x"), "");
    d.SetUserData("x", "1");
    d.SetGLData("x", "2");
    EXPECT_EQ(d.GetUserData("x"), "");  // writes go to the written set only
    EXPECT_EQ(d.GetGLData("x"), "");
}

// A text cell holds any text, bytes and length exactly, empty as well as long.
TEST(DboString, HoldsAnyTextExactly) {
    DboString s;
    EXPECT_EQ(s.Get(), "");
    // The explicit length 3 keeps the zero byte and the `b` after it; without it the view would
    // end at `a`. The empty text follows a longer one, so it also checks that the old bytes are
    // dropped.
    for (std::string_view text : {std::string_view("1"), std::string_view("a\0b", 3), std::string_view(""),
                                  std::string_view("0123456789abcdefghijklmnopqrstuv")}) {
        s.Set(text);
        EXPECT_EQ(s.Get(), text);
        EXPECT_EQ(s.Get().size(), text.size());
    }
    const std::string large(100000, 'z');
    s.Restore(large);
    EXPECT_EQ(s.Get(), large);
    EXPECT_EQ(sizeof(DboString), sizeof(void*));  // an empty text costs its pointer only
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
    std::vector<std::pair<std::string_view, bool>> keys;
    // Pins the visiting order as well as the GL flag: `balance` comes first and `realBalance`
    // fourth.
    c->ForEachCell([&](const CellKey& key, const auto&) { keys.emplace_back(key.k, key.isGL); });
    EXPECT_EQ(keys.front(), std::make_pair(std::string_view("balance"), false));
    EXPECT_EQ(keys[3], std::make_pair(std::string_view("realBalance"), true));
}

// The text form the stores keep: a value read back from its text is the value written, bit for
// bit, and a text of the wrong kind changes nothing.
TEST(CellText, RoundTripsExactlyAndRefusesMalformedText) {
    Slot slot("QORM", "1");
    SlotCells& c = slot.cells;
    // Hard values for a text form: 0.1 + 0.2 needs 17 significant digits, -0.0 has a sign to keep,
    // and 5e-324 is the smallest positive double.
    for (double v : {0.1 + 0.2, 100000.0, 1e-9, 123456789.123456789, -0.0, 5e-324}) {
        SCOPED_TRACE(v);
        // `Restore` rather than `Set`, which would round to nine decimals and turn 5e-324 into 0
        // before the text was made.
        c.WinBalance.Restore(v);
        std::string text;
        AppendCellText(c.WinBalance, text);
        c.WinBalance.Restore(0);
        ASSERT_TRUE(RestoreCell(c.WinBalance, text));
        const double got = c.WinBalance.Get();
        // Compares bytes because -0.0 == 0.0 holds, so a lost sign would pass a plain comparison.
        EXPECT_EQ(std::memcmp(&v, &got, sizeof v), 0) << text;
    }
    std::string text;
    AppendCellText(c.SpinCount, text);
    EXPECT_EQ(text, "0");
    EXPECT_TRUE(RestoreCell(c.SpinCount, "-42"));
    EXPECT_EQ(c.SpinCount.Get(), -42);
    // Nothing to read, trailing characters, a fraction, a leading space, and a number beyond the
    // int64_t range; after each the cell must still hold -42.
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
    c.ForEachCell([&](const CellKey&, const auto&) { ++cells; });
    EXPECT_EQ(cells, kCellCount);
}

}  // namespace
}  // namespace qorm::player
