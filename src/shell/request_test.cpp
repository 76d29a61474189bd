/*
 * Pins the text of order ids and the nine-decimal rounding of amounts.
 */
#include "shell/request.hpp"

#include <gtest/gtest.h>

namespace qorm::shell {
namespace {

TEST(Request, OrderIdIsUidFollowedByBase32Millis) {
    EXPECT_EQ(GenOrderIDAt("100001", 32), "10000110");
    EXPECT_EQ(GenOrderIDAt("100001", 31), "100001v");
    EXPECT_EQ(GenOrderIDAt("", 0), "0");
    // The leading 7 is the uid; 1765432109876 gives the nine base 32 digits 1jc5v8apk.
    EXPECT_EQ(GenOrderIDAt("7", 1765432109876), "71jc5v8apk");
    const ManualClock clock(ManualClock::WallTime(std::chrono::milliseconds(1765432109876)));
    EXPECT_EQ(GenOrderID("7", clock), "71jc5v8apk");
}

TEST(Request, ParseFloat64RoundsToNineDecimalsHalfAwayFromZero) {
    struct Case {
        double in, want;
    };
    for (const Case& c : {Case{0.1 + 0.2, 0.3}, Case{2.0000000005, 2.000000001}, Case{6e-10, 1e-9},
                          Case{-6e-10, -1e-9}, Case{1e-10, 0}, Case{1.23456789049, 1.23456789},
                          Case{1.2345678906, 1.234567891}, Case{99998, 99998}}) {
        SCOPED_TRACE(c.in);
        // Exact equality holds because dividing a whole number by 1e9 rounds to the same double as
        // the decimal literal.
        EXPECT_EQ(ParseFloat64(c.in), c.want);
    }
}

}  // namespace
}  // namespace qorm::shell
