/*
 * Drives RateLimit with a hand-moved clock, first with the default burst of one and then with
 * three, checking both which entries are admitted and the held-back count returned.
 */
#include "log/rate_limit.hpp"

#include <gtest/gtest.h>

namespace qorm::log {
namespace {

TEST(RateLimit, OneEntryAPeriodThenTheCountHeldBack) {
    ManualClock clock;
    clock.Advance(std::chrono::milliseconds(1500));
    RateLimit limit(clock);
    EXPECT_EQ(limit.Admit(), 0);
    EXPECT_EQ(limit.Admit(), std::nullopt);
    EXPECT_EQ(limit.Admit(), std::nullopt);
    clock.Advance(std::chrono::milliseconds(499));  // still the same second
    EXPECT_EQ(limit.Admit(), std::nullopt);
    // Windows are whole periods of clock time, not counted from the first entry: 1999 ms is still
    // window 1, 2000 ms opens window 2.
    clock.Advance(std::chrono::milliseconds(1));
    EXPECT_EQ(limit.Admit(), 3);
    clock.Advance(std::chrono::seconds(5));
    EXPECT_EQ(limit.Admit(), 0);

    RateLimit three(clock, std::chrono::seconds(1), 3);
    clock.Advance(std::chrono::seconds(1));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(three.Admit(), 0);
    EXPECT_EQ(three.Admit(), std::nullopt);
    EXPECT_EQ(three.Admit(), std::nullopt);
    clock.Advance(std::chrono::seconds(1));
    EXPECT_EQ(three.Admit(), 2);
    EXPECT_EQ(three.Admit(), 0);
}

}  // namespace
}  // namespace qorm::log
