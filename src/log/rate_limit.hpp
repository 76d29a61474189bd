#pragma once
// Lets at most `burst` log entries through per period of a clock's monotonic time and counts the
// ones held back, so that a fault met by every request (an unreachable store, a flood of bad
// requests) writes a few entries a period, the first of the next period saying how many were left
// out, at a fraction of the cost.
//
// Thread-safety: Admit may be called from any thread at once.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/clock.hpp"

namespace qorm::log {

class RateLimit {
  public:
    explicit RateLimit(const Clock& clock, std::chrono::milliseconds period = std::chrono::seconds(1),
                       int64_t burst = 1)
        : clock_(clock), period_(period), burst_(burst) {}

    // Whether an entry may be written now: then the number of entries held back since the last one
    // let through (0 for none); else nothing, and this one is counted.
    std::optional<int64_t> Admit() {
        const int64_t window =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Tick().time_since_epoch()).count() /
            period_.count();
        std::lock_guard lock(mu_);
        if (window != window_) {
            window_ = window;
            admitted_ = 0;
        }
        if (admitted_ >= burst_) {
            ++heldBack_;
            return std::nullopt;
        }
        ++admitted_;
        const int64_t held = heldBack_;
        heldBack_ = 0;
        return held;
    }

  private:
    const Clock& clock_;
    const std::chrono::milliseconds period_;
    const int64_t burst_;
    std::mutex mu_;
    int64_t window_ = -1;   // guarded by mu_
    int64_t admitted_ = 0;  // in the window; guarded by mu_
    int64_t heldBack_ = 0;  // guarded by mu_
};

}  // namespace qorm::log
