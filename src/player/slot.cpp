#include "player/slot.hpp"

#include <charconv>

namespace qorm::player {

SlotCells::SlotCells(Dbo record)
    : dbo(std::move(record)),
      Balance(0),
      Bet(2),
      FreeSpCount(0),
      RealBalance(0),
      Ops(""),
      Opid(""),
      IsAddBalance(""),
      SpinBalance(0),
      SpinCount(0),
      WinBalance(0),
      WinCount(0),
      OpToken(""),
      Token(""),
      Pic(""),
      FgCount(0),
      Select(0),
      Data(""),
      Status(0),
      OrderID(""),
      SpinType(0),
      Idx(0),
      DCFree(""),
      OrderMs(0),
      Wallet("") {
    // The starting credit is given as the wallet is made.
    Balance.Add(kStartingCredit);
    IsAddBalance.Set("1");
}

Slot::Slot(std::string gameType, std::string uid) : cells(Dbo(std::move(gameType), std::move(uid))) {}

void AppendCellText(const DboInt& cell, std::string& out) {
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room.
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
    // from_chars stops at the first character that does not fit: "12x" parses as 12 with `end` at
    // the x, and is refused here. Empty text and numbers beyond int64_t set `ec`.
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

// Any text is a valid value, the empty one included, so this succeeds for whatever it is given.
bool RestoreCell(DboString& cell, std::string_view text) {
    cell.Restore(text);
    return true;
}

bool RestoreCell(DboMemoText& cell, std::string_view text) {
    cell.Restore(std::string(text));
    return true;
}

}  // namespace qorm::player
