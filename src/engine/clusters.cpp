#include "engine/clusters.hpp"

#include <algorithm>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qorm::engine {

namespace {

// Positions with a same-symbol neighbour, less the isolated pairs (two positions of one symbol
// next to each other and to no other position of it), from where neighbours agree: bit p of
// `down` when p and p + 1 hold one symbol, of `right` when p and p + 8 do. An isolated pair is
// the commonest group too small to pay; dropping the pairs leaves every larger group, and so the
// order of groups by lowest position, as it was.
[[gnu::always_inline]] inline uint64_t withoutPairs(uint64_t down, uint64_t right) {
    const uint64_t up = down << 1;     // p and p - 1 agree
    const uint64_t left = right << 8;  // p and p - 8 agree
    const uint64_t same = down | up | right | left;
    const uint64_t two = (up & down) | (left & right) | ((up | down) & (left | right));
    const uint64_t one = same & ~two;  // exactly one agreeing neighbour
    const uint64_t pairs =
        one & ((down & (one >> 1)) | (up & (one << 1)) | (right & (one >> 8)) | (left & (one << 8)));
    return same & ~pairs;
}

}  // namespace

#if defined(__SSE2__)
namespace {

// Bit k of each of the 64 board bytes, as a mask (bit p = bit k of byte p). A 16-bit shift
// moves bit k of every byte to bit 7 of that byte (a byte's bit 7 only ever receives its own
// bits), where the byte mask picks it up.
template <int K>
inline uint64_t bytePlane(__m128i b0, __m128i b1, __m128i b2, __m128i b3) {
    const auto top = [](__m128i c) {
        if constexpr (K != 7) c = _mm_slli_epi16(c, 7 - K);
        return static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(c)));
    };
    return top(b0) | (top(b1) << 16) | (top(b2) << 32) | (top(b3) << 48);
}

// A board bit-sliced: the four low bit planes of its bytes (enough for games of at most 16
// symbols).
struct Planes {
    uint64_t p0, p1, p2, p3;
};

// The planes of `board`; false (and no planes) when a byte is 16 or more.
[[gnu::always_inline]] inline bool planesOf(const Board& board, Planes& pl) {
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(board.s.data()));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(board.s.data() + 16));
    const __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(board.s.data() + 32));
    const __m128i b3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(board.s.data() + 48));
    // Adding 0x70 with saturation sets bit 7 of a byte of 16 or more.
    const __m128i any = _mm_or_si128(_mm_or_si128(b0, b1), _mm_or_si128(b2, b3));
    if (_mm_movemask_epi8(_mm_adds_epu8(any, _mm_set1_epi8(0x70))) != 0) return false;
    pl = {bytePlane<0>(b0, b1, b2, b3), bytePlane<1>(b0, b1, b2, b3), bytePlane<2>(b0, b1, b2, b3),
          bytePlane<3>(b0, b1, b2, b3)};
    return true;
}

// Calls put(s, mask of symbol s) for s = numSyms - 1 down to 0 (numSyms at most 16); each mask
// is the AND of four planes or their complements. Straight-line code with constant symbols.
template <typename Put>
[[gnu::always_inline]] inline void planeMasks(const Planes& pl, int numSyms, Put&& put) {
    const uint64_t l0 = ~pl.p0 & ~pl.p1, l1 = pl.p0 & ~pl.p1, l2 = ~pl.p0 & pl.p1, l3 = pl.p0 & pl.p1;
    const uint64_t h0 = ~pl.p2 & ~pl.p3 & kBoardMask, h1 = pl.p2 & ~pl.p3 & kBoardMask,
                   h2 = ~pl.p2 & pl.p3 & kBoardMask, h3 = pl.p2 & pl.p3 & kBoardMask;
    // clang-format off
    switch (numSyms) {
        case 16: put(15, l3 & h3); [[fallthrough]];
        case 15: put(14, l2 & h3); [[fallthrough]];
        case 14: put(13, l1 & h3); [[fallthrough]];
        case 13: put(12, l0 & h3); [[fallthrough]];
        case 12: put(11, l3 & h2); [[fallthrough]];
        case 11: put(10, l2 & h2); [[fallthrough]];
        case 10: put(9, l1 & h2); [[fallthrough]];
        case 9: put(8, l0 & h2); [[fallthrough]];
        case 8: put(7, l3 & h1); [[fallthrough]];
        case 7: put(6, l2 & h1); [[fallthrough]];
        case 6: put(5, l1 & h1); [[fallthrough]];
        case 5: put(4, l0 & h1); [[fallthrough]];
        case 4: put(3, l3 & h0); [[fallthrough]];
        case 3: put(2, l2 & h0); [[fallthrough]];
        case 2: put(1, l1 & h0); [[fallthrough]];
        case 1: put(0, l0 & h0); [[fallthrough]];
        default: break;
    }
    // clang-format on
}

// The positions with a horizontal or vertical neighbour holding the same symbol, less the
// isolated pairs, for every symbol at once: neighbours agree when all four planes do.
[[gnu::always_inline]] inline uint64_t sameNeighbour(const Planes& pl) {
    const uint64_t diffDown =
        (pl.p0 ^ (pl.p0 >> 1)) | (pl.p1 ^ (pl.p1 >> 1)) | (pl.p2 ^ (pl.p2 >> 1)) | (pl.p3 ^ (pl.p3 >> 1));
    const uint64_t diffRight =
        (pl.p0 ^ (pl.p0 >> 8)) | (pl.p1 ^ (pl.p1 >> 8)) | (pl.p2 ^ (pl.p2 >> 8)) | (pl.p3 ^ (pl.p3 >> 8));
    const uint64_t down = ~diffDown & kBoardMask & (kBoardMask >> 1);
    const uint64_t right = ~diffRight & kBoardMask & (kBoardMask >> 8);
    return withoutPairs(down, right);
}

}  // namespace
#endif

uint64_t SymbolMasks(const Game& game, const Board& board, uint64_t* masks) {
    const int numSyms = game.NumSymbols();
#if defined(__SSE2__)
    Planes pl;
    if (numSyms <= 16 && planesOf(board, pl)) {
        planeMasks(pl, numSyms, [masks](int s, uint64_t m) { masks[s] = m; });
    } else
#endif
    {
        for (int s = 0; s < numSyms; ++s) masks[s] = MaskOf(board, static_cast<uint8_t>(s));
    }
    uint64_t specials = 0;
    for (uint8_t s : game.ScatterSymbols()) specials |= masks[s];
    return specials;
}

int getAdjacentCoords(int p, uint64_t specials, bool isSpecialCardIgnored, int out[4]) {
    const int x = PosX(p);
    const int y = PosY(p);
    int n = 0;
    auto add = [&](bool inside, int q) {
        if (!inside) return;
        if (isSpecialCardIgnored && (specials & Bit(q)) != 0) return;
        out[n++] = q;
    };
    add(y + 1 < kRows, p + 1);
    add(x - 1 >= 0, p - kStride);
    add(x + 1 < kCols, p + kStride);
    add(y - 1 >= 0, p - 1);
    return n;
}

uint64_t retrieveClusterCoords(int start, const Board& board, uint64_t specials, uint64_t settled, int* queue,
                               int& tail, uint64_t& queued) {
    const uint8_t sym = board.s[static_cast<size_t>(start)];
    uint64_t group = Bit(start);
    int local[kCells];
    int head = 0;
    int localTail = 0;
    local[localTail++] = start;
    while (head < localTail) {
        const int cur = local[head++];
        int nb[4];
        const int k = getAdjacentCoords(cur, specials, true, nb);
        for (int j = 0; j < k; ++j) {
            const int n = nb[j];
            const uint64_t b = Bit(n);
            if (((group | settled) & b) != 0) continue;
            if (board.s[static_cast<size_t>(n)] == sym) {
                group |= b;
                local[localTail++] = n;
            } else if ((queued & b) == 0) {
                queued |= b;
                queue[tail++] = n;
            }
        }
    }
    return group;
}

namespace {

void add(ClusterList& out, uint8_t sym, uint64_t mask) {
    Cluster& c = out.items[static_cast<size_t>(out.count++)];
    c.sym = sym;
    c.size = static_cast<uint8_t>(Popcount(mask));
    c.mask = mask;
    c.pay = 0;
    c.mul = 0;
}

// The queue search from (0, 0), each position queued once: every group reached, in the order found.
void replay(const Board& board, uint64_t specials, ClusterList& out) {
    out.count = 0;
    int queue[kCells + 1];
    int head = 0;
    int tail = 0;
    uint64_t queued = Bit(0);
    uint64_t settled = 0;
    queue[tail++] = 0;
    while (head < tail) {
        const int cur = queue[head++];
        if ((settled & Bit(cur)) != 0) continue;
        const uint64_t group = retrieveClusterCoords(cur, board, specials, settled, queue, tail, queued);
        settled |= group;
        if (Popcount(group) >= kMinCluster) add(out, board.s[static_cast<size_t>(cur)], group);
    }
    // Group by symbol (ascending code), keeping the order found within a symbol.
    for (int i = 1; i < out.count; ++i) {
        const Cluster c = out.items[i];
        int j = i;
        for (; j > 0 && out.items[j - 1].sym > c.sym; --j) out.items[j] = out.items[j - 1];
        out.items[j] = c;
    }
}

}  // namespace

ClusterList searchAdjacentCardGroups(const Game& game, const Board& board, const uint64_t* masks) {
    const int numSyms = game.NumSymbols();
    uint64_t own[kMaxSymbols];
    uint64_t specials = 0;
    uint64_t same = 0;  // positions with a neighbour of their own symbol, no isolated pairs, when known
    bool sameKnown = false;
    uint64_t fastCandidates = 0;  // with `same`: the candidates of a game of at most 16 symbols
#if defined(__SSE2__)
    Planes pl;
    if (numSyms <= 16 && planesOf(board, pl)) {
        // Bit-sliced: the masks, the same-symbol neighbours and the candidates straight from the
        // board's planes (cheaper than reading given masks and working symbol by symbol).
        same = sameNeighbour(pl);  // isolated pairs already left out
        planeMasks(pl, numSyms, [&](int s, uint64_t m) {
            own[s] = m;
            fastCandidates |= static_cast<uint64_t>(Popcount(m & same) >= kMinCluster) << s;
        });
        masks = own;
        for (uint8_t s : game.ScatterSymbols()) specials |= masks[s];
        sameKnown = true;
    }
#endif
    if (!sameKnown) {
        if (masks == nullptr) {
            specials = SymbolMasks(game, board, own);
            masks = own;
        } else {
            for (uint8_t s : game.ScatterSymbols()) specials |= masks[s];
        }
    }
    const uint64_t open = kBoardMask & ~specials;
    uint64_t reach = 0;
    // Without scatters, or with one (the board less one position stays joined), the search
    // reaches every non-scatter position.
    bool reachKnown = Popcount(specials) <= 1;
    if (reachKnown) reach = kBoardMask;

    ClusterList out;
    out.scatters = specials;
    bool repeated = false;
    // The clusters of symbol s among `rest`, its positions that have a neighbour of their own
    // (isolated pairs left out).
    const auto collect = [&](int s, uint64_t rest) {
        int found = 0;
        while (Popcount(rest) >= kMinCluster) {
            const uint64_t group = Flood(rest, rest & (~rest + 1));
            rest &= ~group;
            if (Popcount(group) < kMinCluster) continue;
            if (!reachKnown) {
                // Everything joined to (0, 0) through non-scatter positions, and (0, 0) itself.
                reach = Flood(open | Bit(0), Bit(0));
                reachKnown = true;
            }
            // A group is joined through its own (non-scatter) positions, so one position
            // inside the reached area puts all of it inside.
            if ((group & reach) == 0) continue;
            add(out, static_cast<uint8_t>(s), group);
            ++found;
        }
        repeated |= found > 1;
    };
    if (sameKnown) {
        // One block of at most 16 symbols.
        for (uint64_t c = fastCandidates & game.RegularBits()[0]; c != 0; c &= c - 1) {
            const int s = std::countr_zero(c);
            collect(s, masks[s] & same);
        }
    } else {
        for (int base = 0; base < numSyms; base += 64) {
            // Symbols with 6 or more positions that have a neighbour of their own symbol (only
            // those can be part of a cluster), found without a branch per symbol.
            const int end = std::min(numSyms, base + 64);
            uint64_t candidates = 0;
            for (int s = base; s < end; ++s) {
                const uint64_t m = masks[s];
                candidates |= static_cast<uint64_t>(Popcount(m & Neighbours(m)) >= kMinCluster) << (s - base);
            }
            candidates &= game.RegularBits()[static_cast<size_t>(base / 64)];
            for (; candidates != 0; candidates &= candidates - 1) {
                const int s = base + std::countr_zero(candidates);
                // Within one symbol's positions, neighbours agree when both are among them.
                const uint64_t m = masks[s];
                collect(s, withoutPairs(m & (m >> 1), m & (m >> 8)));
            }
        }
    }
    // Two clusters of one symbol: their order is the order the corner-first search finds them.
    if (repeated) replay(board, specials, out);
    return out;
}

std::vector<gamedata::CardPos> MaskPositions(uint64_t mask) {
    std::vector<gamedata::CardPos> out;
    out.reserve(static_cast<size_t>(Popcount(mask)));
    ForEachPos(mask, [&](int p) { out.push_back({PosX(p), PosY(p)}); });
    return out;
}

}  // namespace qorm::engine
