#include "support/game_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/number.hpp"

namespace qorm::testing {

double Nine(double v) { return ParseFloat64(v); }

Wallets Wallets::Settle(double cost, double win) const {
    Wallets w = *this;
    double& wallet = cost <= second ? w.second : w.main;
    wallet = Nine(wallet + (win - cost));
    return w;
}

HeaderList Login(HttpClient& client) {
    auth2::AuthReq req;
    req.set_gametype("QORM");
    auth2::AuthRet ret;
    EXPECT_TRUE(ret.ParseFromString(client.Post("/auth/auth", req.SerializeAsString()).body));
    return {{"uid", ret.user().uid()}, {"gt", "QORM"}, {"token", ret.token()}};
}

slot::SpinRet Spin(HttpClient& client, const HeaderList& who, double bet, int32_t mode) {
    slot::SpinReq req;
    req.set_bet(bet);
    req.set_mode(mode);
    auto reply = client.Post("/qorm/slot/spin", req.SerializeAsString(), who);
    EXPECT_EQ(reply.status, 200);
    slot::SpinRet ret;
    EXPECT_TRUE(ret.ParseFromString(reply.body));
    return ret;
}

slot::BuyFreeRet Buy(HttpClient& client, const HeaderList& who, double bet, int64_t count) {
    slot::BuyFreeReq req;
    req.set_bet(bet);
    req.set_count(count);
    req.set_buybonus(100);
    slot::BuyFreeRet ret;
    EXPECT_TRUE(ret.ParseFromString(client.Post("/qorm/slot/buyFree", req.SerializeAsString(), who).body));
    return ret;
}

slot::GetInfoRet Info(HttpClient& client, const HeaderList& who) {
    slot::GetInfoRet ret;
    EXPECT_TRUE(ret.ParseFromString(client.Post("/qorm/slot/getInfo", "", who).body));
    return ret;
}

double Balance(HttpClient& client, const HeaderList& who) { return Info(client, who).balance(); }

std::vector<slot::SpinRet> SpinAtOnce(const std::vector<uint16_t>& ports, const HeaderList& who, int threads,
                                      int each) {
    std::mutex mu;
    std::vector<slot::SpinRet> replies;
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            HttpClient client(ports[static_cast<size_t>(t) % ports.size()]);
            for (int i = 0; i < each; ++i) {
                slot::SpinRet r = Spin(client, who, 1);
                std::lock_guard lock(mu);
                replies.push_back(std::move(r));
            }
        });
    }
    for (auto& th : running) th.join();
    return replies;
}

std::optional<Wallets> SerialOrder(const std::vector<slot::SpinRet>& replies, bool& exhausted) {
    // From a balance and the free spins left, the next reply is one whose balance is the balance
    // minus the cost plus its win. Zero-win free spins leave the balance as it was, so several
    // replies can fit one step. A free spin also counts down: it leaves one spin fewer, more after an
    // extension, or none at the maximum win. Replies alike in balance, win and count are
    // interchangeable, so only one of them is tried. The search steps back when a choice leads
    // nowhere and is bounded.
    std::vector<bool> used(replies.size(), false);
    auto follows = [&](int32_t left, const slot::SpinRet& r) {
        return left == 0 || r.free() == left - 1 || r.free() >= left ||
               (r.free() == 0 && r.spinlist().find("\"maxWin\":true") != std::string::npos);
    };
    Wallets final;
    long budget = 5'000'000;
    std::function<bool(Wallets, int32_t, size_t)> chain = [&](Wallets w, int32_t left, size_t done) {
        if (done == replies.size()) {
            final = w;
            return true;
        }
        const double cost = left > 0 ? 0 : 1;
        std::vector<size_t> fits;
        for (size_t i = 0; i < replies.size(); ++i) {
            if (used[i] || !follows(left, replies[i])) continue;
            if (replies[i].balance() != w.Settle(cost, replies[i].mul()).Total()) continue;
            bool twin = std::any_of(fits.begin(), fits.end(), [&](size_t j) {
                return replies[j].balance() == replies[i].balance() && replies[j].mul() == replies[i].mul() &&
                       replies[j].free() == replies[i].free();
            });
            if (!twin) fits.push_back(i);
        }
        std::sort(fits.begin(), fits.end(),
                  [&](size_t a, size_t b) { return replies[a].free() > replies[b].free(); });
        for (size_t i : fits) {
            if (--budget < 0) return false;
            used[i] = true;
            if (chain(w.Settle(cost, replies[i].mul()), replies[i].free(), done + 1)) return true;
            used[i] = false;
        }
        return false;
    };
    exhausted = false;
    if (chain(Wallets{}, 0, 0)) return final;
    exhausted = budget < 0;
    return std::nullopt;
}

}  // namespace qorm::testing
