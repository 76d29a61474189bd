#pragma once
// Test helpers for the request chain: an environment that records what the chain writes, with a
// fixed wall clock and a monotonic clock that advances 42 µs per reading, request builders, and
// a tap on the process-wide logger.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/context.hpp"

namespace qorm::http::testing {

struct Alert {
    std::string service;
    std::string message;
    int64_t t;
};

// Records standard output and error writes and alerts; thread-safe.
class Recorder {
  public:
    // 2024-03-05 14:07:09 UTC.
    static constexpr std::chrono::seconds kNow{1709647629};
    static constexpr std::chrono::microseconds kTick{42};

    Env MakeEnv(std::string server_name = "qorm-test");

    std::vector<std::string> Out() const;
    std::vector<std::string> Err() const;
    std::vector<Alert> Alerts() const;

  private:
    // Wall time fixed at kNow; each monotonic reading kTick after the one before.
    class StepClock final : public Clock {
      public:
        WallTime Now() const override { return WallTime(kNow); }
        MonoTime Tick() const override { return MonoTime(kTick * ticks_.fetch_add(1)); }

      private:
        mutable std::atomic<int64_t> ticks_{0};
    };

    StepClock clock_;
    mutable std::mutex mu_;
    std::vector<std::string> out_;  // guarded by mu_
    std::vector<std::string> err_;  // guarded by mu_
    std::vector<Alert> alerts_;     // guarded by mu_
};

// A request with the given method and target; "Host: localhost:8080", peer 127.0.0.1.
Request MakeRequest(boost::beast::http::verb method, std::string_view target, std::string body = {},
                    std::vector<std::pair<std::string, std::string>> headers = {});

// The process-wide logger, writing every level to a temporary file. Start() installs it once
// per process; Mark() and Since() read what was logged after a point.
class LogTap {
  public:
    static void Start();
    static std::size_t Mark();
    static std::string Since(std::size_t mark);
    // Number of entries at error level in `text`.
    static int ErrorEntries(std::string_view text);
};

}  // namespace qorm::http::testing
