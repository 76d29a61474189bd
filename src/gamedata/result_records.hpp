#pragma once
// Spin result records and the per-player game state.
//
// Lists use List<T> so that an absent list (JSON null) and an empty one ([]) stay distinct.
// Images are held by shared pointer: a null pointer is an absent image, and the trigger
// spin's images are shared between its `Images` and the player's `CustomData.SpinImage`
// until both are written out. Amounts are multiples of the bet inside the engine and money
// once the spin driver has scaled them. Plain values; not thread-safe.
#include <cstdint>
#include <memory>

#include "gamedata/list.hpp"

namespace qorm::gamedata {

using IntList = List<int64_t>;
// A list of lists of integers: a board (Cards, [column][row]), a multiplier grid (Mul,
// BoardMul) or the [x, y] pairs of WinCards. Inner lists may be absent too.
using IntGrid = List<IntList>;

// One board position: X the column, Y the row.
struct CardPos {
    int64_t X = 0;
    int64_t Y = 0;
    bool operator==(const CardPos&) const = default;
};

// One paid cluster.
struct WinCombo {
    int64_t Card = 0;      // symbol code
    List<CardPos> WinPos;  // the cluster's positions
    double WinGold = 0;    // pay / base bet, without the multiplier; never scaled by the bet
    int64_t Mul = 0;       // the cluster's multiplier (>= 1 when made by the engine)
    bool operator==(const WinCombo&) const = default;
};

// One board image: one step of a spin's tumble sequence. Fields in JSON key order.
struct ImagesItem {
    IntGrid Cards;                      // "cards"
    double WinGold = 0;                 // "winGold"
    double TumbleWinGold = 0;           // "tumbleWinGold"
    double FreeGold = 0;                // "freeGold"
    int64_t FreeSpins = 0;              // "freeSpins"
    int64_t GainedFreeSpins = 0;        // "gainedFreeSpins"
    bool WonFreeSpins = false;          // "wonFreeSpins"
    IntGrid WinCards;                   // "winCards": [x, y] pairs
    IntGrid Mul;                        // "mul"
    int64_t FreeMul = 0;                // "freeMul" (the engine sets 1)
    double TotalWinGold = 0;            // "totalWinGold"
    List<gamedata::WinCombo> WinCombo;  // "winCombo"
    bool MaxWin = false;                // "maxWin"
    bool IsFree = false;                // "isFree"
    bool operator==(const ImagesItem&) const = default;
};

using ImagePtr = std::shared_ptr<ImagesItem>;
// The images of one spin in step order; a null element is an absent image.
using ImageList = List<ImagePtr>;

// The images of one spin, as sent to the client.
struct Images {
    ImageList Si;  // "si"
};

// The per-player game state kept between spins.
struct CustomData {
    double Tw = 0;           // "Tw": running total of the current feature, money
    double Sstw = 0;         // "Sstw": win of the latest spin, money
    ImageList SpinImage;     // "SpinImage": images of the spin that last triggered the feature
    int64_t ScatterNum = 0;  // "scatterNum": number of triggers so far
    IntGrid BoardMul;        // "boardMul": multiplier grid carried between free spins
    int64_t Idx = 0;         // "Idx": reel configuration index in use
};

// Deep equality of two image lists (element by element, comparing the images pointed to;
// two absent images are equal).
bool SameImages(const ImageList& a, const ImageList& b);

}  // namespace qorm::gamedata
