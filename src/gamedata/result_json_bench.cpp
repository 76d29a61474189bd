// Cost of the JSON forms on the spin path: writing the images of a typical spin and reading a
// typical carried game state.
#include <benchmark/benchmark.h>

#include "gamedata/result_json.hpp"

namespace qorm::gamedata {
namespace {

// A 7x7 board image with `clusters` paid clusters of 8 positions each.
ImagePtr MakeImage(int clusters, int64_t seed) {
    // Every list the benchmarks write is made present before it is filled, because a list left at
    // its default is written as null instead of an array.
    auto m = std::make_shared<ImagesItem>();
    m->Cards = IntGrid::MakeEmpty();
    m->Mul = IntGrid::MakeEmpty();
    for (int64_t x = 0; x < 7; ++x) {
        IntList col, mul;
        for (int64_t y = 0; y < 7; ++y) {
            // Values stay in 1 to 8 for a seed of zero or more: x=2, y=3, seed=1 gives 18 % 8 = 2,
            // stored as 3.
            col.push_back(1 + (x * 7 + y + seed) % 8);
            mul.push_back(((x + y + seed) % 5 == 0) ? 2 : 0);
        }
        m->Cards.push_back(std::move(col));
        m->Mul.push_back(std::move(mul));
    }
    // With zero clusters both lists stay present but empty, so they are written as [] and not
    // null.
    m->WinCards = IntGrid::MakeEmpty();
    m->WinCombo = List<WinCombo>::MakeEmpty();
    for (int c = 0; c < clusters; ++c) {
        WinCombo combo;
        combo.Card = 1 + c;
        combo.WinPos = List<CardPos>::MakeEmpty();
        for (int64_t k = 0; k < 8; ++k) {
            // Each cluster fills four rows of two neighbouring columns: c=1 covers columns 2 and
            // 3. The modulo wraps c=3 from column 6 to column 0. WinCards repeats the same cells
            // as [x,y] pairs.
            combo.WinPos.push_back(CardPos{(c * 2 + k / 4) % 7, k % 4});
            m->WinCards.push_back(IntList{(c * 2 + k / 4) % 7, k % 4});
        }
        combo.WinGold = 0.25 * (c + 1);
        combo.Mul = 1 + c;
        m->WinCombo.push_back(std::move(combo));
    }
    m->WinGold = 1.35 * clusters;
    m->TumbleWinGold = 2.7 * clusters;
    m->TotalWinGold = 12.55 + seed;
    m->FreeMul = 1;
    return m;
}

// The cluster counts fall from two to none, so the last image pays nothing, and the seeds differ
// so that the boards do too.
ImageList TypicalSpin() { return ImageList{MakeImage(2, 0), MakeImage(1, 1), MakeImage(0, 2)}; }

void BM_WriteSpinImages(benchmark::State& state) {
    // Built before the loop, so that only the writing is timed.
    const Images images{TypicalSpin()};
    size_t bytes = 0;
    for (auto _ : state) {
        auto text = MarshalJSON(images);
        bytes = text->size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteSpinImages);

void BM_WriteCustomData(benchmark::State& state) {
    CustomData d;
    d.Tw = 152.4;
    d.Sstw = 3.75;
    d.SpinImage = TypicalSpin();
    d.ScatterNum = 2;
    d.BoardMul = MakeImage(0, 3)->Mul;
    d.Idx = 0;
    for (auto _ : state) benchmark::DoNotOptimize(MarshalJSON(d));
}
BENCHMARK(BM_WriteCustomData);

void BM_ReadCustomData(benchmark::State& state) {
    CustomData d;
    d.Tw = 152.4;
    d.Sstw = 3.75;
    d.SpinImage = TypicalSpin();
    d.ScatterNum = 2;
    d.BoardMul = MakeImage(0, 3)->Mul;
    // The dereference needs a successful write, which holds because all reals set here are finite.
    const std::string text = *MarshalJSON(d);
    for (auto _ : state) {
        // A new record for each pass keeps earlier contents out of the reading; its construction
        // and destruction are part of the measured time.
        CustomData back;
        benchmark::DoNotOptimize(UnmarshalJSON(text, back));
        benchmark::DoNotOptimize(back);
    }
    state.counters["bytes"] = static_cast<double>(text.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadCustomData);

}  // namespace
}  // namespace qorm::gamedata
