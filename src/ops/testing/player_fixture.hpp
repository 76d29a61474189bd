#pragma once
// A registry with one logged-in player, and request headers for it.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "ops/caller.hpp"
#include "player/login.hpp"
#include "player/registry.hpp"

namespace qorm::ops::test_support {

class PlayerFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        auth2::AuthReq req;
        req.set_gametype("QORM");
        auto ret = player::Auth(registry_, req);
        uid_ = ret.user().uid();
        token_ = ret.token();
    }
    static Caller Who(std::string_view gt, std::string_view uid, std::string_view token) {
        return {std::string(uid), std::string(gt), std::string(token)};
    }
    Caller Good() const { return Who("QORM", uid_, token_); }
    player::Slot::Guard Cells() { return registry_.GetSlot("QORM", uid_)->Lock(); }

    player::Registry registry_;
    std::string uid_, token_;
};

}  // namespace qorm::ops::test_support
