#include "engine/boards.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/clusters.hpp"
#include "fmt/format.h"
#include "log/log.hpp"

namespace qorm::engine {
namespace {

// The rows of a column's 7-bit mask in ascending order, padded with zeros to 8 bytes, as one word.
constexpr auto kRowLists = [] {
    std::array<uint64_t, 128> lists{};
    for (unsigned bits = 0; bits < 128; ++bits) {
        int n = 0;
        for (unsigned y = 0; y < 7; ++y) {
            if ((bits >> y) & 1U) lists[bits] |= uint64_t{y} << (8 * n++);
        }
    }
    return lists;
}();

// The positions of `mask` in ascending order into `list` (which must have room for 8 bytes past
// the last position), returning how many. A column at a time through a table: the loop runs
// seven times whatever the mask, so it costs no mispredicted branch (the positions of one code
// on a random board are as unpredictable as a mask gets).
int listPositions(uint64_t mask, uint8_t* list) {
    int m = 0;
    for (int x = 0; x < kCols; ++x) {
        const auto bits = static_cast<unsigned>((mask >> (x * kStride)) & 0x7F);
        // Rows 0..6 plus 8x stay below 64 in every byte: the addition carries nowhere.
        const uint64_t word =
            kRowLists[bits] + uint64_t{0x0101010101010101} * static_cast<uint64_t>(x * kStride);
        std::memcpy(list + m, &word, 8);
        m += Popcount(bits);
    }
    return m;
}

void checkColumns(const ReelSet& reels) {
    if (reels.strips.size() != static_cast<size_t>(kCols)) {
        throw ConfigError(
            fmt::format("a reel set must have {} strips, this one has {}", kCols, reels.strips.size()));
    }
}

// With `tally` (16 counts, games of at most 16 symbols), the board's symbol counts are added to it.
template <bool Tally>
void freshBoard(const Game& game, rng::IRandom& random, const ReelSet& reels, ReelPos& reelPos, Board& out,
                uint8_t* tally) {
    checkColumns(reels);
    if (reels.allWeight.size() < static_cast<size_t>(kCols)) {
        throw ConfigError("a reel set lacks the weight total of a column");
    }
    const uint8_t zero = game.ZeroSymbol();
    const int64_t* totals = reels.allWeight.data();
    const Strip* strips = reels.strips.data();
    for (int j = 0; j < kCols; ++j) {
        const int64_t total = totals[j];
        if (total < 1) throw ConfigError(fmt::format("the weight total of column {} is {}", j, total));
        const int64_t v = random.Intn(total, kColumnStreams[j]);
        const Strip& strip = strips[j];
        uint64_t word;
        if constexpr (!Tally) {
            word = strip.Column(v, zero);
        } else {
            const int64_t start = strip.StartOf(v);
            if (start >= 0) {
                word = strip.words[static_cast<size_t>(start)];
                const uint8_t* add = strip.tallies[static_cast<size_t>(start)].data();
#if defined(__SSE2__)
                const __m128i sum = _mm_add_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tally)),
                                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(add)));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(tally), sum);
#else
                for (int s = 0; s < 16; ++s) tally[s] = static_cast<uint8_t>(tally[s] + add[s]);
#endif
            } else {
                word = Strip::ZeroColumn(zero);
                tally[zero] = static_cast<uint8_t>(tally[zero] + kRows);
            }
        }
        std::memcpy(&out.s[static_cast<size_t>(Pos(j, 0))], &word, 8);
        reelPos.v[j] = v;
    }
    reelPos.set = true;
}

void freshBoard(const Game& game, rng::IRandom& random, const ReelSet& reels, ReelPos& reelPos, Board& out) {
    freshBoard<false>(game, random, reels, reelPos, out, nullptr);
}

void refill(const Game& game, const ReelSet& reels, const Board& prev, uint64_t prevWin, ReelPos& reelPos,
            Board& out) {
    checkColumns(reels);
    const uint8_t zero = game.ZeroSymbol();
    for (int i = 0; i < kCols; ++i) {
        const auto removed = static_cast<uint32_t>((prevWin >> (i * kStride)) & 0x7F);
        uint8_t* col = &out.s[static_cast<size_t>(Pos(i, 0))];
        const uint8_t* old = &prev.s[static_cast<size_t>(Pos(i, 0))];
        if (removed == 0) {
            if (col != old) std::memcpy(col, old, kRows);
            continue;
        }
        const Strip& strip = reels.strips[i];
        if (strip.len == 0) throw ConfigError(fmt::format("strip {} is empty", i));
        const int a = Popcount(removed);
        // The column as one 8-byte word (its last byte is the padding, kept 0): the first a
        // symbols of the window on top of the survivors.
        uint8_t survivors[8] = {};
        int n = 0;
        for (int y = 0; y < kRows; ++y) {
            // Branch-free compaction: write every symbol, advance past the survivors only.
            survivors[n] = old[y];
            n += static_cast<int>(((removed >> y) & 1U) ^ 1U);
        }
        survivors[n] = 0;
        // Go-style remainder: (p + L - a) can be negative when the strip is shorter than a.
        const int64_t value = (reelPos.v[i] + strip.len - a) % strip.len;
        const uint64_t top = strip.Column(value, zero);
        uint64_t rest;
        std::memcpy(&rest, survivors, 8);
        const int shift = 8 * a;  // a is 1 .. 7
        const uint64_t word = (top & ((uint64_t{1} << shift) - 1)) | (rest << shift);
        std::memcpy(col, &word, 8);
        reelPos.v[i] = value;
    }
}

}  // namespace

void GetCard(const Game& game, rng::IRandom& random, const ReelSet& reels, const Board& prev,
             uint64_t prevWin, ReelPos& reelPos, Board& out) {
    if (reelPos.set) {
        refill(game, reels, prev, prevWin, reelPos, out);
    } else {
        freshBoard(game, random, reels, reelPos, out);
    }
}

void getNoWinCards(const Game& game, rng::IRandom& random, rng::IRandom& randPro, Board& out,
                   uint64_t* masks) {
    ReelPos discarded;
    const ReelSet& reels = game.GetAxisConfig(0).first.normal;
    const int numSyms = game.NumSymbols();
    // The codes with more than 8 positions, as a bit set by index.
    constexpr int kWords = (kMaxSymbols + 63) / 64;
    uint64_t heavy[kWords] = {};
    int count[kMaxSymbols];
    uint64_t own[kMaxSymbols];
    // A game of at most 16 symbols counts them from the strips' window tallies and finds a code's
    // positions on the board when it needs them; a larger one keeps every code's mask up to date.
    const bool sliced = game.Sliced();
    if (sliced) {
        alignas(16) uint8_t tally[16] = {};
        freshBoard<true>(game, random, reels, discarded, out, tally);
        // Indices from numSyms on have a tally of 0.
#if defined(__SSE2__)
        const __m128i t = _mm_load_si128(reinterpret_cast<const __m128i*>(tally));
        heavy[0] = static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(t, _mm_set1_epi8(8))));
        const __m128i zero = _mm_setzero_si128();
        const __m128i lo = _mm_unpacklo_epi8(t, zero);
        const __m128i hi = _mm_unpackhi_epi8(t, zero);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(count), _mm_unpacklo_epi16(lo, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(count + 4), _mm_unpackhi_epi16(lo, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(count + 8), _mm_unpacklo_epi16(hi, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(count + 12), _mm_unpackhi_epi16(hi, zero));
#else
        for (int s = 0; s < 16; ++s) {
            count[s] = tally[s];
            heavy[0] |= static_cast<uint64_t>(tally[s] > 8) << s;
        }
#endif
    } else {
        freshBoard(game, random, reels, discarded, out);
        if (masks == nullptr) masks = own;
        SymbolMasks(game, out, masks);
        for (int base = 0; base < numSyms; base += 64) {
            const int end = std::min(numSyms, base + 64);
            uint64_t bits = 0;
            for (int s = base; s < end; ++s) {
                count[s] = Popcount(masks[s]);
                bits |= static_cast<uint64_t>(count[s] > 8) << (s - base);
            }
            heavy[base / 64] = bits;
        }
    }

    // Positions handed to a replacement code, in order: a code thinned later (only possible as the
    // fallback receiver) lists them after its own. A position moves at most twice (to the
    // fallback code, then on from it).
    uint8_t givenPos[2 * kCells];
    uint8_t givenSym[2 * kCells];
    int given = 0;
    uint64_t givenAll = 0;  // every position handed on so far
    const auto& normal = game.NormalSymbols();
    const uint8_t* normalSyms = normal.data();
    const int normalCount = static_cast<int>(normal.size());
    const int fallback = normal.empty() ? game.ZeroSymbol() : normal.back();
    // Indices are in ascending order of code. A code is thinned when it holds more than 8
    // positions at its turn: the heavy codes, and a fallback receiver later in the order that
    // has come to hold more than 8.
    const int words = (numSyms + 63) / 64;
    for (int w = 0; w < words; ++w) {
        while (heavy[w] != 0) {
            const int s = w * 64 + std::countr_zero(heavy[w]);
            heavy[w] &= heavy[w] - 1;
            const int excess = count[s] - 7;
            // The first NormalCards code that can take the excess: the codes that can, as bits in
            // list order (64 at a time), worked out without a branch per code (which would be hard
            // to predict).
            int repl = fallback;
            for (int base = 0; base < normalCount; base += 64) {
                const int end = std::min(normalCount, base + 64);
                uint64_t fits = 0;
                for (int i = base; i < end; ++i)
                    fits |= static_cast<uint64_t>(count[normalSyms[i]] + excess <= 7) << (i - base);
                if (fits != 0) {
                    repl = normalSyms[base + std::countr_zero(fits)];
                    break;
                }
            }
            if (repl == s) continue;  // the fallback is this very code: nothing would change

            uint8_t list[kCells + kStride];  // room for the last column's full 8-byte store
            // Its positions as drawn: nothing was taken from this code before its turn, so they are
            // its positions now less those handed to it (listed after them).
            const uint64_t mask = sliced ? MaskOf(out, static_cast<uint8_t>(s)) : masks[s];
            const uint64_t received = mask & givenAll;
            int m = listPositions(mask & ~givenAll, list);
            if (received != 0) {
                for (int g = 0; g < given; ++g) {
                    if (givenSym[g] == s) list[m++] = givenPos[g];
                }
            }
            uint64_t moved = 0;
            for (int k = 0; k < excess; ++k) {
                const int64_t r = randPro.Intn(m, kRandProName);
                const uint8_t p = list[r];
                out.s[p] = static_cast<uint8_t>(repl);
                moved |= Bit(p);
                givenPos[given] = p;
                givenSym[given] = static_cast<uint8_t>(repl);
                ++given;
                list[r] = list[m - 1];
                --m;
            }
            if (!sliced) {
                masks[s] &= ~moved;
                masks[repl] |= moved;
            }
            givenAll |= moved;
            count[repl] += excess;
            count[s] -= excess;
            if (repl > s && count[repl] > 8) heavy[repl / 64] |= Bit(repl % 64);
        }
    }
    if (sliced && masks != nullptr) SymbolMasks(game, out, masks);
}

int64_t getRandArrayKey(rng::IRandom& random, std::string_view randomKey, std::span<const int64_t> weights,
                        int64_t total) {
    if (total < 1) throw ConfigError(fmt::format("the weight total of {} is {}", randomKey, total));
    int64_t r = random.Intn(total, randomKey) + 1;
    if (r > total) QLOG_ERRORLN("Error: random value larger than total", r, total, randomKey);
    int64_t i = -1;
    while (r > 0) {
        ++i;
        if (static_cast<size_t>(i) >= weights.size()) {
            throw ConfigError(
                fmt::format("the weights of {} add up to less than their total {}", randomKey, total));
        }
        r -= weights[static_cast<size_t>(i)];
    }
    return i;
}

}  // namespace qorm::engine
