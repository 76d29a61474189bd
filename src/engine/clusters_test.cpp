/*
 * Checks the engine's cluster search on hand-drawn and random boards by comparing it with a slow
 * queue search over maps. `literal` runs the slow search on plain codes and `fast` runs the
 * engine's search on a Board; both reduce their result to a Found, so a single comparison covers
 * codes, positions and the order of the clusters. The coordinate encoding and the neighbour order,
 * on which that order rests, have tests of their own. The fixture supplies one game for the board
 * tests, and the random test adds a second game so that both search paths run.
 */
#include "engine/clusters.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <set>

#include "engine/testing/fixtures.hpp"

namespace qorm::engine {
namespace {

using gamedata::CardPos;
using testing::Cols;
using testing::Rows;

// ---------------------------------------------------------------------------------------------
// A direct transcription of the corner-first queue search, on maps and a queue that holds
// repeats, as the reference for the fast search.
class LiteralSearch {
  public:
    LiteralSearch(const Cols& cards, std::set<int64_t> scatters)
        : cards_(cards), scatters_(std::move(scatters)) {}

    // Walks out from (0, 0) first in, first out. `eliminated` holds the settled positions, and a
    // settled position is never queued again, so the loop ends although the queue may hold
    // repeats. The start is not checked for a scatter: its scatter neighbours are skipped, so a
    // scatter there matches nothing and the walk simply passes on.
    std::map<int64_t, std::vector<std::vector<CardPos>>> searchAdjacentCardGroups() {
        std::map<int64_t, std::vector<std::vector<CardPos>>> sameCard;
        std::map<int64_t, int64_t> eliminated;
        std::deque<int64_t> coordsToCheck{0};
        while (!coordsToCheck.empty()) {
            const int64_t c = coordsToCheck.front();
            coordsToCheck.pop_front();
            const CardPos cur = decodeCardCoords(c);
            for (const CardPos& n : getAdjacentCoords(cur, true)) {
                // `cur` itself may be settled already, as a repeat or as a member of an earlier
                // group. Its neighbours of the same code were then settled with it, so this test
                // also stops a group from being recorded twice.
                if (eliminated.count(encodeCardCoords(n)) != 0) continue;
                if (at(n) == at(cur)) {
                    const auto group = retrieveClusterCoords(cur, eliminated, coordsToCheck);
                    // Groups of 2 to 5 are dropped here but still settled below, so they are not
                    // searched again.
                    if (group.size() > 5) {
                        std::vector<CardPos> cluster;
                        for (const auto& [coord, code] : group) cluster.push_back(decodeCardCoords(coord));
                        sameCard[at(cur)].push_back(cluster);
                    }
                    // This must happen before the next neighbour is looked at. With equal codes at
                    // (0, 0), (0, 1) and (1, 0), the neighbour (0, 1) yields the group, and (1, 0)
                    // would yield it a second time if it were not settled by then.
                    for (const auto& [coord, code] : group) eliminated[coord] = code;
                } else {
                    coordsToCheck.push_back(encodeCardCoords(n));
                }
            }
            // A position without an unsettled neighbour of its own code ends up here and is
            // settled alone.
            if (eliminated.count(c) == 0) eliminated[c] = at(cur);
        }
        return sameCard;
    }

  private:
    int64_t at(CardPos p) const { return cards_[p.X][p.Y]; }
    // Takes a code, not a position: `scatters_` is a set of codes, unlike the position mask the
    // engine's functions take.
    bool isSpecial(int64_t code) const { return scatters_.count(code) != 0; }

    std::vector<CardPos> getAdjacentCoords(CardPos curr, bool isSpecialCardIgnored) const {
        // The order of the steps decides the order in which positions are queued, and through it
        // which of two clusters of one code is found first.
        static constexpr int kOffsets[4][2] = {{0, 1}, {-1, 0}, {1, 0}, {0, -1}};
        std::vector<CardPos> out;
        for (const auto& d : kOffsets) {
            const CardPos a{curr.X + d[0], curr.Y + d[1]};
            // The bounds test has to come before `at`, which indexes the columns unchecked.
            if (a.X < 0 || a.X >= 7 || a.Y < 0 || a.Y >= 7) continue;
            if (isSpecialCardIgnored && isSpecial(at(a))) continue;
            out.push_back(a);
        }
        return out;
    }

    // Floods outward from `start` over its own code and returns the group keyed by encoded
    // position. `eliminated` is only read; the caller settles the group afterwards.
    std::map<int64_t, int64_t> retrieveClusterCoords(CardPos start,
                                                     const std::map<int64_t, int64_t>& eliminated,
                                                     std::deque<int64_t>& coordsToCheck) const {
        std::map<int64_t, int64_t> group{{encodeCardCoords(start), at(start)}};
        std::set<int64_t> visited{encodeCardCoords(start)};
        std::deque<CardPos> queue{start};
        while (!queue.empty()) {
            const CardPos cur = queue.front();
            queue.pop_front();
            for (const CardPos& n : getAdjacentCoords(cur, true)) {
                const int64_t e = encodeCardCoords(n);
                if (visited.count(e) != 0 || eliminated.count(e) != 0) continue;
                if (at(n) == at(cur)) {
                    group[e] = at(n);
                    // Marked when queued, not when taken out, so a member reached from two sides
                    // enters the queue once.
                    visited.insert(e);
                    queue.push_back(n);
                } else {
                    // Border positions are not marked as visited, so one that touches two members
                    // is queued twice. The repeat does no harm, because only the first occurrence
                    // can find a new group.
                    coordsToCheck.push_back(e);
                }
            }
        }
        return group;
    }

    // Held by reference: the board must outlive the search object.
    const Cols& cards_;
    std::set<int64_t> scatters_;
};

// (code, positions sorted) per cluster: codes ascending, clusters of a code in the order found.
using Found = std::vector<std::pair<int64_t, std::vector<int64_t>>>;

// Sorting removes the order within a cluster from the comparison; the order of the clusters
// themselves stays significant.
std::vector<int64_t> encoded(std::vector<CardPos> cluster) {
    std::vector<int64_t> out;
    for (const auto& p : cluster) out.push_back(encodeCardCoords(p));
    std::sort(out.begin(), out.end());
    return out;
}

Found literal(const Cols& cards) {
    Found out;
    // The temporary search object may be gone once the loop runs, but the map is returned by value
    // and lives as long as the loop.
    for (const auto& [code, clusters] :
         LiteralSearch(cards, {testing::kScatter}).searchAdjacentCardGroups()) {
        for (const auto& c : clusters) out.emplace_back(code, encoded(c));
    }
    return out;
}

Found fast(const Game& game, const Board& board) {
    Found out;
    for (const Cluster& c : searchAdjacentCardGroups(game, board)) {
        // Runs for every cluster of every board passed through here, the random ones included.
        EXPECT_EQ(c.size, Popcount(c.mask));
        // Symbols are turned back into codes so that results from different games compare
        // directly. Nothing is sorted by code here, so the engine's own ordering is under test.
        out.emplace_back(game.Code(c.sym), encoded(MaskPositions(c.mask)));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------

class ClustersTest : public ::testing::Test {
  protected:
    ClustersTest()
        : data_(testing::MakeGameData(testing::ReelsOf({testing::kNoWin}, 1),
                                      testing::ReelsOf({testing::kNoWin}, 1))),
          game_(data_) {}

    static Rows over(const Rows& pattern) { return testing::Over(pattern); }

    Found search(const Rows& rows) const { return fast(game_, testing::BoardOf(game_, rows)); }

    // Must stay declared before `game_`: members are built in declaration order, and `game_` is
    // built from it.
    gamedata::GameData data_;
    Game game_;
};

TEST(ClusterCoords, EncodeAndDecode) {
    EXPECT_EQ(encodeCardCoords({3, 4}), 304);
    EXPECT_EQ(encodeCardCoords({0, 0}), 0);
    struct Case {
        int64_t coord;
        CardPos pos;
    };
    // 6 and 600 tell the axes apart: 6 / 100 = 0 and 6 % 100 = 6 give (0, 6), while 600 gives (6,
    // 0).
    for (const Case& c : {Case{304, {3, 4}}, Case{0, {0, 0}}, Case{6, {0, 6}}, Case{600, {6, 0}}}) {
        SCOPED_TRACE(c.coord);
        EXPECT_EQ(decodeCardCoords(c.coord), c.pos);
    }
}

TEST(ClusterCoords, NeighboursInOffsetOrder) {
    struct Case {
        int x, y;
        std::vector<std::pair<int, int>> expected;
    };
    // At (0, 0) the steps (-1, 0) and (0, -1) leave the board, which keeps (0, 1) and then (1, 0).
    for (const Case& c : {Case{0, 0, {{0, 1}, {1, 0}}}, Case{3, 3, {{3, 4}, {2, 3}, {4, 3}, {3, 2}}},
                          Case{6, 6, {{5, 6}, {6, 5}}}}) {
        SCOPED_TRACE(::testing::Message() << "(" << c.x << ", " << c.y << ")");
        int out[4];
        const int n = getAdjacentCoords(Pos(c.x, c.y), 0, true, out);
        std::vector<std::pair<int, int>> got;
        for (int i = 0; i < n; ++i) got.emplace_back(PosX(out[i]), PosY(out[i]));
        EXPECT_EQ(got, c.expected);
    }
    // Special positions are left out when asked.
    int out[4];
    EXPECT_EQ(getAdjacentCoords(Pos(0, 0), Bit(Pos(0, 1)), true, out), 1);
    EXPECT_EQ(out[0], Pos(1, 0));
    EXPECT_EQ(getAdjacentCoords(Pos(0, 0), Bit(Pos(0, 1)), false, out), 2);
}

TEST_F(ClustersTest, Examples) {
    struct Case {
        const char* name;
        Rows pattern;
        std::vector<int64_t> codes;  // code of each cluster expected, in order
        std::vector<size_t> sizes;
    };
    // Each string is a row y and each character a column x. When scatters shut the corner, 46
    // joined 8s go unreported because both neighbours of (0, 0) are scatters. With two codes, the
    // 9s lie on the corner and are met first, yet 8 is listed first because codes ascend.
    const std::vector<Case> cases = {
        {"background alone",
         {"-------", "-------", "-------", "-------", "-------", "-------", "-------"},
         {},
         {}},
        {"whole board one code",
         {"8888888", "8888888", "8888888", "8888888", "8888888", "8888888", "8888888"},
         {8},
         {49}},
        {"2 x 3 block",
         {"-------", "--88---", "--88---", "--88---", "-------", "-------", "-------"},
         {8},
         {6}},
        {"five", {"-------", "--88---", "--88---", "--8----", "-------", "-------", "-------"}, {}, {}},
        {"six on a diagonal",
         {"8------", "-8-----", "--8----", "---8---", "----8--", "-----8-", "-------"},
         {},
         {}},
        {"line cut by a scatter",
         {"-------", "-------", "-------", "888S888", "-------", "-------", "-------"},
         {},
         {}},
        {"scatters shut the corner",
         {"-S88888", "S888888", "8888888", "8888888", "8888888", "8888888", "8888888"},
         {},
         {}},
        {"scatter on the corner",
         {"S------", "--88---", "--88---", "--88---", "-------", "-------", "-------"},
         {8},
         {6}},
        {"a wall of scatters hides the far side",
         {"88-S-99", "88-S-99", "88-S-99", "---S---", "---S---", "---S---", "---S---"},
         {8},
         {6}},
        {"one cluster of each of two codes",
         {"9999---", "99-----", "-------", "-------", "-------", "----888", "----888"},
         {8, 9},
         {6, 6}},
        {"eight positions win",
         {"-------", "-------", "-----88", "-----88", "-----88", "-----88", "-------"},
         {8},
         {8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Rows rows = over(c.pattern);
        const Found found = search(rows);
        std::vector<int64_t> codes;
        std::vector<size_t> sizes;
        for (const auto& [code, positions] : found) {
            codes.push_back(code);
            sizes.push_back(positions.size());
        }
        EXPECT_EQ(codes, c.codes);
        EXPECT_EQ(sizes, c.sizes);
        // Also holds the reference search to the hand-written expectations above.
        EXPECT_EQ(found, literal(testing::ParseRows(rows)));
    }
}

TEST_F(ClustersTest, TwoClustersOfOneCodeComeInTheOrderFound) {
    // Group A (rows 4..6 of columns 0..1) holds the lowest position; group B (rows 0..1 of columns
    // 1..3) touches the corner's neighbour (1, 0) and is found first.
    const Rows rows = over({"-999---", "-999---", "-------", "-------", "99-----", "99-----", "99-----"});
    const Found found = search(rows);
    // Fatal on a mismatch, since the lines below index both entries.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].first, 9);
    // Ordering by lowest encoded position would put group A first, 4 against 100.
    EXPECT_EQ(found[0].second, (std::vector<int64_t>{100, 101, 200, 201, 300, 301}));
    EXPECT_EQ(found[1].second, (std::vector<int64_t>{4, 5, 6, 104, 105, 106}));
    EXPECT_EQ(found, literal(testing::ParseRows(rows)));
}

TEST_F(ClustersTest, ReadsTheBoardOnly) {
    const Board board = testing::BoardOf(
        game_, over({"8888888", "-------", "-------", "-------", "-------", "-------", "-------"}));
    const Board copy = board;
    searchAdjacentCardGroups(game_, board);
    EXPECT_EQ(board, copy);
}

// The fast search against the transcription, over random boards of few codes (so that one code
// often has several clusters) with scatters sprinkled in, (0, 0) included; on the bit-sliced path
// and on the general path of a game with many codes.
TEST_F(ClustersTest, AgreesWithTheQueueSearchOnRandomBoards) {
    const gamedata::GameData manyData = testing::WithManyCodes(data_);
    const Game many(manyData);
    // Without these two checks a change to the fixtures could send both games down the same path
    // and leave the other untested.
    ASSERT_TRUE(game_.Sliced());
    ASSERT_FALSE(many.Sliced());
    // The fixed seed repeats the same boards on every run with a given standard library; the
    // distributions may differ between libraries.
    std::mt19937_64 gen(20240611);
    int boards = 0;
    int repeated = 0;
    for (int codes = 2; codes <= 6; ++codes) {
        for (double scatterRate : {0.0, 0.05, 0.15, 0.3}) {
            std::uniform_int_distribution<int64_t> code(1, codes);
            std::bernoulli_distribution scatter(scatterRate);
            // 5 code counts x 4 scatter rates x 1500 make 30000 boards.
            for (int i = 0; i < 1500; ++i) {
                Cols cols(kCols, std::vector<int64_t>(kRows));
                for (auto& col : cols) {
                    for (auto& v : col) v = scatter(gen) ? testing::kScatter : code(gen);
                }
                const Found expected = literal(cols);
                const Found got = fast(game_, testing::BoardOf(game_, cols));
                const Found general = fast(many, testing::BoardOf(many, cols));
                ++boards;
                std::map<int64_t, int> perCode;
                for (const auto& [c, positions] : expected) ++perCode[c];
                // Adds at most 1 per board, however many codes repeat on it.
                repeated +=
                    std::any_of(perCode.begin(), perCode.end(), [](const auto& e) { return e.second > 1; });
                if (got != expected || general != expected) {
                    ADD_FAILURE() << "board " << boards << " differs (codes " << codes << ", scatter rate "
                                  << scatterRate << ")";
                    // ADD_FAILURE does not stop the test, so this return limits the report to the
                    // first board that differs.
                    return;
                }
            }
        }
    }
    // The sample exercised the ordering of several clusters of one code.
    EXPECT_GT(repeated, 500) << "of " << boards;
}

}  // namespace
}  // namespace qorm::engine
