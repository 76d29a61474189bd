/*
 * Turns boards drawn as text into the data the engine's tests run on. Text is indexed row first,
 * [y][x], while Cols, boards and strips go column first, [x][y]; ParseRows makes that switch, and
 * BoardOf and ReelsOf build on its result. MakeGameData puts reel sets and a pay table together
 * and ends in Finish, which a test has to call again after changing the data itself.
 */
#include "engine/testing/fixtures.hpp"

#include <memory>
#include <stdexcept>

#include "engine/boards.hpp"

namespace qorm::engine::testing {

// The base decides the size of the result: pattern cells beyond it are ignored, and a shorter
// pattern leaves the remaining cells as they were.
Rows Over(const Rows& pattern, const Rows& base) {
    Rows rows = base;
    for (size_t y = 0; y < rows.size() && y < pattern.size(); ++y) {
        for (size_t x = 0; x < rows[y].size() && x < pattern[y].size(); ++x) {
            if (pattern[y][x] != '-') rows[y][x] = pattern[y][x];
        }
    }
    return rows;
}

int64_t CodeOf(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c == 'S') return kScatter;
    if (c == '.') return 1;
    // Letters start at 11 because 10 is the scatter, so 'c' is 13. Capital letters other than 'S'
    // are rejected.
    if (c >= 'a' && c <= 'z') return 11 + (c - 'a');
    throw std::invalid_argument(std::string("no code for '") + c + "'");
}

Cols ParseRows(const Rows& rows) {
    if (rows.size() != static_cast<size_t>(kRows)) throw std::invalid_argument("a board has 7 rows");
    Cols cols(kCols, std::vector<int64_t>(kRows, 0));
    for (int y = 0; y < kRows; ++y) {
        if (rows[y].size() != static_cast<size_t>(kCols)) throw std::invalid_argument("a row has 7 columns");
        for (int x = 0; x < kCols; ++x) cols[x][y] = CodeOf(rows[y][x]);
    }
    return cols;
}

Board BoardOf(const Game& game, const Cols& cols) {
    Board b;
    for (int x = 0; x < kCols; ++x) {
        for (int y = 0; y < kRows; ++y) {
            const int sym = game.Symbol(cols[x][y]);
            // The check has to come before the cast: a symbol of -1 would become 255 as a uint8_t
            // and look like a valid index.
            if (sym < 0) throw std::invalid_argument("code unknown to the game");
            b.Set(x, y, static_cast<uint8_t>(sym));
        }
    }
    return b;
}

Board BoardOf(const Game& game, const Rows& rows) { return BoardOf(game, ParseRows(rows)); }

Cols CodesOf(const Game& game, const Board& board) {
    Cols cols(kCols, std::vector<int64_t>(kRows, 0));
    for (int x = 0; x < kCols; ++x) {
        for (int y = 0; y < kRows; ++y) cols[x][y] = game.Code(board.At(x, y));
    }
    return cols;
}

// Compares characters, not codes, so '.' and '1' give different masks although both stand for code
// 1. Sizes are not checked here; `rows` must be 7 by 7.
uint64_t MaskOf(const Rows& rows, char c) {
    uint64_t m = 0;
    for (int y = 0; y < kRows; ++y) {
        for (int x = 0; x < kCols; ++x) {
            if (rows[y][x] == c) m |= Bit(Pos(x, y));
        }
    }
    return m;
}

gamedata::ReelInfo ReelsOf(const std::vector<Rows>& boards, double hit) {
    gamedata::ReelInfo r;
    r.Hit = hit;
    r.Reel.assign(kCols, {});
    for (const Rows& rows : boards) {
        const Cols cols = ParseRows(rows);
        // Each board adds 7 stops to every strip, so board t covers stops 7 * t to 7 * t + 6.
        // Three boards give strips of 21 stops, with board 2 starting at stop 14.
        for (int x = 0; x < kCols; ++x) r.Reel[x].insert(r.Reel[x].end(), cols[x].begin(), cols[x].end());
    }
    for (const auto& strip : r.Reel) r.ReelWeight.emplace_back(strip.size(), 1);
    gamedata::updateReelWeight(r, kRows);
    return r;
}

gamedata::GameData MakeGameData(const gamedata::ReelInfo& normal, const gamedata::ReelInfo& free) {
    gamedata::GameData d;
    auto& g = d.GameConfigs;
    g.Row = kRows;
    g.Col = kCols;
    g.MaxWinLimit = {5000, 5000, 60};
    g.NormalCards = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    g.ScatterCards = {kScatter};
    g.Scatter.First = {{"min", 3}, {"3", 10}, {"4", 12}, {"5", 15}, {"6", 20}};
    g.Scatter.Extend = {{"min", 3}, {"3", 5}, {"4", 6}, {"5", 7}, {"6", 8}};
    g.MaxMultiplier = 128;
    d.OddConfigs.BaseBet = 20;
    for (int64_t code = 1; code <= 9; ++code) {
        d.OddConfigs.Odds[code] = {{6, 20 * code}, {8, 40 * code}, {10, 100 * code}, {12, 200 * code}};
    }
    d.OddConfigs.Odds[kScatter] = {{3, 50}, {4, 100}, {5, 200}, {6, 400}};
    for (int i = 0; i < 2; ++i) {
        auto rc = std::make_shared<gamedata::ReelConfig>();
        rc->Normal = normal;
        rc->Free = free;
        rc->BuyFreeSpinScatterWeight = {5, 3, 2};
        d.ReelConfigs.push_back(rc);
    }
    Finish(d);
    return d;
}

void Finish(gamedata::GameData& data) {
    for (auto& rc : data.ReelConfigs) {
        // The configurations are held by shared pointer, so a copied GameData points at the same
        // ones. Working on a fresh copy keeps a change here from showing up in the other GameData.
        auto copy = std::make_shared<gamedata::ReelConfig>(*rc);
        gamedata::updateReelWeight(copy->Normal, data.GameConfigs.Row);
        gamedata::updateReelWeight(copy->Free, data.GameConfigs.Row);
        // Starting from zero makes repeated calls give the same total, 10 for weights 5, 3 and 2.
        copy->BuyFreeSpinScatterWeightTotal = 0;
        for (int64_t w : copy->BuyFreeSpinScatterWeight) copy->BuyFreeSpinScatterWeightTotal += w;
        rc = copy;
    }
    data.Finalize();
}

gamedata::GameData WithManyCodes(gamedata::GameData data) {
    // `data` is a copy, so the caller's game is unchanged. With the ten rows of MakeGameData the
    // table grows to 30 codes, well past 16.
    for (int64_t code = 100; code < 120; ++code) data.OddConfigs.Odds[code] = {{6, 1}};
    Finish(data);
    return data;
}

void PlanBoard(ScriptedRandom& rnd, int t) {
    // Queues one value per column stream and nothing for the hit test, which the test plans
    // separately.
    for (int j = 0; j < kCols; ++j) rnd.Plan(kColumnStreams[j], {static_cast<double>(7 * t)});
}

}  // namespace qorm::engine::testing
