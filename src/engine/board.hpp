#pragma once
// The compact board the engine works on, and its position helpers.
//
// A board is 7 columns by 7 rows of symbol indices (see engine/game.hpp: an index stands for
// one symbol code of the game data). Position (x, y) is x the column, y the row, row 0 at the
// top where refill symbols enter. Positions are stored with a stride of 8: index p = x * 8 + y,
// so a set of positions is one 64-bit mask (bit p), and the neighbours of a mask are shifts
// by 1 (rows) and 8 (columns). Bits and bytes with y = 7 or x = 7 are padding and never set.
//
// Plain values; not thread-safe.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qorm::engine {

inline constexpr int kCols = 7;
inline constexpr int kRows = 7;
inline constexpr int kStride = 8;
inline constexpr int kCells = kCols * kRows;

// Every position of the 7 x 7 board.
inline constexpr uint64_t kBoardMask = 0x007F7F7F7F7F7F7FULL;

constexpr int Pos(int x, int y) { return x * kStride + y; }
constexpr int PosX(int p) { return p / kStride; }
constexpr int PosY(int p) { return p % kStride; }
constexpr uint64_t Bit(int p) { return uint64_t{1} << p; }
// The positions of column x, as a mask.
constexpr uint64_t ColumnMask(int x) { return uint64_t{0x7F} << (x * kStride); }

// Symbol indices by position; padding entries are 0.
struct Board {
    std::array<uint8_t, 64> s{};

    uint8_t At(int x, int y) const { return s[static_cast<size_t>(Pos(x, y))]; }
    void Set(int x, int y, uint8_t sym) { s[static_cast<size_t>(Pos(x, y))] = sym; }
    bool operator==(const Board&) const = default;
};

// Position multipliers by position (0 never won, 1 won once, then doubled; see engine/wins.hpp).
// Padding entries stay 0.
using MulGrid = std::array<int64_t, 64>;

// Clearing and copying a grid with straight-line vector stores: a loop here would become the
// compiler's block-store sequence, whose start-up on some processors costs more than the 512
// bytes themselves, and grids are cleared and copied once per spin.
namespace detail {
#if defined(__SSE2__)
template <size_t... I>
inline void clearGrid(int64_t* g, std::index_sequence<I...>) {
    const __m128i zero = _mm_setzero_si128();
    (_mm_storeu_si128(reinterpret_cast<__m128i*>(g + 2 * I), zero), ...);
}
template <size_t... I>
inline void copyGrid(int64_t* dst, const int64_t* src, std::index_sequence<I...>) {
    (_mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * I),
                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * I))),
     ...);
}
#endif
}  // namespace detail

inline void ClearGrid(MulGrid& g) {
#if defined(__SSE2__)
    detail::clearGrid(g.data(), std::make_index_sequence<32>{});
#else
    g.fill(0);
#endif
}
inline void CopyGrid(MulGrid& dst, const MulGrid& src) {
#if defined(__SSE2__)
    detail::copyGrid(dst.data(), src.data(), std::make_index_sequence<32>{});
#else
    dst = src;
#endif
}

// The positions of the board holding `sym`.
inline uint64_t MaskOf(const Board& board, uint8_t sym) {
#if defined(__SSE2__)
    const __m128i v = _mm_set1_epi8(static_cast<char>(sym));
    uint64_t m = 0;
    for (int c = 0; c < 4; ++c) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(board.s.data() + 16 * c));
        m |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, v))))
             << (16 * c);
    }
    return m & kBoardMask;
#else
    uint64_t m = 0;
    for (int p = 0; p < 64; ++p) m |= static_cast<uint64_t>(board.s[static_cast<size_t>(p)] == sym) << p;
    return m & kBoardMask;
#endif
}

// Number of set bits. Uses the instruction where the build targets it, otherwise a branch-free
// sum (the library fallback is an out-of-line call, too slow for the search's inner loops).
inline int Popcount(uint64_t x) {
#if defined(__POPCNT__) || !defined(__x86_64__)
    return std::popcount(x);
#else
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<int>((x * 0x0101010101010101ULL) >> 56);
#endif
}

// The positions of a mask in ascending order (column by column, each from row 0 down), calling
// f(p) for each.
template <typename F>
inline void ForEachPos(uint64_t mask, F&& f) {
    while (mask != 0) {
        f(std::countr_zero(mask));
        mask &= mask - 1;
    }
}

// The positions next to a position of `m` (horizontally or vertically), padding included: mask
// the result with a subset of kBoardMask.
inline uint64_t Neighbours(uint64_t m) { return (m << 1) | (m >> 1) | (m << 8) | (m >> 8); }

// Grows `seed` through `allowed` (a subset of kBoardMask) by horizontal and vertical steps until
// it stops growing: the positions of `allowed` connected to `seed` (seed positions outside
// `allowed` are dropped).
inline uint64_t Flood(uint64_t allowed, uint64_t seed) {
    uint64_t cur = seed & allowed;
    // Most groups are reached within a few steps: take those without a branch, so that the loop
    // exit below is nearly always predicted.
    for (int i = 0; i < 4; ++i) cur |= Neighbours(cur) & allowed;
    for (;;) {
        const uint64_t next = cur | (Neighbours(cur) & allowed);
        if (next == cur) return cur;
        cur = next;
    }
}

}  // namespace qorm::engine
