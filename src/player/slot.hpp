#pragma once
// A player slot: all the state of one player in one game.
//
// Thread-safety: none of its own. Operations reach a slot's cells only through the store
// (store.hpp), under the player's asynchronous lock, from their first read to their commit.
#include <cstddef>
#include <string>
#include <string_view>

#include "player/cells.hpp"
#include "player/spin_kind.hpp"

namespace qorm::player {

// The key of the login token's cell.
inline constexpr std::string_view kTokenKey = "token";

// Starting credit of every new slot.
inline constexpr double kStartingCredit = 100000;

// The 22 cells of a slot and its record.
struct SlotCells {
    explicit SlotCells(Dbo record);

    Dbo dbo;
    DboFloat Balance;      // the main wallet
    DboFloat Bet;          // bet of the last spin or of the last bought series
    DboInt FreeSpCount;    // bought free-spin series not started yet
    DboFloat RealBalance;  // the second wallet
    DboString Ops;         // operator name, passed to the spin driver
    DboString Opid;
    DboString IsAddBalance;  // "1": the starting credit was given
    DboFloat SpinBalance;    // sum of the costs of all spins
    DboInt SpinCount;
    DboFloat WinBalance;  // sum of the wins of all spins
    DboInt WinCount;      // spins that won more than 0
    DboString OpToken;
    DboString Token;  // the login token
    DboString Pic;
    DboInt FgCount;  // free spins left in the current series
    DboInt Select;
    DboMemoText Data;  // carried game state (CustomData JSON), with its parsed form when known
    DboInt Status;     // 1 once a free-spin feature was triggered
    DboString OrderID;
    DboInt SpinType;  // SpinKind of the coming spin
    DboInt Idx;
    DboString DCFree;

    // Main wallet plus second wallet, not rounded.
    double GetBalance() const { return Balance.Get() + RealBalance.Get(); }
    const std::string& GetGameType() const { return dbo.GameType(); }
    // Heartbeat code: always 0.
    int64_t Heart() const { return 0; }

    // Calls `f` on every cell, in the same fixed order each time (the order stores write them).
    template <typename F>
    void ForEachCell(F&& f) {
        f(Balance);
        f(Bet);
        f(FreeSpCount);
        f(RealBalance);
        f(Ops);
        f(Opid);
        f(IsAddBalance);
        f(SpinBalance);
        f(SpinCount);
        f(WinBalance);
        f(WinCount);
        f(OpToken);
        f(Token);
        f(Pic);
        f(FgCount);
        f(Select);
        f(Data);
        f(Status);
        f(OrderID);
        f(SpinType);
        f(Idx);
        f(DCFree);
    }
    template <typename F>
    void ForEachCell(F&& f) const {
        const_cast<SlotCells*>(this)->ForEachCell([&](const auto& cell) { f(cell); });
    }
};

// Number of cells in a slot.
inline constexpr size_t kCellCount = 22;

// A cell's value as text: whole numbers in decimal, reals as the shortest plain decimal text that
// reads back to the same double, texts as they are.
void AppendCellText(const DboInt& cell, std::string& out);
void AppendCellText(const DboFloat& cell, std::string& out);
void AppendCellText(const DboString& cell, std::string& out);
void AppendCellText(const DboMemoText& cell, std::string& out);
// Restores a cell from such a text; false (the cell unchanged) when the text is not its kind.
bool RestoreCell(DboInt& cell, std::string_view text);
bool RestoreCell(DboFloat& cell, std::string_view text);
bool RestoreCell(DboString& cell, std::string_view text);
bool RestoreCell(DboMemoText& cell, std::string_view text);

// A slot as the memory store holds it.
struct Slot {
    // A new slot with starting values (100000 in the main wallet, bet 2, empty token).
    Slot(std::string gameType, std::string uid);
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    SlotCells cells;
};

}  // namespace qorm::player
