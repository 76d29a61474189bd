/*
 * Checks that header names match in any case, that the first uid wins, and that a missing token
 * reads as empty.
 */
#include "http/caller.hpp"

#include <gtest/gtest.h>

namespace qorm::http {
namespace {

TEST(Caller, HeadersMatchWithoutCaseAndFirstValueWins) {
    Headers h;
    h.insert("UID", "100001");
    h.insert("uid", "100002");
    h.insert("Gt", "QORM");
    const ops::Caller c = CallerOf(h);
    EXPECT_EQ(c.uid, "100001");
    EXPECT_EQ(c.gameType, "QORM");
    EXPECT_EQ(c.token, "");
}

}  // namespace
}  // namespace qorm::http
