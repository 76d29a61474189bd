#include "player/store.hpp"

#include <atomic>
#include <chrono>

#include "log/log.hpp"

namespace qorm::player {

boost::asio::awaitable<std::optional<std::string>> Store::ReadToken(std::string gameType, std::string uid) {
    std::unique_ptr<Lease> lease = co_await Read(std::move(gameType), std::move(uid));
    if (!lease) co_return std::nullopt;
    co_return std::string(lease->cells().Token.Get());
}

void LogStoreFailure(std::string_view operation, const StoreError& failure) {
    // An unreachable store fails every request; one error entry (with its stack) a second says as
    // much as thousands, and costs far less.
    static std::atomic<int64_t> lastSecond{0};
    static std::atomic<int64_t> leftOut{0};
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    int64_t last = lastSecond.load(std::memory_order_relaxed);
    if (last == now || !lastSecond.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
        leftOut.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const int64_t skipped = leftOut.exchange(0, std::memory_order_relaxed);
    if (skipped > 0) {
        QLOG_ERRORF("store failure in {}: {} ({} more since the last entry)", operation, failure.what(),
                    skipped);
    } else {
        QLOG_ERRORF("store failure in {}: {}", operation, failure.what());
    }
}

}  // namespace qorm::player
