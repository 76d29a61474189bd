/*
 * Derives the Unix-time readings from the virtual Now(), so every Clock subclass shares them, and
 * backs SystemClock() with the standard library's clocks.
 */
#include "base/clock.hpp"

namespace qorm {
namespace {

class System final : public Clock {
  public:
    WallTime Now() const override { return std::chrono::system_clock::now(); }
    MonoTime Tick() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

int64_t Clock::UnixSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
}

int64_t Clock::UnixMillis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count();
}

const Clock& SystemClock() {
    // Built once, on the first call, even when several threads arrive together.
    static const System clock;
    return clock;
}

}  // namespace qorm
