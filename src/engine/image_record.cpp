/*
 * Renders one step of a spin in two forms with the same fields and values: RecordImage builds an
 * ImagesItem, and AppendStepJSON writes JSON text straight from the StepImage. A field changed in
 * one form needs the same change in the other. The text is put together in a stack buffer by
 * Writer, which does no bounds checks, so kImageRoom has to cover the longest text. Grids are
 * column first in both forms: entry x, then row y.
 */
#include "engine/image_record.hpp"

#include <cstring>
#include <string_view>

#include "gamedata/result_json.hpp"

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

// Null clusters leave WinCombo as constructed and WinCards empty; a list that holds no clusters
// gives an empty WinCombo instead. The text form makes the same difference with null and [].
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
    // The same for every image, like the literals freeMul 1 and isFree false in AppendStepJSON.
    item->FreeMul = 1;
    item->TotalWinGold = f.TotalWinGold;
    item->MaxWin = f.MaxWin;
    item->IsFree = false;
    if (clusters != nullptr) {
        item->WinCombo = gamedata::List<gamedata::WinCombo>::MakeEmpty();
        item->WinCombo.reserve(static_cast<size_t>(clusters->count));
        // Counted first so that the room for WinCards is reserved in one go.
        size_t positions = 0;
        for (const Cluster& c : *clusters) positions += c.size;
        item->WinCards.reserve(positions);
        // WinGold is the pay in units of the base bet: pay 40 at base bet 20 gives 2. A zero pay
        // skips the division, which would give NaN for a base bet of 0.
        for (const Cluster& c : *clusters) {
            gamedata::WinCombo combo;
            combo.Card = game.Code(c.sym);
            combo.WinPos = gamedata::List<gamedata::CardPos>(MaskPositions(c.mask));
            // getWinCards has refused a paying cluster under a base bet that is not above 0.
            combo.WinGold = c.pay == 0 ? 0.0 : static_cast<double>(c.pay) / game.BaseBet();
            combo.Mul = c.mul;
            // WinCards runs the clusters together without grouping: clusters of 6 and 8 positions
            // add 14 pairs. This loop reads combo, so it has to come before the move.
            for (const auto& p : combo.WinPos) item->WinCards.push_back(gamedata::IntList{p.X, p.Y});
            item->WinCombo.push_back(std::move(combo));
        }
    }
    return item;
}

gamedata::ImagePtr RecordImage(const Game& game, const StepImage& step) {
    // With hasClusters false, whatever step.clusters holds is ignored.
    return RecordImage(game, step.board, step.f, step.mul, step.hasClusters ? &step.clusters : nullptr);
}

namespace {

// Room for the text of one image: two grids of 49 numbers, at most 49 positions twice (winCards
// and the clusters' winPos), at most kMaxClusters clusters and a handful of amounts, every number
// at most kNumberRoom characters, with room to spare.
constexpr size_t kImageRoom = 4 * kCells * (2 * gamedata::kNumberRoom + 16) + kMaxClusters * 128 + 1024;

// p_ is the next free character; each write starts there and moves it on. Nothing checks the space
// left, and the length of the text comes from end(), not from a terminating zero.
class Writer {
  public:
    explicit Writer(char* p) : p_(p) {}
    char* end() const { return p_; }
    void Text(std::string_view s) {
        std::memcpy(p_, s.data(), s.size());
        p_ += s.size();
    }
    void Char(char c) { *p_++ = c; }
    void Int(int64_t v) { p_ = gamedata::WriteInt(p_, v); }
    // On failure p_ does not move, and the caller has to give up the whole text, as the key before
    // the value is already written.
    bool Float(double v) {
        char* e = gamedata::WriteFloat(p_, v);
        if (e == nullptr) return false;
        p_ = e;
        return true;
    }
    void Bool(bool b) { Text(b ? std::string_view("true") : std::string_view("false")); }
    // Seven columns of seven values, as a list of lists.
    template <typename F>
    void Grid(F&& at) {
        Char('[');
        for (int x = 0; x < kCols; ++x) {
            if (x != 0) Char(',');
            Char('[');
            for (int y = 0; y < kRows; ++y) {
                if (y != 0) Char(',');
                Int(at(x, y));
            }
            Char(']');
        }
        Char(']');
    }

  private:
    char* p_;
};

}  // namespace

void AppendGridJSON(std::string& out, const MulGrid& mul) {
    // 49 numbers with a comma each cover the 48 commas needed (6 in each of 7 columns, 6 between
    // columns), and 2 * 7 + 2 is the number of brackets.
    char buf[kCells * (gamedata::kNumberRoom + 1) + 2 * kCols + 2];
    Writer w(buf);
    w.Grid([&](int x, int y) { return mul[static_cast<size_t>(Pos(x, y))]; });
    out.append(buf, static_cast<size_t>(w.end() - buf));
}

// Returns false when an amount cannot be written; out is then unchanged, because the append comes
// last.
bool AppendStepJSON(std::string& out, const Game& game, const StepImage& step) {
    char buf[kImageRoom];
    Writer w(buf);
    const ImageFields& f = step.f;
    w.Text("{\"cards\":");
    w.Grid([&](int x, int y) { return game.Code(step.board.At(x, y)); });
    w.Text(",\"winGold\":");
    if (!w.Float(f.WinGold)) return false;
    w.Text(",\"tumbleWinGold\":");
    if (!w.Float(f.TumbleWinGold)) return false;
    w.Text(",\"freeGold\":");
    if (!w.Float(f.FreeGold)) return false;
    w.Text(",\"freeSpins\":");
    w.Int(f.FreeSpins);
    w.Text(",\"gainedFreeSpins\":");
    w.Int(f.GainedFreeSpins);
    w.Text(",\"wonFreeSpins\":");
    w.Bool(f.WonFreeSpins);
    w.Text(",\"winCards\":[");
    // Shared by all clusters, since winCards is one flat list; the winPos lists below need a fresh
    // flag each.
    bool first = true;
    if (step.hasClusters) {
        for (const Cluster& c : step.clusters) {
            ForEachPos(c.mask, [&](int p) {
                if (!first) w.Char(',');
                first = false;
                w.Char('[');
                w.Int(PosX(p));
                w.Char(',');
                w.Int(PosY(p));
                w.Char(']');
            });
        }
    }
    w.Text("],\"mul\":");
    w.Grid([&](int x, int y) { return step.mul[static_cast<size_t>(Pos(x, y))]; });
    w.Text(",\"freeMul\":1,\"totalWinGold\":");
    if (!w.Float(f.TotalWinGold)) return false;
    w.Text(",\"winCombo\":");
    if (step.hasClusters) {
        w.Char('[');
        // Reset because winCards may have cleared it, and the first cluster would then start with
        // a comma.
        first = true;
        for (const Cluster& c : step.clusters) {
            if (!first) w.Char(',');
            first = false;
            w.Text("{\"card\":");
            w.Int(game.Code(c.sym));
            w.Text(",\"winPos\":[");
            bool firstPos = true;
            ForEachPos(c.mask, [&](int p) {
                if (!firstPos) w.Char(',');
                firstPos = false;
                w.Text("{\"x\":");
                w.Int(PosX(p));
                w.Text(",\"y\":");
                w.Int(PosY(p));
                w.Char('}');
            });
            w.Text("],\"winGold\":");
            // As RecordImage: pay / BaseBet, 0 for a cluster that pays nothing.
            if (!w.Float(c.pay == 0 ? 0.0 : static_cast<double>(c.pay) / game.BaseBet())) return false;
            w.Text(",\"mul\":");
            w.Int(c.mul);
            w.Char('}');
        }
        w.Char(']');
    } else {
        w.Text("null");
    }
    w.Text(",\"maxWin\":");
    w.Bool(f.MaxWin);
    w.Text(",\"isFree\":false}");
    out.append(buf, static_cast<size_t>(w.end() - buf));
    return true;
}

}  // namespace qorm::engine
