#pragma once
// ScriptedRandom: an IRandom that returns planned values and records every draw.
//
// Values are planned per stream name, first in first out. A draw from a stream without a
// planned value uses the stream's repeating value (SetRepeat) if it has one, and otherwise
// throws std::logic_error, so a test notices every draw it did not plan. An Intn value must lie
// in [0, n) and a Float64 value in [0, 1); anything else throws std::logic_error as well.
//
// Used by the engine's tests and meant for any caller that needs a spin with known draws (a
// simulator's regression cases). Not thread-safe: one spin on one thread.
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rng/random.hpp"

namespace qorm::engine::testing {

class ScriptedRandom final : public rng::IRandom {
  public:
    struct Draw {
        std::string name;
        bool isFloat = false;
        int64_t bound = 0;  // n of an Intn draw
        double value = 0;   // what was returned
        bool operator==(const Draw&) const = default;
    };

    // Plans values for `name` (integers for Intn draws, reals for Float64 draws).
    ScriptedRandom& Plan(std::string_view name, std::initializer_list<double> values);
    ScriptedRandom& Plan(std::string_view name, const std::vector<double>& values);
    // The value every unplanned draw from `name` returns.
    ScriptedRandom& SetRepeat(std::string_view name, double value);

    double Float64(std::string_view name) override;
    int64_t Intn(int64_t n, std::string_view name) override;

    // Every draw so far, in order.
    const std::vector<Draw>& Log() const { return log_; }
    // The stream names of the draws so far, in order.
    std::vector<std::string> Names() const;
    // Planned values not drawn yet, over all streams.
    size_t Pending() const;
    void ClearLog() { log_.clear(); }

  private:
    double next(std::string_view name);

    std::map<std::string, std::deque<double>, std::less<>> planned_;
    std::map<std::string, double, std::less<>> repeat_;
    std::vector<Draw> log_;
};

}  // namespace qorm::engine::testing
