/*
 * Answers the engine's questions about reel windows, pays and free-spin awards from the loaded
 * records. updateReelWeight derives running sums from ReelWeight, Stop searches them for a weight
 * value, and Randmon reads the window from that stop. Finalize spreads the pay map into a flat
 * table through PayIn; GetOdds indexes that table and goes back to PayIn outside its bounds. Both
 * derived copies must be rebuilt after their source values change, because the look-ups do not
 * compare the values.
 */
#include "gamedata/game_config.hpp"

#include <algorithm>
#include <charconv>

namespace qorm::gamedata {

int64_t ReelInfo::Stop(int64_t i, int64_t randin) const {
    if (i < 0 || static_cast<size_t>(i) >= ReelWeight.size()) return -1;
    const auto& weights = ReelWeight[i];
    // Fast path: running sums are non-decreasing when no weight is negative.
    if (static_cast<size_t>(i) < CumWeight.size() && CumWeight[i].size() == weights.size()) {
        const auto& cum = CumWeight[i];
        if (cum.empty() || randin >= cum.back()) return -1;
        // upper_bound finds the first sum strictly above randin, so zero-weight stops are skipped:
        // weights 0, 3, 1 give sums 0, 3, 4, and randin 0 lands on stop 1.
        return std::upper_bound(cum.begin(), cum.end(), randin) - cum.begin();
    }
    int64_t w = 0;
    for (size_t s = 0; s < weights.size(); ++s) {
        w += weights[s];
        if (randin < w) return static_cast<int64_t>(s);
    }
    return -1;
}

std::vector<int64_t> ReelInfo::Randmon(int64_t i, int64_t randin) const {
    // Clamped before the cast, since a negative Row would turn into a huge size.
    std::vector<int64_t> window(static_cast<size_t>(std::max<int64_t>(Row, 0)), 0);
    const int64_t stop = Stop(i, randin);
    if (stop < 0 || static_cast<size_t>(i) >= Reel.size() || Reel[i].empty()) return window;
    const auto& strip = Reel[i];
    const auto len = static_cast<int64_t>(strip.size());
    for (size_t m = 0; m < window.size(); ++m) {
        // The modulo wraps past the strip's end and also brings a stop beyond a shorter strip back
        // into range.
        window[m] = strip[(stop + static_cast<int64_t>(m)) % len];
    }
    return window;
}

void updateReelWeight(ReelInfo& reel, int64_t row) {
    reel.Row = row;
    reel.AllWeight.assign(reel.ReelWeight.size(), 0);
    reel.CumWeight.assign(reel.ReelWeight.size(), {});
    for (size_t c = 0; c < reel.ReelWeight.size(); ++c) {
        const auto& weights = reel.ReelWeight[c];
        int64_t sum = 0;
        bool monotone = true;
        std::vector<int64_t> cum;
        cum.reserve(weights.size());
        for (int64_t w : weights) {
            if (w < 0) monotone = false;
            sum += w;
            cum.push_back(sum);
        }
        reel.AllWeight[c] = sum;
        // Left empty when a weight is negative: Stop() then walks the weights one by one.
        if (monotone) reel.CumWeight[c] = std::move(cum);
    }
    reel.WildWeightTotal = 0;
    for (int64_t w : reel.WildWeight) reel.WildWeightTotal += w;
}

std::pair<const ReelConfig&, int64_t> GameData::GetAxisConfig(int64_t idx) const {
    // A null entry counts as missing. The returned reference points into the shared entry, so it
    // is valid while that entry lives.
    if (idx >= 0 && static_cast<size_t>(idx) < ReelConfigs.size() && ReelConfigs[idx]) {
        return {*ReelConfigs[idx], idx};
    }
    if (!ReelConfigs.empty() && ReelConfigs[0]) return {*ReelConfigs[0], 0};
    static const ReelConfig kEmpty;
    return {kEmpty, 0};
}

int64_t GameData::PayIn(const std::map<int64_t, std::map<int64_t, int64_t>>& odds, int64_t code,
                        int64_t count) {
    auto row = odds.find(code);
    if (row == odds.end()) return 0;
    // With counts 8, 10, 12 listed, count 11 finds 12 here and the step back gives 10's pay.
    auto it = row->second.upper_bound(count);
    if (it == row->second.begin()) return 0;
    return std::prev(it)->second;
}

int64_t GameData::GetOdds(int64_t code, int64_t count) const {
    if (!pays_.empty() && code >= 0 && code < kDenseCodes && count >= 0 && count < kDenseCounts) {
        return pays_[static_cast<size_t>(code * kDenseCounts + count)];
    }
    return PayIn(OddConfigs.Odds, code, count);
}

int64_t GameData::AwardFor(const AwardTable& table, int64_t count) {
    // The longest 64-bit value takes 20 characters; to_chars adds no NUL, so the length comes from
    // res.ptr.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, count);
    auto it = table.find(std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
    return it == table.end() ? 0 : it->second;
}

int64_t GameData::MinOf(const AwardTable& table) {
    auto it = table.find(std::string_view("min"));
    return it == table.end() ? 0 : it->second;
}

void GameData::Finalize() {
    pays_.assign(static_cast<size_t>(kDenseCodes * kDenseCounts), 0);
    for (int64_t code = 0; code < kDenseCodes; ++code) {
        for (int64_t count = 0; count < kDenseCounts; ++count) {
            pays_[static_cast<size_t>(code * kDenseCounts + count)] = PayIn(OddConfigs.Odds, code, count);
        }
    }
}

}  // namespace qorm::gamedata
