#pragma once
// A player's side of the game routes through HttpClient, and the money rules to check replies by:
// at bet 1 a spin's `mul` is exactly its win; a spin costs its bet, 0 while free spins are left, or
// 100 bets when it starts a bought series; every reply's balance is the previous balance minus the
// cost plus the win, to nine decimals.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "auth2.pb.h"
#include "http/testing/http_client.hpp"
#include "slot.pb.h"

namespace qorm::testing {

using http::testing::HeaderList;
using http::testing::HttpClient;

double Nine(double v);

// The two wallets as the server keeps them: a spin is settled on the second wallet when that covers
// its cost, else on the main one, in one addition of win minus cost held to nine decimals.
struct Wallets {
    double main = 100000, second = 0;
    Wallets Settle(double cost, double win) const;
    double Total() const { return main + second; }
};

// Logs in under "QORM"; the identity headers of the new player.
HeaderList Login(HttpClient& client);
slot::SpinRet Spin(HttpClient& client, const HeaderList& who, double bet, int32_t mode = 0);
slot::BuyFreeRet Buy(HttpClient& client, const HeaderList& who, double bet, int64_t count);
slot::GetInfoRet Info(HttpClient& client, const HeaderList& who);
double Balance(HttpClient& client, const HeaderList& who);

// Spins of one player at bet 1 from `threads` connections at once, connection t to ports[t % n],
// `each` spins per connection; every reply, in the order they came.
std::vector<slot::SpinRet> SpinAtOnce(const std::vector<uint16_t>& ports, const HeaderList& who, int threads,
                                      int each);

// Whether replies of bet-1 spins of one player, sent concurrently from a fresh slot, fit one serial
// order in which every balance follows from the one before: the wallets after the last, nullopt
// when no order fits. `exhausted` is set when the search ran out of its bound before deciding.
std::optional<Wallets> SerialOrder(const std::vector<slot::SpinRet>& replies, bool& exhausted);

}  // namespace qorm::testing
