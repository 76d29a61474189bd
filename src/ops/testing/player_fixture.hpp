#pragma once
// A registry with one logged-in player, and request headers for it.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "player/login.hpp"
#include "player/registry.hpp"
#include "shell/request.hpp"

namespace qorm::ops::test_support {

class PlayerFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        auth2::AuthReq req;
        req.set_gametype("QORM");
        auto ret = player::Auth(registry_, {}, req);
        uid_ = ret.user().uid();
        token_ = ret.token();
    }
    static shell::Headers Headers(std::string_view gt, std::string_view uid, std::string_view token) {
        shell::Headers h;
        if (!gt.empty()) h.set("gt", std::string(gt));
        if (!uid.empty()) h.set("uid", std::string(uid));
        if (!token.empty()) h.set("token", std::string(token));
        return h;
    }
    shell::Headers Good() const { return Headers("QORM", uid_, token_); }
    player::Slot::Guard Cells() { return registry_.GetSlot("QORM", uid_)->Lock(); }

    player::Registry registry_;
    std::string uid_, token_;
};

}  // namespace qorm::ops::test_support
