/*
 * Turns the loaded game data into flat tables, so that a spin finds windows and pays mostly by
 * array look-up. The constructor first settles the sorted list of codes, because scatter flags,
 * pay rows and strip windows are stored by position in that list, and compiles the reels last. A
 * weight value then leads to a window start, through the tabulated starts or else Stop, and the
 * start to a prepared column word. Faults in board size or symbol count are recorded during
 * construction and thrown when CheckBoard is called.
 */
#include "engine/game.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include "fmt/format.h"

namespace qorm::engine {

// All paths give the same answer; the first two are short cuts for weights that allow them.
// Weights 2, 0, 3 sum to 2, 2, 5: value 1 gives stop 0, value 2 gives stop 2 (the zero weight is
// passed over) and value 5 gives -1.
int64_t Strip::Stop(int64_t randin) const {
    if (cum.empty()) return -1;
    if (unit) {
        // Running sums 1, 2, 3, ...: the first above randin is at randin (at 0 for a negative value).
        if (randin >= static_cast<int64_t>(cum.size())) return -1;
        return randin < 0 ? 0 : randin;
    }
    if (monotone) {
        if (randin >= cum.back()) return -1;
        return std::upper_bound(cum.begin(), cum.end(), randin) - cum.begin();
    }
    // A negative weight makes the sums fall somewhere, so a binary search could miss the first
    // match: weights 3, -2, 4 sum to 3, 1, 5, and value 2 must give stop 0.
    for (size_t s = 0; s < cum.size(); ++s) {
        if (randin < cum[s]) return static_cast<int64_t>(s);
    }
    return -1;
}

int64_t Strip::startByStop(int64_t randin) const {
    const int64_t stop = Stop(randin);
    // The weight list may be longer than the strip, so the stop wraps: stop 82 on 80 symbols
    // starts at 2. The test on len also keeps the remainder from dividing by zero.
    if (stop < 0 || len == 0) return -1;
    return stop < len ? stop : stop % len;
}

namespace {

// Adds every code found on the strips.
void collect(const std::vector<std::vector<int64_t>>& strips, std::set<int64_t>& codes) {
    for (const auto& strip : strips) codes.insert(strip.begin(), strip.end());
}

Awards resolve(const gamedata::AwardTable& table) {
    Awards a;
    a.min = gamedata::GameData::MinOf(table);
    for (int n = 0; n <= kMaxScatterCount; ++n) a.spins[n] = gamedata::GameData::AwardFor(table, n);
    return a;
}

}  // namespace

Game::Game(const gamedata::GameData& data) {
    const auto& gc = data.GameConfigs;
    std::set<int64_t> codes{0};
    for (const auto& rc : data.ReelConfigs) {
        if (!rc) continue;
        collect(rc->Normal.Reel, codes);
        collect(rc->Free.Reel, codes);
    }
    codes.insert(gc.NormalCards.begin(), gc.NormalCards.end());
    codes.insert(gc.ScatterCards.begin(), gc.ScatterCards.end());
    for (const auto& [code, row] : data.OddConfigs.Odds) codes.insert(code);
    // Indices are kept in uint8_t, so the list is cut to the lowest kMaxSymbols codes. Symbol then
    // answers -1 for the others, which is why the loops below test for it.
    if (codes.size() > static_cast<size_t>(kMaxSymbols)) {
        tooManySymbols_ = true;
        codes.erase(std::next(codes.begin(), kMaxSymbols), codes.end());
    }
    codes_.assign(codes.begin(), codes.end());
    zeroSym_ = static_cast<uint8_t>(Symbol(0));

    isScatter_.assign(codes_.size(), 0);
    for (int64_t code : gc.ScatterCards) {
        const int sym = Symbol(code);
        if (sym >= 0 && isScatter_[sym] == 0) {
            isScatter_[sym] = 1;
            scatterSyms_.push_back(static_cast<uint8_t>(sym));
        }
    }
    regularBits_.assign((codes_.size() + 63) / 64, 0);
    for (size_t sym = 0; sym < codes_.size(); ++sym) {
        if (isScatter_[sym] == 0) regularBits_[sym / 64] |= uint64_t{1} << (sym % 64);
    }
    hasScatter_ = !gc.ScatterCards.empty() && Symbol(gc.ScatterCards.front()) >= 0;
    if (hasScatter_) scatterSym_ = static_cast<uint8_t>(Symbol(gc.ScatterCards.front()));
    for (int64_t code : gc.NormalCards) {
        const int sym = Symbol(code);
        if (sym >= 0) normalSyms_.push_back(static_cast<uint8_t>(sym));
    }

    odds_ = data.OddConfigs.Odds;
    // One row of kPayCounts entries per symbol, for counts 0 to kCells: with 49 cells, index 3 and
    // count 8 sit at 3 * 50 + 8 = 158.
    pays_.assign(codes_.size() * kPayCounts, 0);
    for (size_t sym = 0; sym < codes_.size(); ++sym) {
        for (int64_t count = 0; count < kPayCounts; ++count) {
            pays_[sym * kPayCounts + count] = gamedata::GameData::PayIn(odds_, codes_[sym], count);
        }
    }
    baseBet_ = data.OddConfigs.BaseBet;

    maxWinLimit_ = gc.MaxWinLimit;
    maxMultiplier_ = gc.MaxMultiplier;
    row_ = gc.Row;
    col_ = gc.Col;
    boardOk_ = row_ == kRows && col_ == kCols && !tooManySymbols_;
    first_ = resolve(gc.Scatter.First);
    extend_ = resolve(gc.Scatter.Extend);

    for (const auto& rc : data.ReelConfigs) {
        // A null configuration still gets an empty entry, so that setups_ keeps the indices of
        // ReelConfigs.
        ReelSetup setup;
        if (rc) {
            setup.normal = compileReels(rc->Normal);
            setup.free = compileReels(rc->Free);
            setup.buyWeight = rc->BuyFreeSpinScatterWeight;
            setup.buyWeightTotal = rc->BuyFreeSpinScatterWeightTotal;
        }
        setups_.push_back(std::move(setup));
    }
}

ReelSet Game::compileReels(const gamedata::ReelInfo& info) {
    ReelSet set;
    set.hit = info.Hit;
    set.allWeight = info.AllWeight;
    // Column i reads its symbols from Reel[i] and its stops from ReelWeight[i]; the column count
    // is the number of strips.
    set.strips.resize(info.Reel.size());
    for (size_t i = 0; i < info.Reel.size(); ++i) {
        Strip& st = set.strips[i];
        const auto& reel = info.Reel[i];
        st.len = static_cast<int64_t>(reel.size());
        if (!reel.empty()) {
            // The strip's symbols, then its start again (cyclic), so that every window is a run.
            std::vector<uint8_t> ext(reel.size() + kRows);
            for (size_t k = 0; k < ext.size(); ++k) {
                const int sym = Symbol(reel[k % reel.size()]);
                ext[k] = static_cast<uint8_t>(sym < 0 ? zeroSym_ : sym);
            }
            st.words.resize(reel.size());
            for (size_t k = 0; k < reel.size(); ++k) {
                uint64_t word = 0;
                // Row y lands in bits 8y to 8y + 7; the top byte stays 0 as the padding row.
                for (int y = 0; y < kRows; ++y) word |= uint64_t{ext[k + static_cast<size_t>(y)]} << (8 * y);
                st.words[k] = word;
            }
            // A tally has 16 slots, so a larger index would write past its end.
            if (Sliced()) {
                st.tallies.resize(reel.size());
                for (size_t k = 0; k < reel.size(); ++k) {
                    std::array<uint8_t, 16> tally{};
                    for (int y = 0; y < kRows; ++y) ++tally[ext[k + static_cast<size_t>(y)]];
                    st.tallies[k] = tally;
                }
            }
        }
        // A column without weights keeps cum empty; Stop then answers -1 and the window is all
        // zero symbols.
        if (i < info.ReelWeight.size()) {
            int64_t sum = 0;
            bool unit = true;
            for (int64_t w : info.ReelWeight[i]) {
                if (w < 0) st.monotone = false;
                if (w != 1) unit = false;
                sum += w;
                st.cum.push_back(sum);
            }
            st.unit = unit && !st.cum.empty();
            // Tabulate the window start of every weight value when that is cheap.
            constexpr int64_t kMaxTable = int64_t{1} << 16;
            // The bounds keep each start within uint16_t and the table at 65536 entries at most.
            // Weights 2, 1, 3 on three symbols give the starts 0, 0, 1, 2, 2, 2.
            if (st.monotone && st.len > 0 && st.len < kMaxTable && sum > 0 && sum <= kMaxTable) {
                st.start.resize(static_cast<size_t>(sum));
                int64_t s = 0;
                // v stays below sum, the last entry of cum, so the inner loop stops before running
                // off the end.
                for (int64_t v = 0; v < sum; ++v) {
                    while (v >= st.cum[static_cast<size_t>(s)]) ++s;
                    st.start[static_cast<size_t>(v)] = static_cast<uint16_t>(s % st.len);
                }
            }
        }
    }
    return set;
}

int Game::Symbol(int64_t code) const {
    auto it = std::lower_bound(codes_.begin(), codes_.end(), code);
    if (it == codes_.end() || *it != code) return -1;
    return static_cast<int>(it - codes_.begin());
}

int64_t Game::Pay(uint8_t sym, int64_t count) const {
    if (count < 0) return 0;
    if (count < kPayCounts) return pays_[static_cast<size_t>(sym) * kPayCounts + static_cast<size_t>(count)];
    return gamedata::GameData::PayIn(odds_, codes_[sym], count);
}

int64_t Game::GetOdds(int64_t code, int64_t count) const {
    const int sym = Symbol(code);
    // The constructor collects the pay table's codes too, so a code without an index has a row
    // just when it was cut at kMaxSymbols.
    if (sym < 0) return gamedata::GameData::PayIn(odds_, code, count);
    return Pay(static_cast<uint8_t>(sym), count);
}

std::pair<const ReelSetup&, int64_t> Game::fallbackAxisConfig() const {
    if (!setups_.empty()) return {setups_[0], 0};
    // Static because the caller gets a reference, which must outlive this call.
    static const ReelSetup kEmpty;
    return {kEmpty, 0};
}

void Game::throwBoardError() const {
    if (row_ != kRows || col_ != kCols) {
        throw ConfigError(fmt::format("the board must be {} x {}, the game data has row {} and col {}", kCols,
                                      kRows, row_, col_));
    }
    throw ConfigError(fmt::format("the game data has more than {} symbol codes", kMaxSymbols));
}

}  // namespace qorm::engine
