#include "player/slot.hpp"

#include <charconv>

namespace qorm::player {
namespace {

// Key names and GL marks of the cells.
constexpr CellKey kOps{"ops", true};
constexpr CellKey kOpid{"opid", true};
constexpr CellKey kRealBalance{"realBalance", true};
constexpr CellKey kSpinBalance{"spinBalance", true};
constexpr CellKey kSpinCount{"spinCount", true};
constexpr CellKey kWinBalance{"winBalance", true};
constexpr CellKey kWinCount{"winCount", true};
constexpr CellKey kOpToken{"optoken", true};
constexpr CellKey kToken{kTokenKey, true};
constexpr CellKey kBalance{"balance", false};
constexpr CellKey kIsAddBalance{"isAddBalance", false};
constexpr CellKey kBet{"bet", false};
constexpr CellKey kFreeSpCount{"freeSpCount", false};
constexpr CellKey kPic{"pic", false};
constexpr CellKey kFgCount{"FgCount", false};
constexpr CellKey kSelect{"Select", false};
constexpr CellKey kData{"Data", false};
constexpr CellKey kStatus{"Status", false};
constexpr CellKey kOrderID{"OrderID", false};
constexpr CellKey kSpinType{"SpinType", false};
constexpr CellKey kIdx{"Idx", false};
constexpr CellKey kDCFree{"DCFree", false};

}  // namespace

SlotCells::SlotCells(Dbo record)
    : dbo(std::move(record)),
      Balance(kBalance, 0),
      Bet(kBet, 2),
      FreeSpCount(kFreeSpCount, 0),
      RealBalance(kRealBalance, 0),
      Ops(kOps, ""),
      Opid(kOpid, ""),
      IsAddBalance(kIsAddBalance, ""),
      SpinBalance(kSpinBalance, 0),
      SpinCount(kSpinCount, 0),
      WinBalance(kWinBalance, 0),
      WinCount(kWinCount, 0),
      OpToken(kOpToken, ""),
      Token(kToken, ""),
      Pic(kPic, ""),
      FgCount(kFgCount, 0),
      Select(kSelect, 0),
      Data(kData, ""),
      Status(kStatus, 0),
      OrderID(kOrderID, ""),
      SpinType(kSpinType, 0),
      Idx(kIdx, 0),
      DCFree(kDCFree, "") {
    // The starting credit is given as the wallet is made.
    Balance.Add(kStartingCredit);
    IsAddBalance.Set("1");
}

Slot::Slot(std::string gameType, std::string uid) : cells(Dbo(std::move(gameType), std::move(uid))) {}

void AppendCellText(const DboInt& cell, std::string& out) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, cell.Get()).ptr);
}

void AppendCellText(const DboFloat& cell, std::string& out) {
    // Plain decimals (100000, not 1e+05), as few digits as read back to the same double.
    char buf[400];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, cell.Get(), std::chars_format::fixed).ptr);
}

void AppendCellText(const DboString& cell, std::string& out) { out.append(cell.Get()); }
void AppendCellText(const DboMemoText& cell, std::string& out) { out.append(cell.Get()); }

bool RestoreCell(DboInt& cell, std::string_view text) {
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    cell.Restore(v);
    return true;
}

bool RestoreCell(DboFloat& cell, std::string_view text) {
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    cell.Restore(v);
    return true;
}

bool RestoreCell(DboString& cell, std::string_view text) {
    cell.Restore(std::string(text));
    return true;
}

bool RestoreCell(DboMemoText& cell, std::string_view text) {
    cell.Restore(std::string(text));
    return true;
}

}  // namespace qorm::player
