#pragma once
// Lets one log entry through per period of a clock's monotonic time and counts the ones held back,
// so that a fault met by every request (an unreachable store, a flood of bad requests) writes one
// entry a period that says how many it stands for, at a fraction of the cost.
//
// Thread-safety: Admit may be called from any thread at once; it takes no lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "base/clock.hpp"

namespace qorm::log {

class RateLimit {
  public:
    explicit RateLimit(const Clock& clock, std::chrono::milliseconds period = std::chrono::seconds(1))
        : clock_(clock), period_(period) {}

    // Whether an entry may be written now: then the number of entries held back since the last one
    // let through (0 for none); else nothing, and this one is counted.
    std::optional<int64_t> Admit() {
        const int64_t now =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Tick().time_since_epoch()).count() /
            period_.count();
        int64_t last = last_.load(std::memory_order_relaxed);
        if (last == now || !last_.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
            heldBack_.fetch_add(1, std::memory_order_relaxed);
            return std::nullopt;
        }
        return heldBack_.exchange(0, std::memory_order_relaxed);
    }

  private:
    const Clock& clock_;
    const std::chrono::milliseconds period_;
    std::atomic<int64_t> last_{-1};
    std::atomic<int64_t> heldBack_{0};
};

}  // namespace qorm::log
