#include "engine/clusters.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qorm::engine {

uint64_t SymbolMasks(const Game& game, const Board& board, uint64_t* masks) {
    const int numSyms = game.NumSymbols();
#if defined(__SSE2__)
    // Compare all 64 bytes with each symbol at once: four 16-byte compares per symbol.
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(board.s.data()));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(board.s.data() + 16));
    const __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(board.s.data() + 32));
    const __m128i b3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(board.s.data() + 48));
    for (int s = 0; s < numSyms; ++s) {
        const __m128i v = _mm_set1_epi8(static_cast<char>(s));
        const auto m0 =
            static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(b0, v))));
        const auto m1 =
            static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(b1, v))));
        const auto m2 =
            static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(b2, v))));
        const auto m3 =
            static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(b3, v))));
        masks[s] = (m0 | (m1 << 16) | (m2 << 32) | (m3 << 48)) & kBoardMask;
    }
#else
    std::memset(masks, 0, sizeof(uint64_t) * static_cast<size_t>(numSyms));
    for (int x = 0; x < kCols; ++x) {
        for (int y = 0; y < kRows; ++y) masks[board.At(x, y)] |= Bit(Pos(x, y));
    }
#endif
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
    uint64_t own[kMaxSymbols];
    uint64_t specials;
    if (masks == nullptr) {
        specials = SymbolMasks(game, board, own);
        masks = own;
    } else {
        specials = 0;
        for (uint8_t s : game.ScatterSymbols()) specials |= masks[s];
    }
    const uint64_t open = kBoardMask & ~specials;
    uint64_t reach = 0;
    bool reachKnown = specials == 0;
    if (reachKnown) reach = kBoardMask;

    ClusterList out;
    out.scatters = specials;
    bool repeated = false;
    const int numSyms = game.NumSymbols();
    for (int base = 0; base < numSyms; base += 64) {
        // Symbols with 6 or more positions that have a neighbour of their own symbol (only those
        // can be part of a cluster), found without a branch per symbol.
        const int end = std::min(numSyms, base + 64);
        uint64_t candidates = 0;
        for (int s = base; s < end; ++s) {
            const uint64_t m = masks[s];
            candidates |= static_cast<uint64_t>(Popcount(m & Neighbours(m)) >= kMinCluster) << (s - base);
        }
        candidates &= game.RegularBits()[static_cast<size_t>(base / 64)];
        for (; candidates != 0; candidates &= candidates - 1) {
            const int s = base + std::countr_zero(candidates);
            uint64_t rest = masks[s] & Neighbours(masks[s]);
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
