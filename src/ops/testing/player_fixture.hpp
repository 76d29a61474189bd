/*
 * Before each test, `SetUp` logs in through `Auth` and keeps the uid and token it gets back, from
 * which `Good` builds a caller and `Cells` finds the slot.
 */
#pragma once
// A memory store with one logged-in player, and request headers for it.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/testing/run_now.hpp"
#include "ops/caller.hpp"
#include "player/login.hpp"
#include "player/memory_store.hpp"

namespace qorm::ops::test_support {

using qorm::testing_support::RunNow;

class PlayerFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        auth2::AuthReq req;
        req.set_gametype("QORM");
        auto ret = qorm::testing_support::RunNow(player::Auth(store_, req));
        uid_ = ret.user().uid();
        token_ = ret.token();
    }
    static Caller Who(std::string_view gt, std::string_view uid, std::string_view token) {
        // The first two arguments change places here; both are strings, so a mix-up would still
        // compile.
        return {std::string(uid), std::string(gt), std::string(token)};
    }
    Caller Good() const { return Who("QORM", uid_, token_); }
    player::SlotCells* Cells() { return &registry_.GetSlot("QORM", uid_)->cells; }

    // Must stay declared before `registry_`, which is initialized from it.
    player::MemoryStore store_;
    player::Registry& registry_ = store_.registry();
    std::string uid_, token_;
};

}  // namespace qorm::ops::test_support
