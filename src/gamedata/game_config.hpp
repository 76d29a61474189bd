#pragma once
// Game-data records (the three files of config/qorm) and the bundle the engine reads.
//
// Integers are signed 64-bit, reals doubles. The records are plain values filled at start-up
// by the loader (gamedata/loader.hpp) and read-only afterwards: any number of threads may read
// a GameData concurrently once it is built; nothing here locks.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorm::gamedata {

// Free-spin award table: "min" -> least scatter count that awards; "<count>" -> free spins.
using AwardTable = std::map<std::string, int64_t, std::less<>>;

struct ScatterInfo {
    AwardTable First;   // "first": awards outside free spins
    AwardTable Extend;  // "extend": awards during free spins
};

// "gameConf.json"
struct GameConfig {
    int64_t Row = 0;                    // "row": window length (positions per column)
    int64_t Col = 0;                    // "col": number of columns
    std::vector<int64_t> MaxWinLimit;   // "maxWinLimit": maximum win in bets, per mode
    std::vector<int64_t> NormalCards;   // "normalCards": regular codes, repair order
    std::vector<int64_t> ScatterCards;  // "scatterCards": scatter codes; [0] is placed and paid
    ScatterInfo Scatter;                // "scatter"
    int64_t MaxMultiplier = 0;          // "maxMultiplier": a position doubles while below this
};

// "oddConf.json"
struct OddConfig {
    double BaseBet = 0;  // "baseBet": divisor from pay to multiple of the stake
    // "odds": symbol code -> (count -> pay). Count is the cluster size, or for the scatter
    // symbol the number of scatters on the board.
    std::map<int64_t, std::map<int64_t, int64_t>> Odds;
};

// One reel set ("normal" or "free" of the reel file).
struct ReelInfo {
    double Hit = 0;                                // "hit": probability a board comes from the reels
    std::vector<std::vector<int64_t>> Reel;        // "reel": one cyclic strip per column
    std::vector<std::vector<int64_t>> ReelWeight;  // "reelWeight": stop weights [column][stop]
    std::vector<int64_t> AllWeight;                // derived: sum of ReelWeight[c]
    int64_t Row = 0;                               // derived: GameConfig.Row
    std::vector<int64_t> Wild;                     // "wild": carried, unused
    std::vector<int64_t> WildWeight;               // "wildWeight": carried, only summed
    int64_t WildWeightTotal = 0;                   // derived: sum of WildWeight
    // Derived (our addition): running sums of ReelWeight[c], CumWeight[c][s] = weights 0..s.
    std::vector<std::vector<int64_t>> CumWeight;

    // The stop of column i for weight value randin: the first position whose running weight
    // sum exceeds randin; -1 when there is none (randin at or past the total) or i is not a
    // column. Allocation-free; O(log L) when the strip's weights are all >= 0.
    int64_t Stop(int64_t i, int64_t randin) const;

    // The window of column i for weight value randin: Row codes read forward (cyclically) from
    // the stop; all zeros when there is no stop or strip i is empty.
    std::vector<int64_t> Randmon(int64_t i, int64_t randin) const;
};

// "rtp_sample.json"
struct ReelConfig {
    ReelInfo Normal;                                // "normal": base game
    ReelInfo Free;                                  // "free": free spins
    int64_t Weight = 0;                             // "weight": read, unused
    std::vector<int64_t> BuyFreeSpinScatterWeight;  // "buyFreeSpinScatterWeight"
    int64_t BuyFreeSpinScatterWeightTotal = 0;      // derived: sum of the above
};

// Sets the derived fields of `reel`: Row = row, AllWeight (and CumWeight) from ReelWeight,
// WildWeightTotal from WildWeight.
void updateReelWeight(ReelInfo& reel, int64_t row);

// Everything the engine reads, bundled so that it can be passed as a parameter.
struct GameData {
    GameConfig GameConfigs;
    OddConfig OddConfigs;
    std::vector<std::shared_ptr<const ReelConfig>> ReelConfigs;

    // Entry idx and idx when 0 <= idx < size; otherwise entry 0 and 0. With no entries at all
    // an empty ReelConfig (shared, static) and 0.
    std::pair<const ReelConfig&, int64_t> GetAxisConfig(int64_t idx) const;

    // --- Derived look-ups (our addition), built by Finalize(); Load() calls it. ---

    // Pay for `code` and `count`: the value of the largest listed count <= count, 0 when the
    // code has no row or every listed count is above `count` (the pay table's rule). O(1) for
    // 0 <= code < kDenseCodes and 0 <= count < kDenseCounts once finalized, map walk otherwise.
    int64_t GetOdds(int64_t code, int64_t count) const;

    // The same rule on a pay table itself, without the dense look-up.
    static int64_t PayIn(const std::map<int64_t, std::map<int64_t, int64_t>>& odds, int64_t code,
                         int64_t count);

    // Free spins for `count` scatters in `table`: table["<count>"] or 0; and table["min"] or 0.
    static int64_t AwardFor(const AwardTable& table, int64_t count);
    static int64_t MinOf(const AwardTable& table);

    // Rebuilds the derived look-ups from OddConfigs. Call after changing OddConfigs.
    void Finalize();

    static constexpr int64_t kDenseCodes = 64;
    static constexpr int64_t kDenseCounts = 64;

  private:
    std::vector<int64_t> pays_;  // [code * kDenseCounts + count]; empty until Finalize
};

}  // namespace qorm::gamedata
