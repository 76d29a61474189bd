/*
 * Runs ParseFloat64 over a table of inputs and expected results.
 */
#include "base/number.hpp"

#include <gtest/gtest.h>

namespace qorm {
namespace {

TEST(Number, ParseFloat64RoundsToNineDecimalsHalfAwayFromZero) {
    struct Case {
        double in, want;
    };
    for (const Case& c : {Case{0.1 + 0.2, 0.3}, Case{2.0000000005, 2.000000001}, Case{6e-10, 1e-9},
                          Case{-6e-10, -1e-9}, Case{1e-10, 0}, Case{1.23456789049, 1.23456789},
                          Case{1.2345678906, 1.234567891}, Case{99998, 99998}}) {
        SCOPED_TRACE(c.in);
        // Exact comparison works here: a whole number divided by 1e9 gives the double nearest that
        // decimal, which is also what the literal yields.
        EXPECT_EQ(ParseFloat64(c.in), c.want);
    }
}

}  // namespace
}  // namespace qorm
