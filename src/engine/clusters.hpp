#pragma once
// Cluster detection.
//
// A cluster is a group of 6 or more positions of one symbol joined by horizontal and vertical
// steps. The search walks out from (0, 0) over non-scatter positions only: a group that
// scatters cut off from that corner is never examined, and scatters never belong to a cluster.
//
// `searchAdjacentCardGroups` finds, for each symbol, the maximal groups of that symbol inside
// the reached area (bit-parallel flood fills on 64-bit masks), and orders the clusters of one
// symbol as the corner-first queue search discovers them. That order is worked out by replaying
// the queue search (`retrieveClusterCoords` over `getAdjacentCoords`) only when one symbol has
// two clusters or more; the replay enqueues each position once, which finds every group at the
// same point as a queue that holds repeats.
//
// All functions are pure and reentrant.
#include <array>
#include <cstdint>
#include <vector>

#include "engine/board.hpp"
#include "engine/game.hpp"
#include "gamedata/result_records.hpp"

namespace qorm::engine {

inline constexpr int kMinCluster = 6;
// At most 8 disjoint groups of 6 fit on 49 positions.
inline constexpr int kMaxClusters = kCells / kMinCluster;

// Left uninitialised by default (a ClusterList is made per board image and only its first
// `count` entries are ever read).
struct Cluster {
    uint8_t sym;
    uint8_t size;   // number of positions
    uint64_t mask;  // the positions
    int64_t pay;    // filled by getWinCards: pay-table value for (sym, size)
    int64_t mul;    // filled by getWinCards: the cluster's multiplier
};

// The clusters of one board: grouped by symbol in ascending order of code, the clusters of one
// symbol in the order found. Entries from `count` on are unspecified.
struct ClusterList {
    std::array<Cluster, kMaxClusters> items;
    int count = 0;
    uint64_t scatters = 0;  // the board's scatter positions (found on the way)

    const Cluster* begin() const { return items.data(); }
    const Cluster* end() const { return items.data() + count; }
    Cluster* begin() { return items.data(); }
    Cluster* end() { return items.data() + count; }
};

// Per-symbol masks of a board (masks[sym] = positions holding sym) and the scatter positions.
// `masks` must hold game.NumSymbols() entries.
uint64_t SymbolMasks(const Game& game, const Board& board, uint64_t* masks);

// `masks`, when given, are the board's SymbolMasks (saves working them out again). A game of at
// most 16 symbols (Game::Sliced) does not need them: its boards are read as four bit planes, from
// which the masks, the positions next to their own symbol and the candidates come at once.
ClusterList searchAdjacentCardGroups(const Game& game, const Board& board, const uint64_t* masks = nullptr);

// Neighbours of position p in the order (0, +1), (-1, 0), (+1, 0), (0, -1), inside 7 x 7 and, when
// isSpecialCardIgnored, not on a position of `specials`. Writes them to out, returns how many.
int getAdjacentCoords(int p, uint64_t specials, bool isSpecialCardIgnored, int out[4]);

// The queue search's group step: the group of `start` (its symbol, joined to it without passing a
// settled position), and the positions of another symbol met on the way, appended to the work
// queue in the order met unless they were queued before (`queued` is updated). Returns the group.
uint64_t retrieveClusterCoords(int start, const Board& board, uint64_t specials, uint64_t settled, int* queue,
                               int& tail, uint64_t& queued);

// Encoded position x * 100 + y, and back.
constexpr int64_t encodeCardCoords(gamedata::CardPos p) { return p.X * 100 + p.Y; }
constexpr gamedata::CardPos decodeCardCoords(int64_t coord) { return {coord / 100, coord % 100}; }

// The positions of a mask as CardPos records, column by column.
std::vector<gamedata::CardPos> MaskPositions(uint64_t mask);

}  // namespace qorm::engine
