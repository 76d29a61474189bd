#pragma once
// Turns the engine's compact steps into the result records (gamedata::ImagesItem).
//
// Only callers that want images (the server, tests) record; the evaluation path of a simulator
// passes no image list and never builds a record. Reentrant.
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/board.hpp"
#include "engine/clusters.hpp"
#include "engine/game.hpp"
#include "engine/step.hpp"
#include "gamedata/result_records.hpp"

namespace qorm::engine {

// The board as a list of 7 columns of 7 codes.
gamedata::IntGrid BoardCards(const Game& game, const Board& board);
// The grid as a list of 7 columns of 7 values.
gamedata::IntGrid MulCards(const MulGrid& mul);

// One step as it is recorded while a spin is played: what an image is made of. Writing images
// from these saves building the records (each a dozen lists) for a spin's reply.
struct StepImage {
    Board board;
    ImageFields f;
    MulGrid mul;
    ClusterList clusters;
    bool hasClusters = false;
};
// Makes elements by default-initialisation: a new step's grids are written before they are read,
// so they are not zeroed first (a step is over a kilobyte).
template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    using std::allocator<T>::allocator;
    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};
using StepImages = std::vector<StepImage, DefaultInitAllocator<StepImage>>;

// One image: Cards from `board`, the amounts and awards of `f`, Mul from `mul`, FreeMul 1,
// IsFree false. With `clusters`, WinCombo lists them (Card, WinPos column by column, WinGold =
// pay / BaseBet, Mul) and WinCards their positions cluster after cluster; without, WinCards is
// an empty list and WinCombo absent.
gamedata::ImagePtr RecordImage(const Game& game, const Board& board, const ImageFields& f, const MulGrid& mul,
                               const ClusterList* clusters);
// Appends a grid as MulCards' list of lists is written: [[...7],...7].
void AppendGridJSON(std::string& out, const MulGrid& mul);
// The image of a recorded step.
gamedata::ImagePtr RecordImage(const Game& game, const StepImage& step);
// Appends the JSON text of the image of a recorded step, exactly as gamedata::AppendJSON writes
// that image. False when an amount is NaN or infinite (`out` then unchanged).
bool AppendStepJSON(std::string& out, const Game& game, const StepImage& step);

}  // namespace qorm::engine
