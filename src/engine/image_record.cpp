#include "engine/image_record.hpp"

namespace qorm::engine {

gamedata::IntGrid BoardCards(const Game& game, const Board& board) {
    gamedata::IntGrid cards = gamedata::IntGrid::MakeEmpty();
    auto& cols = cards.Vec();
    cols.resize(kCols);
    for (int x = 0; x < kCols; ++x) {
        int64_t codes[kRows];
        for (int y = 0; y < kRows; ++y) codes[y] = game.Code(board.At(x, y));
        cols[static_cast<size_t>(x)].assign(codes, codes + kRows);
    }
    return cards;
}

gamedata::IntGrid MulCards(const MulGrid& mul) {
    gamedata::IntGrid grid = gamedata::IntGrid::MakeEmpty();
    auto& cols = grid.Vec();
    cols.resize(kCols);
    for (int x = 0; x < kCols; ++x) {
        // A column's positions are contiguous.
        const int64_t* col = mul.data() + Pos(x, 0);
        cols[static_cast<size_t>(x)].assign(col, col + kRows);
    }
    return grid;
}

gamedata::ImagePtr RecordImage(const Game& game, const Board& board, const ImageFields& f, const MulGrid& mul,
                               const ClusterList* clusters) {
    auto item = std::make_shared<gamedata::ImagesItem>();
    item->Cards = BoardCards(game, board);
    item->WinGold = f.WinGold;
    item->TumbleWinGold = f.TumbleWinGold;
    item->FreeGold = f.FreeGold;
    item->FreeSpins = f.FreeSpins;
    item->GainedFreeSpins = f.GainedFreeSpins;
    item->WonFreeSpins = f.WonFreeSpins;
    item->WinCards = gamedata::IntGrid::MakeEmpty();
    item->Mul = MulCards(mul);
    item->FreeMul = 1;
    item->TotalWinGold = f.TotalWinGold;
    item->MaxWin = f.MaxWin;
    item->IsFree = false;
    if (clusters != nullptr) {
        item->WinCombo = gamedata::List<gamedata::WinCombo>::MakeEmpty();
        item->WinCombo.reserve(static_cast<size_t>(clusters->count));
        size_t positions = 0;
        for (const Cluster& c : *clusters) positions += c.size;
        item->WinCards.reserve(positions);
        for (const Cluster& c : *clusters) {
            gamedata::WinCombo combo;
            combo.Card = game.Code(c.sym);
            combo.WinPos = gamedata::List<gamedata::CardPos>(MaskPositions(c.mask));
            // getWinCards has refused a paying cluster under a base bet that is not above 0.
            combo.WinGold = c.pay == 0 ? 0.0 : static_cast<double>(c.pay) / game.BaseBet();
            combo.Mul = c.mul;
            for (const auto& p : combo.WinPos) item->WinCards.push_back(gamedata::IntList{p.X, p.Y});
            item->WinCombo.push_back(std::move(combo));
        }
    }
    return item;
}

}  // namespace qorm::engine
