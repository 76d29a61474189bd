#pragma once
// `Game`: the game data in the form the engine plays from.
//
// Built once from a `gamedata::GameData` and immutable afterwards, so any number of spins may
// read one Game concurrently without locks. It copies what it needs (the Game does not refer
// to the GameData after construction).
//
// Symbol codes become small indices: every code found on a strip, in NormalCards, in
// ScatterCards, in the pay table, and code 0 (the code of a window without a stop) gets one
// index, in ascending order of code. Strips become index arrays; the pay table a dense array
// by (index, count).
//
// Construction never throws for bad data: the server starts with whatever was loaded, and a
// spin that needs a missing or malformed piece throws `ConfigError` when it reaches it.
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/board.hpp"
#include "gamedata/game_config.hpp"

namespace qorm::engine {

// A configuration fault met during a spin (an empty weight total, no scatter symbol, a board
// that is not 7 x 7, ...). The spin is abandoned; nothing has been changed.
class ConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A request the driver turns away (a mode without a maximum win, a bet not above 0). Nothing
// has been changed.
class SpinRefused : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// The most symbol indices a Game supports.
inline constexpr int kMaxSymbols = 250;
// The largest scatter count that awards are looked up for.
inline constexpr int kMaxScatterCount = 6;

// One strip of a reel set.
//
// A column of a board is handled as one 8-byte word: byte y is the symbol of row y, byte 7 (the
// padding row) is 0.
struct Strip {
    int64_t len = 0;           // L: the number of symbols on the strip
    std::vector<int64_t> cum;  // running sums of the stop weights
    bool monotone = true;      // no negative weight: cum is sorted
    bool unit = false;         // every weight is 1: the stop is the weight value itself
    // Window start (stop mod L) by weight value, for strips whose weight total is small enough
    // to tabulate; empty otherwise. Values outside the table take Stop().
    std::vector<uint16_t> start;
    std::vector<uint64_t> words;  // the window from each start s < L, as a column word
    // For games of at most 16 symbols (empty otherwise): how often each symbol index occurs in
    // the window from each start s < L.
    std::vector<std::array<uint8_t, 16>> tallies;

    // The stop for weight value `randin`: the first position whose running weight sum exceeds
    // it; -1 when there is none.
    int64_t Stop(int64_t randin) const;
    // The window for weight value `randin` as a column word: kRows symbols read forward
    // (cyclically) from the stop, or all `zero` when there is no stop or the strip is empty.
    uint64_t Column(int64_t randin, uint8_t zero) const {
        if (static_cast<uint64_t>(randin) < start.size()) return words[start[static_cast<size_t>(randin)]];
        const int64_t s = startByStop(randin);
        return s >= 0 ? words[static_cast<size_t>(s)] : ZeroColumn(zero);
    }
    // The window start (stop mod L) for weight value `randin`; -1 when there is no stop or the
    // strip is empty (the window is then all zero symbols).
    int64_t StartOf(int64_t randin) const {
        if (static_cast<uint64_t>(randin) < start.size()) return start[static_cast<size_t>(randin)];
        return startByStop(randin);
    }
    // The column word of kRows `zero` symbols.
    static constexpr uint64_t ZeroColumn(uint8_t zero) { return (uint64_t{0x0101010101010101} >> 8) * zero; }

  private:
    int64_t startByStop(int64_t randin) const;
};

// One reel set ("normal" or "free").
struct ReelSet {
    double hit = 0;
    std::vector<Strip> strips;
    std::vector<int64_t> allWeight;  // bound of the fresh draw of each column
};

// One reel configuration.
struct ReelSetup {
    ReelSet normal;
    ReelSet free;
    std::vector<int64_t> buyWeight;  // BuyFreeSpinScatterWeight
    int64_t buyWeightTotal = 0;      // BuyFreeSpinScatterWeightTotal
};

// A free-spin award table, resolved for counts 0..6.
struct Awards {
    int64_t min = 0;                                    // "min" (0 when absent)
    std::array<int64_t, kMaxScatterCount + 1> spins{};  // "<count>" (0 when absent)
};

class Game {
  public:
    explicit Game(const gamedata::GameData& data);

    // --- symbols ---
    int NumSymbols() const { return static_cast<int>(codes_.size()); }
    int64_t Code(uint8_t sym) const { return codes_[sym]; }
    // The index of `code`, or -1 when the game data never mentions it.
    int Symbol(int64_t code) const;
    // The index of code 0, the code of a window without a stop.
    uint8_t ZeroSymbol() const { return zeroSym_; }
    bool IsScatter(uint8_t sym) const { return isScatter_[sym] != 0; }
    // At most 16 symbol indices: strips carry their window tallies.
    bool Sliced() const { return codes_.size() <= 16; }
    // The indices of the scatter codes.
    const std::vector<uint8_t>& ScatterSymbols() const { return scatterSyms_; }
    // Bit s % 64 of entry s / 64 is set when index s is not a scatter.
    const std::vector<uint64_t>& RegularBits() const { return regularBits_; }
    // True when ScatterCards is not empty; ScatterSymbol() is then its first entry.
    bool HasScatter() const { return hasScatter_; }
    uint8_t ScatterSymbol() const { return scatterSym_; }
    // The regular codes in the order the no-win repair tries them (NormalCards).
    // Indices are assigned in ascending order of code: index order is code order.
    const std::vector<uint8_t>& NormalSymbols() const { return normalSyms_; }

    // --- pay table ---
    // Pay for symbol `sym` and `count` positions (the largest listed count <= count).
    int64_t Pay(uint8_t sym, int64_t count) const;
    // The same by code (0 for a code without a row).
    int64_t GetOdds(int64_t code, int64_t count) const;
    double BaseBet() const { return baseBet_; }

    // --- game configuration ---
    const std::vector<int64_t>& MaxWinLimit() const { return maxWinLimit_; }
    int64_t MaxMultiplier() const { return maxMultiplier_; }
    int64_t Row() const { return row_; }
    int64_t Col() const { return col_; }
    const Awards& First() const { return first_; }
    const Awards& Extend() const { return extend_; }

    // --- reel configurations ---
    // Entry idx and idx when 0 <= idx < the number of entries, otherwise entry 0 and 0 (an empty
    // configuration when there is none).
    std::pair<const ReelSetup&, int64_t> GetAxisConfig(int64_t idx) const {
        if (idx >= 0 && static_cast<size_t>(idx) < setups_.size()) {
            return {setups_[static_cast<size_t>(idx)], idx};
        }
        return fallbackAxisConfig();
    }
    size_t NumReelSetups() const { return setups_.size(); }

    // Throws ConfigError unless the board is 7 x 7 (Row, Col) and the symbols fit.
    void CheckBoard() const {
        if (!boardOk_) throwBoardError();
    }

  private:
    ReelSet compileReels(const gamedata::ReelInfo& info);
    std::pair<const ReelSetup&, int64_t> fallbackAxisConfig() const;
    [[noreturn]] void throwBoardError() const;

    std::vector<int64_t> codes_;         // index -> code, ascending
    std::vector<uint8_t> isScatter_;     // index -> 1 when scatter
    std::vector<uint8_t> scatterSyms_;   // indices of the scatter codes
    std::vector<uint64_t> regularBits_;  // indices that are not scatters, 64 per entry
    std::vector<uint8_t> normalSyms_;    // NormalCards as indices
    std::vector<int64_t> pays_;          // [sym * kPayCounts + count]
    static constexpr int64_t kPayCounts = kCells + 1;
    uint8_t zeroSym_ = 0;
    bool hasScatter_ = false;
    uint8_t scatterSym_ = 0;
    bool tooManySymbols_ = false;
    bool boardOk_ = false;  // 7 x 7 and not too many symbols: CheckBoard passes
    double baseBet_ = 0;
    std::vector<int64_t> maxWinLimit_;
    int64_t maxMultiplier_ = 0;
    int64_t row_ = 0;
    int64_t col_ = 0;
    Awards first_;
    Awards extend_;
    std::vector<ReelSetup> setups_;
    std::map<int64_t, std::map<int64_t, int64_t>> odds_;  // for counts beyond the board
};

}  // namespace qorm::engine
