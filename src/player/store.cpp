#include "player/store.hpp"

#include "log/log.hpp"
#include "player/token.hpp"

namespace qorm::player {

boost::asio::awaitable<std::optional<std::string>> Store::ReadToken(std::string gameType, std::string uid) {
    std::unique_ptr<Lease> lease = co_await Read(std::move(gameType), std::move(uid));
    if (!lease) co_return std::nullopt;
    co_return std::string(lease->cells().Token.Get());
}

boost::asio::awaitable<bool> Store::MayHoldToken(std::string gameType, std::string uid, std::string token) {
    const std::optional<std::string> held = co_await ReadToken(std::move(gameType), std::move(uid));
    co_return held&& TokenEquals(token, *held);
}

boost::asio::awaitable<std::optional<std::string>> Store::OperatorUid(std::string /*ops*/,
                                                                      std::string /*user*/) {
    throw StoreError("this store keeps no operators' players");
    co_return std::nullopt;
}

boost::asio::awaitable<std::string> Store::BindOperatorUid(std::string /*ops*/, std::string /*user*/,
                                                           std::string /*uid*/) {
    throw StoreError("this store keeps no operators' players");
    co_return std::string();
}

void Store::LogFailure(std::string_view operation, const StoreError& failure) {
    // An unreachable store fails every request; one error entry (with its stack) a second says as
    // much as thousands, and costs far less.
    const std::optional<int64_t> skipped = failures_.Admit();
    if (!skipped) return;
    if (*skipped > 0) {
        QLOG_ERRORF("store failure in {}: {} ({} more since the last entry)", operation, failure.what(),
                    *skipped);
    } else {
        QLOG_ERRORF("store failure in {}: {}", operation, failure.what());
    }
}

}  // namespace qorm::player
