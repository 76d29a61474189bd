/*
 * Checks the JSON forms from the bottom up: number text first, then whole records, then reading a
 * CustomData back. The writing tests compare exact text, so key order, number layout and the
 * difference between null and [] are all fixed by them. The reading tests go through
 * UnmarshalJSON, which returns an empty optional on success and an error otherwise, and look at
 * the target in both cases, because what was read before a fault must stay. Round trips tie the
 * two directions together.
 */
#include "gamedata/result_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "base/number.hpp"

namespace qorm::gamedata {
namespace {

// Writes into an empty string, so the result is exactly what AppendFloat added. A refused value is
// reported here, but the caller still gets the string.
std::string Float(double v) {
    std::string s;
    EXPECT_TRUE(AppendFloat(s, v));
    return s;
}

TEST(WriteNumbers, Layout) {
    struct Case {
        double v;
        const char* text;
    };
    // The cases sit on both sides of the two switches to exponent form: 999999.99 is plain and
    // 1000000 becomes 1e+06, while 0.0001 is plain and 0.00002 becomes 2e-05. The exponent has a
    // sign and at least two digits.
    const Case cases[] = {
        {0, "0"},
        {-0.0, "-0"},
        {3, "3"},
        {0.5, "0.5"},
        {-1.5, "-1.5"},
        {123456.25, "123456.25"},
        {999999.99, "999999.99"},
        {100000, "100000"},
        {1000000, "1e+06"},
        {2000000, "2e+06"},
        {1234567.5, "1.2345675e+06"},
        {-2500000, "-2.5e+06"},
        {0.0001, "0.0001"},
        {0.00012345, "0.00012345"},
        {0.00002, "2e-05"},
        {0.00001, "1e-05"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e21, "1e+21"},
        {1e100, "1e+100"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {120.0 / 20, "6"},
        {0.123456789, "0.123456789"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Float(c.v), c.text);
        // The text must read back as the very same double. Since -0.0 equals 0, the sign of zero
        // is covered by the text comparison alone.
        EXPECT_EQ(std::strtod(c.text, nullptr), c.v);
    }
    std::string s;
    // JSON has no form for NaN or infinity, so the append must fail, and it must leave the string
    // as it was.
    EXPECT_FALSE(AppendFloat(s, std::nan("")));
    EXPECT_FALSE(AppendFloat(s, std::numeric_limits<double>::infinity()));
    EXPECT_EQ(s, "");
    // The lowest 64-bit value has no positive counterpart, so a writer that simply negates its
    // input would overflow here.
    AppendInt(s, INT64_MIN);
    EXPECT_EQ(s, "-9223372036854775808");
}

// The short way for amounts writes what the shortest-digits way writes, for amounts of nine
// decimals in every range, the doubles just beside them, sums and products as spins make them,
// and doubles of any bit pattern.
TEST(WriteNumbers, AmountsWayAgreesWithShortestDigits) {
    // Both writers return the end of their text, or null when they refuse the value, and the test
    // requires them to refuse together. The buffers are read only up to that end, so no terminator
    // is needed. A failed ASSERT leaves this lambda only, and the remaining values are still
    // tried.
    const auto same = [](double v) {
        char fast[kNumberRoom];
        char general[kNumberRoom];
        char* a = WriteFloat(fast, v);
        char* b = WriteFloatShortest(general, v);
        ASSERT_EQ(a == nullptr, b == nullptr) << v;
        if (a != nullptr) {
            ASSERT_EQ(std::string(fast, a), std::string(general, b)) << v;
        }
    };
    // The fixed seed gives the same values on every run, so a mismatch can be reproduced.
    std::mt19937_64 gen(17);
    for (int i = 0; i < 300000; ++i) {
        // A random power of two from 1 to 2^49 as the upper limit spreads the amounts over all
        // sizes instead of crowding them near the top. The largest is about 562949.95, below the
        // switch to exponent form at 1e6.
        const int64_t scale = int64_t{1} << (gen() % 50);
        const double amount =
            static_cast<double>(static_cast<int64_t>(gen() % static_cast<uint64_t>(scale))) / 1e9;
        for (double v : {amount, -amount, std::nextafter(amount, 0.0), std::nextafter(amount, 1e300)})
            same(v);
        same(ParseFloat64(amount * 0.37));
        same(amount * 0.37);
        same(amount + 0.1);
        // Random bits also yield NaN, infinities and very small numbers. Copying the bytes
        // reinterprets them without breaking the aliasing rules.
        uint64_t bits = gen();
        double any = 0;
        std::memcpy(&any, &bits, sizeof any);
        same(any);
    }
    // The borders of the plain layout, 1e-4 and 1e6, with the doubles just below them, where a
    // range check that is off by one step would show.
    for (double v : {0.0, -0.0, 1e-4, std::nextafter(1e-4, 0.0), 999999.999999999, std::nextafter(1e6, 0.0),
                     1e6, 0.000123456789, 123456.123456789, 1e15 / 1e9}) {
        same(v);
        same(-v);
    }
}

TEST(WriteNumbers, IntegerLists) {
    // The values lie where the digit count changes (9 and 10, 99 and 100) and at both ends of the
    // 64-bit range.
    IntList l{0, 9, 10, 99, 100, -1, -10, 128, INT64_MAX, INT64_MIN};
    for (int i = 0; i < 40; ++i) l.push_back(i % 10);  // more elements than one buffer fill
    std::string want = "[0,9,10,99,100,-1,-10,128,9223372036854775807,-9223372036854775808";
    for (int i = 0; i < 40; ++i) want += "," + std::to_string(i % 10);
    want += "]";
    CustomData d;
    d.BoardMul = {l, IntList::MakeEmpty()};
    const std::string text = MarshalJSON(d).value();
    // Searching with the key in front and the closing brackets behind pins the whole list, and
    // also shows the second, empty list as [].
    EXPECT_NE(text.find("\"boardMul\":[" + want + ",[]],"), std::string::npos) << text;
    CustomData back;
    ASSERT_FALSE(UnmarshalJSON(text, back).has_value());
    EXPECT_EQ(back.BoardMul, d.BoardMul);
}

TEST(WriteRecords, Shapes) {
    std::string s;
    AppendJSON(s, CardPos{2, 5});
    EXPECT_EQ(s, R"({"x":2,"y":5})");

    WinCombo c;
    c.Card = 3;
    c.WinPos = {CardPos{0, 1}, CardPos{0, 2}};
    c.WinGold = 0.5;
    c.Mul = 1;
    // AppendJSON adds to what the string holds, so the previous record has to go first.
    s.clear();
    AppendJSON(s, c);
    EXPECT_EQ(s, R"({"card":3,"winPos":[{"x":0,"y":1},{"x":0,"y":2}],"winGold":0.5,"mul":1})");

    // A default record still writes all its keys, with null for the lists that were never set.
    EXPECT_EQ(MarshalJSON(CustomData{}).value(),
              R"({"Tw":0,"Sstw":0,"SpinImage":null,"scatterNum":0,"boardMul":null,"Idx":0})");
    EXPECT_EQ(MarshalJSON(Images{}).value(), R"({"si":null})");
    // The same record with a present but empty list gives [], so the two states must be kept apart
    // when lists are copied or built.
    EXPECT_EQ(MarshalJSON(Images{ImageList::MakeEmpty()}).value(), R"({"si":[]})");
}

// The reals cover both number layouts: 2000000 is written as 2e+06, 999999.99 stays plain and
// 0.00002 becomes 2e-05. IsFree keeps its default, so one flag is written as false. kPaidImageText
// is the exact text of this image, and a change to either needs the other changed too.
ImagesItem PaidImage() {
    ImagesItem m;
    m.Cards = {IntList{1, 2}, IntList{3, 4}};
    m.WinGold = 2000000;
    m.TumbleWinGold = 999999.99;
    m.FreeGold = 0;
    m.FreeSpins = 10;
    m.GainedFreeSpins = 10;
    m.WonFreeSpins = true;
    m.WinCards = {IntList{0, 1}, IntList{1, 1}};
    m.Mul = {IntList{0, 1}, IntList{2, 128}};
    m.FreeMul = 1;
    m.TotalWinGold = 0.00002;
    WinCombo c;
    c.Card = 4;
    c.WinPos = {CardPos{0, 1}, CardPos{1, 1}};
    c.WinGold = 1;
    c.Mul = 6;
    m.WinCombo = {c};
    m.MaxWin = true;
    return m;
}

constexpr std::string_view kPaidImageText =
    R"({"cards":[[1,2],[3,4]],"winGold":2e+06,"tumbleWinGold":999999.99,"freeGold":0,"freeSpins":10,)"
    R"("gainedFreeSpins":10,"wonFreeSpins":true,"winCards":[[0,1],[1,1]],"mul":[[0,1],[2,128]],"freeMul":1,)"
    R"("totalWinGold":2e-05,"winCombo":[{"card":4,"winPos":[{"x":0,"y":1},{"x":1,"y":1}],"winGold":1,"mul":6}],)"
    R"("maxWin":true,"isFree":false})";

TEST(WriteRecords, ImageKeyOrderAndLists) {
    std::string s;
    ASSERT_TRUE(AppendJSON(s, PaidImage()));
    EXPECT_EQ(s, kPaidImageText);

    // A step that paid nothing, and the no-win image of a bought feature.
    ImagesItem nothing;
    // Here both lists are present and empty; the second image below leaves WinCombo unset, and so
    // it must come out as null.
    nothing.WinCards = IntGrid::MakeEmpty();
    nothing.WinCombo = List<WinCombo>::MakeEmpty();
    ImagesItem bought;
    bought.WinCards = IntGrid::MakeEmpty();
    const auto text_nothing = MarshalImages(ImageList{std::make_shared<ImagesItem>(nothing)}).value();
    const auto text_bought = MarshalImages(ImageList{std::make_shared<ImagesItem>(bought)}).value();
    EXPECT_NE(text_nothing.find(R"("winCards":[],)"), std::string::npos);
    EXPECT_NE(text_nothing.find(R"("winCombo":[],)"), std::string::npos);
    EXPECT_NE(text_bought.find(R"("winCards":[],)"), std::string::npos);
    EXPECT_NE(text_bought.find(R"("winCombo":null,)"), std::string::npos);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text_bought.rfind(R"({"si":[{"cards":null,)", 0), 0u);

    // Absent images and absent inner lists are null.
    ImagesItem holes;
    // The three states of an inner list side by side: filled, absent and empty, expected as [1],
    // null and [].
    holes.Cards = {IntList{1}, IntList{}, IntList::MakeEmpty()};
    const auto text = MarshalImages(ImageList{nullptr, std::make_shared<ImagesItem>(holes)}).value();
    EXPECT_EQ(text.rfind(R"({"si":[null,{"cards":[[1],null,[]],)", 0), 0u) << text;
    // The last 18 characters are the final key with its value, then the ends of the image, the
    // list and the outer object.
    EXPECT_EQ(text.substr(text.size() - 18), R"(,"isFree":false}]})");
}

TEST(WriteRecords, NonFiniteRealFails) {
    ImagesItem m = PaidImage();
    // The bad value sits deep inside, in a combo of an image in a list, so the failure has to be
    // passed up through every level until no text is returned at all.
    m.WinCombo[0].WinGold = std::nan("");
    EXPECT_FALSE(MarshalImages(ImageList{std::make_shared<ImagesItem>(m)}).has_value());
    CustomData d;
    d.Sstw = -std::numeric_limits<double>::infinity();
    EXPECT_FALSE(MarshalJSON(d).has_value());
}

TEST(ReadCustomData, RoundTrip) {
    CustomData d;
    d.Tw = 1234567.5;
    // Negative zero compares equal to zero, which is why the check after reading looks at the sign
    // bit.
    d.Sstw = -0.0;
    d.SpinImage = {std::make_shared<ImagesItem>(PaidImage()), nullptr, std::make_shared<ImagesItem>()};
    d.ScatterNum = 3;
    d.BoardMul = {IntList{0, 1, 2}, IntList{}, IntList::MakeEmpty()};
    d.Idx = 1;
    const std::string text = MarshalJSON(d).value();
    CustomData back;
    ASSERT_FALSE(UnmarshalJSON(text, back).has_value());
    EXPECT_EQ(back.Tw, d.Tw);
    EXPECT_TRUE(std::signbit(back.Sstw));
    // The list holds shared pointers and the reader creates new images, so comparing the pointers
    // themselves would fail even for equal contents.
    EXPECT_TRUE(SameImages(back.SpinImage, d.SpinImage));
    EXPECT_EQ(back.ScatterNum, 3);
    EXPECT_EQ(back.BoardMul, d.BoardMul);
    EXPECT_EQ(back.Idx, 1);
    // Writing the result again compares everything once more as text, where a null list that had
    // turned into [] would show.
    EXPECT_EQ(MarshalJSON(back).value(), text);
}

struct ReadCase {
    const char* name;
    const char* text;
    bool fails;
    std::function<void(const CustomData&)> check;
};

TEST(ReadCustomData, Rules) {
    const ReadCase cases[] = {
        {"unknown key skipped, null leaves the field", R"({"Idx":1,"winGold":{"a":[1,2]},"Tw":null})", false,
         [](const CustomData& d) {
             // winGold is a key of images and combos but not of the outer record, so its object is
             // skipped: the depth goes from 1 to 2 for the inner array and back to 0 before Tw is
             // read.
             EXPECT_EQ(d.Idx, 1);
             EXPECT_EQ(d.Tw, 7.5);
         }},
        {"absent image in SpinImage", R"({"SpinImage":[null,{"cards":[[1,2],[3,4]]}]})", false,
         [](const CustomData& d) {
             ASSERT_EQ(d.SpinImage.size(), 2u);
             // A null element keeps its place in the list as a null pointer, so later images do
             // not move up.
             EXPECT_EQ(d.SpinImage[0], nullptr);
             ImagesItem want;
             want.Cards = {IntList{1, 2}, IntList{3, 4}};
             ASSERT_NE(d.SpinImage[1], nullptr);
             EXPECT_EQ(*d.SpinImage[1], want);
             const std::string text = MarshalImages(d.SpinImage).value();
             EXPECT_EQ(text.rfind(R"({"si":[null,{"cards":[[1,2],[3,4]],"winGold":0,)", 0), 0u) << text;
         }},
        {"broken text keeps what was read", R"({"Tw":5,"Sstw":)", true,
         [](const CustomData& d) {
             // Tw was stored as soon as it arrived, so the missing value after Sstw cannot undo
             // it.
             EXPECT_EQ(d.Tw, 5);
             EXPECT_EQ(d.Sstw, 0);
             EXPECT_EQ(d.Idx, 9);
             EXPECT_TRUE(d.BoardMul.IsNull());
         }},
        {"broken inside an image keeps the partial image",
         R"({"scatterNum":2,"SpinImage":[{"freeSpins":4,"cards":[[1,2],[3,)", true,
         [](const CustomData& d) {
             EXPECT_EQ(d.ScatterNum, 2);
             ASSERT_EQ(d.SpinImage.size(), 1u);
             EXPECT_EQ(d.SpinImage[0]->FreeSpins, 4);
             // The text stops inside the second column. Its integers are still in the reader's
             // scratch buffer then, and FlushInts stores them after the failed parse; without that
             // call the 3 would be lost.
             EXPECT_EQ(d.SpinImage[0]->Cards, (IntGrid{IntList{1, 2}, IntList{3}}));
         }},
        {"integer field rejects a fraction and stops", R"({"scatterNum":1,"Idx":2.0,"Tw":3})", true,
         [](const CustomData& d) {
             // Parsing 2.0 as an integer stops at the point, so the value is refused even though
             // it is whole. The parse ends there and the later Tw is never reached.
             EXPECT_EQ(d.ScatterNum, 1);
             EXPECT_EQ(d.Idx, 9);
             EXPECT_EQ(d.Tw, 7.5);
         }},
        {"integer field rejects an exponent", R"({"Idx":1e2})", true,
         [](const CustomData& d) { EXPECT_EQ(d.Idx, 9); }},
        {"integer beyond 64 bits", R"({"Idx":9223372036854775808})", true,
         [](const CustomData& d) { EXPECT_EQ(d.Idx, 9); }},
        {"real field takes any number", R"({"Tw":1e2,"Sstw":-3})", false,
         [](const CustomData& d) {
             // A real accepts exponent and integer forms alike.
             EXPECT_EQ(d.Tw, 100);
             EXPECT_EQ(d.Sstw, -3);
         }},
        {"text where a number belongs", R"({"Tw":"5","Idx":1})", true,
         [](const CustomData& d) {
             // Quoted digits are not converted; the string is a fault, and Idx behind it stays
             // unread.
             EXPECT_EQ(d.Tw, 7.5);
             EXPECT_EQ(d.Idx, 9);
         }},
        {"object where a list belongs", R"({"SpinImage":{},"Idx":1})", true,
         [](const CustomData& d) { EXPECT_EQ(d.Idx, 9); }},
        {"keys are case-sensitive", R"({"tw":5,"idx":1,"IDX":2})", false,
         [](const CustomData& d) {
             // Keys that differ only in case count as unknown, so they are skipped without an
             // error.
             EXPECT_EQ(d.Tw, 7.5);
             EXPECT_EQ(d.Idx, 9);
         }},
        {"later key wins, lists replace", R"({"Idx":1,"Idx":2,"boardMul":[[1]],"boardMul":[null,[]]})", false,
         [](const CustomData& d) {
             // Opening a list assigns a new empty one first, so the [1] of the first boardMul is
             // gone and not extended. The result is one absent and one present, empty inner list.
             EXPECT_EQ(d.Idx, 2);
             ASSERT_EQ(d.BoardMul.size(), 2u);
             EXPECT_TRUE(d.BoardMul[0].IsNull());
             EXPECT_TRUE(d.BoardMul[1].IsPresent());
             EXPECT_TRUE(d.BoardMul[1].empty());
         }},
        {"empty list is present", R"({"SpinImage":[]})", false,
         [](const CustomData& d) {
             EXPECT_TRUE(d.SpinImage.IsPresent());
             EXPECT_TRUE(d.SpinImage.empty());
         }},
        {"deeply nested unknown values",
         R"({"zz":[[[[{"Tw":9,"q":[{}]}]]]],"Tw":1,"yy":{"a":{"b":{"c":null}}}})", false,
         [](const CustomData& d) { EXPECT_EQ(d.Tw, 1); }},
        {"unknown keys inside images and combos",
         R"({"SpinImage":[{"extra":[1,{"x":2}],"winCombo":[{"card":3,"bonus":{"a":1},"winPos":[{"x":1,"z":[],"y":2},null]},null]}]})",
         false,
         [](const CustomData& d) {
             ASSERT_EQ(d.SpinImage.size(), 1u);
             const auto& combos = d.SpinImage[0]->WinCombo;
             ASSERT_EQ(combos.size(), 2u);
             EXPECT_EQ(combos[0].Card, 3);
             // In a list of records, null gives a zero record, because positions and combos are
             // held by value; an image list gives a null pointer instead. The skipped z between x
             // and y must not disturb the position being filled.
             EXPECT_EQ(combos[0].WinPos, (List<CardPos>{CardPos{1, 2}, CardPos{0, 0}}));
             EXPECT_EQ(combos[1], WinCombo{});
         }},
        {"booleans", R"({"SpinImage":[{"maxWin":true,"isFree":false,"wonFreeSpins":1}]})", true,
         [](const CustomData& d) {
             ASSERT_EQ(d.SpinImage.size(), 1u);
             // The number 1 is no boolean and stops the parse, but the image already in the list
             // keeps the maxWin read before it.
             EXPECT_TRUE(d.SpinImage[0]->MaxWin);
             EXPECT_FALSE(d.SpinImage[0]->WonFreeSpins);
         }},
        {"null record leaves it", "null", false, [](const CustomData& d) { EXPECT_EQ(d.Idx, 9); }},
        {"top level not an object", "[1]", true, [](const CustomData& d) { EXPECT_EQ(d.Idx, 9); }},
        {"empty text", "", true, [](const CustomData& d) { EXPECT_EQ(d.Idx, 9); }},
        {"trailing garbage after the record", R"({"Idx":3} x)", true,
         [](const CustomData& d) { EXPECT_EQ(d.Idx, 3); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new record for each case, since some cases leave values behind even when they fail.
        CustomData d;
        d.Tw = 7.5;
        d.Idx = 9;
        const auto err = UnmarshalJSON(c.text, d);
        EXPECT_EQ(err.has_value(), c.fails) << (err ? err->message : "");
        if (err) {
            EXPECT_FALSE(err->message.empty());
        }
        c.check(d);
    }
}

// Nesting of any depth is read without recursion: no stack to overflow, whatever the text.
TEST(ReadCustomData, DeepNestingIsReadWithoutOverflow) {
    constexpr size_t kDepth = 200000;
    const std::string open(kDepth, '['), close(kDepth, ']');
    // Builds {"a":{"a": and so on around a single 0, the object counterpart of the nested arrays.
    const std::string objects = [] {
        std::string s;
        for (size_t i = 0; i < kDepth; ++i) s += "{\"a\":";
        s += "0";
        s += std::string(kDepth, '}');
        return s;
    }();
    {
        CustomData d;  // deep values under keys nobody reads are skipped whole
        // All levels of a skipped value share one frame and only its depth counter grows, here to
        // 200000. It must return to exactly 0, or Idx at the end would be taken for part of the
        // skipped value.
        EXPECT_FALSE(
            UnmarshalJSON(R"({"Tw":5,"x":)" + open + close + R"(,"y":)" + objects + R"(,"Idx":2})", d));
        EXPECT_EQ(d.Tw, 5);
        EXPECT_EQ(d.Idx, 2);
    }
    {
        CustomData d;  // deep values under an image's unknown key are skipped too
        // The outermost of these objects is the image itself; its key a is unknown, so the 199999
        // objects inside are skipped.
        EXPECT_FALSE(UnmarshalJSON(R"({"Tw":5,"SpinImage":[)" + objects + "]}", d));
        EXPECT_EQ(d.Tw, 5);
        EXPECT_EQ(d.SpinImage.size(), 1u);
    }
    // boardMul takes two levels of arrays, so the third bracket is the fault in the first text.
    // The second is nested under an unknown key and simply ends before any bracket is closed.
    for (const std::string& text :
         {R"({"Tw":5,"boardMul":)" + open + close + "}", R"({"Tw":5,"x":)" + open}) {
        CustomData d;  // a shape the reader does not take, or a text cut short: a fault, read up to it
        EXPECT_TRUE(UnmarshalJSON(text, d).has_value());
        EXPECT_EQ(d.Tw, 5);
    }
}

TEST(ReadCustomData, FreshRecordFromBrokenText) {
    CustomData d;
    const auto err = UnmarshalJSON(R"({"Tw":5,"Sstw":)", d);
    ASSERT_TRUE(err.has_value());
    // The text is 15 characters long, so the offset points at its end, where the value of Sstw was
    // expected.
    EXPECT_EQ(err->offset, 15u);
    EXPECT_EQ(d.Tw, 5);
    // The partly filled record is still a complete one for the writer: fields that were not
    // reached have their defaults.
    EXPECT_EQ(MarshalJSON(d).value(),
              R"({"Tw":5,"Sstw":0,"SpinImage":null,"scatterNum":0,"boardMul":null,"Idx":0})");
}

}  // namespace
}  // namespace qorm::gamedata
