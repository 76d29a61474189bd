/*
 * Plays back planned values and logs each draw it returns. Float64 and Intn both take their value
 * from next, check it against their range and only then log it, so a rejected value has left its
 * queue but does not appear in the log. Integers and reals share one queue per name, stored as
 * doubles.
 */
#include "engine/testing/scripted_random.hpp"

#include <stdexcept>

#include "fmt/format.h"

namespace qorm::engine::testing {

ScriptedRandom& ScriptedRandom::Plan(std::string_view name, std::initializer_list<double> values) {
    return Plan(name, std::vector<double>(values));
}

ScriptedRandom& ScriptedRandom::Plan(std::string_view name, const std::vector<double>& values) {
    auto it = planned_.find(name);
    if (it == planned_.end()) it = planned_.emplace(std::string(name), std::deque<double>{}).first;
    // New values go behind those still waiting, so a test can build up a spin by planning the same
    // stream several times.
    it->second.insert(it->second.end(), values.begin(), values.end());
    return *this;
}

ScriptedRandom& ScriptedRandom::SetRepeat(std::string_view name, double value) {
    repeat_.insert_or_assign(std::string(name), value);
    return *this;
}

double ScriptedRandom::next(std::string_view name) {
    // An emptied queue stays in the map, so the empty check is what lets a used-up stream fall
    // through to its repeating value.
    if (auto it = planned_.find(name); it != planned_.end() && !it->second.empty()) {
        const double v = it->second.front();
        it->second.pop_front();
        return v;
    }
    if (auto it = repeat_.find(name); it != repeat_.end()) return it->second;
    throw std::logic_error(fmt::format("unplanned draw from \"{}\" (draw {})", name, log_.size() + 1));
}

double ScriptedRandom::Float64(std::string_view name) {
    const double v = next(name);
    // Written as a negation so that NaN, which fails both comparisons, is rejected too.
    if (!(v >= 0 && v < 1))
        throw std::logic_error(fmt::format("planned real {} from \"{}\" is outside [0, 1)", v, name));
    log_.push_back({std::string(name), true, 0, v});
    return v;
}

int64_t ScriptedRandom::Intn(int64_t n, std::string_view name) {
    const double v = next(name);
    const auto i = static_cast<int64_t>(v);
    // Comparing the value with its truncated form catches fractions: 2.5 becomes 2 and no longer
    // matches.
    if (static_cast<double>(i) != v || i < 0 || i >= n) {
        throw std::logic_error(
            fmt::format("planned value {} from \"{}\" is not an integer in [0, {})", v, name, n));
    }
    log_.push_back({std::string(name), false, n, v});
    return i;
}

std::vector<std::string> ScriptedRandom::Names() const {
    std::vector<std::string> names;
    names.reserve(log_.size());
    for (const auto& d : log_) names.push_back(d.name);
    return names;
}

size_t ScriptedRandom::Pending() const {
    size_t n = 0;
    for (const auto& [name, values] : planned_) n += values.size();
    return n;
}

}  // namespace qorm::engine::testing
