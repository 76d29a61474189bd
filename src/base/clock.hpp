#pragma once
// The one source of time.
//
// Wall time is what people and logs read (log entries, order ids, the HTTP date, slot lookup
// times, log-file backup stamps); monotonic time measures durations (request latency). Whatever
// reads a clock is handed one: `main` passes SystemClock(), tests a ManualClock (or a clock of
// their own), so that a test can pin every time the server shows.
//
// Thread-safety: every Clock may be read from any thread.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace qorm {

class Clock {
  public:
    using WallTime = std::chrono::system_clock::time_point;
    using MonoTime = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual WallTime Now() const = 0;
    virtual MonoTime Tick() const = 0;

    // Now() as whole seconds / milliseconds since the Unix epoch (truncated).
    int64_t UnixSeconds() const;
    int64_t UnixMillis() const;
};

// The operating system's clocks.
const Clock& SystemClock();

// A clock that moves only when told to. Starts at the given wall time and at monotonic time 0.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(WallTime start = WallTime()) : wall_(start.time_since_epoch().count()) {}

    WallTime Now() const override { return WallTime(WallTime::duration(wall_.load())); }
    MonoTime Tick() const override { return MonoTime(MonoTime::duration(mono_.load())); }

    // Moves both clocks forward by `d`.
    void Advance(std::chrono::nanoseconds d) {
        wall_ += std::chrono::duration_cast<WallTime::duration>(d).count();
        mono_ += std::chrono::duration_cast<MonoTime::duration>(d).count();
    }
    // Sets the wall clock (the monotonic one never goes back).
    void SetNow(WallTime t) { wall_ = t.time_since_epoch().count(); }

  private:
    std::atomic<WallTime::rep> wall_;
    std::atomic<MonoTime::rep> mono_{0};
};

}  // namespace qorm
