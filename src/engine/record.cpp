/*
 * Converts a played step from the engine's compact form into a result record. The board and the
 * multiplier grid become nested lists, column first, and RecordImage joins them with the step's
 * amounts and, when given, its clusters. The amounts in the step's fields are copied as they
 * stand; cluster pays are divided by the base bet here.
 */
#include "engine/record.hpp"

namespace qorm::engine {

gamedata::IntGrid BoardCards(const Game& game, const Board& board) {
    gamedata::IntGrid cards = gamedata::IntGrid::MakeEmpty();
    cards.reserve(kCols);
    for (int x = 0; x < kCols; ++x) {
        gamedata::IntList col = gamedata::IntList::MakeEmpty();
        col.reserve(kRows);
        for (int y = 0; y < kRows; ++y) col.push_back(game.Code(board.At(x, y)));
        cards.push_back(std::move(col));
    }
    return cards;
}

gamedata::IntGrid MulCards(const MulGrid& mul) {
    gamedata::IntGrid grid = gamedata::IntGrid::MakeEmpty();
    grid.reserve(kCols);
    for (int x = 0; x < kCols; ++x) {
        gamedata::IntList col = gamedata::IntList::MakeEmpty();
        col.reserve(kRows);
        for (int y = 0; y < kRows; ++y) col.push_back(mul[static_cast<size_t>(Pos(x, y))]);
        grid.push_back(std::move(col));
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
    // Starts as an empty list rather than an absent one, so a step without clusters still carries
    // WinCards.
    item->WinCards = gamedata::IntGrid::MakeEmpty();
    item->Mul = MulCards(mul);
    item->FreeMul = 1;
    item->TotalWinGold = f.TotalWinGold;
    item->MaxWin = f.MaxWin;
    item->IsFree = false;
    // A null pointer leaves WinCombo absent, while an empty cluster list gives a present but empty
    // WinCombo.
    if (clusters != nullptr) {
        item->WinCombo = gamedata::List<gamedata::WinCombo>::MakeEmpty();
        for (const Cluster& c : *clusters) {
            gamedata::WinCombo combo;
            combo.Card = game.Code(c.sym);
            combo.WinPos = gamedata::List<gamedata::CardPos>(MaskPositions(c.mask));
            // getWinCards has refused a paying cluster under a base bet that is not above 0.
            combo.WinGold = c.pay == 0 ? 0.0 : static_cast<double>(c.pay) / game.BaseBet();
            combo.Mul = c.mul;
            // Has to run before the move below, which gives up combo's position list.
            for (const auto& p : combo.WinPos) item->WinCards.push_back(gamedata::IntList{p.X, p.Y});
            item->WinCombo.push_back(std::move(combo));
        }
    }
    return item;
}

}  // namespace qorm::engine
