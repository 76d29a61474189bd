/*
 * Checks order ids against known base 32 values, with a manual clock for GenOrderID.
 */
#include "ops/order_id.hpp"

#include <gtest/gtest.h>

namespace qorm::ops {
namespace {

TEST(OrderId, IsUidFollowedByBase32Millis) {
    // 32 is 1 * 32 + 0, so its digits are "10".
    EXPECT_EQ(GenOrderIDAt("100001", 32), "10000110");
    EXPECT_EQ(GenOrderIDAt("100001", 31), "100001v");
    EXPECT_EQ(GenOrderIDAt("", 0), "0");
    EXPECT_EQ(GenOrderIDAt("7", 1765432109876), "71jc5v8apk");
    const ManualClock clock(ManualClock::WallTime(std::chrono::milliseconds(1765432109876)));
    EXPECT_EQ(GenOrderID("7", clock), "71jc5v8apk");
}

}  // namespace
}  // namespace qorm::ops
