#pragma once
// A player slot: all the state of one player in one game.
//
// Thread-safety: none of its own. Operations reach a slot's cells only through the store
// (store.hpp), under the player's asynchronous lock, from their first read to their commit.
#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "player/cells.hpp"

namespace qorm::player {

// The key of the login token's cell.
inline constexpr std::string_view kTokenKey = "token";

// Starting credit of every new slot.
inline constexpr double kStartingCredit = 100000;

// The key names of the cells and their GL marks.
namespace cellkeys {
inline constexpr CellKey kOps{"ops", true};
inline constexpr CellKey kOpid{"opid", true};
inline constexpr CellKey kRealBalance{"realBalance", true};
inline constexpr CellKey kSpinBalance{"spinBalance", true};
inline constexpr CellKey kSpinCount{"spinCount", true};
inline constexpr CellKey kWinBalance{"winBalance", true};
inline constexpr CellKey kWinCount{"winCount", true};
inline constexpr CellKey kOpToken{"optoken", true};
inline constexpr CellKey kToken{kTokenKey, true};
inline constexpr CellKey kBalance{"balance", false};
inline constexpr CellKey kIsAddBalance{"isAddBalance", false};
inline constexpr CellKey kBet{"bet", false};
inline constexpr CellKey kFreeSpCount{"freeSpCount", false};
inline constexpr CellKey kPic{"pic", false};
inline constexpr CellKey kFgCount{"FgCount", false};
inline constexpr CellKey kSelect{"Select", false};
inline constexpr CellKey kData{"Data", false};
inline constexpr CellKey kStatus{"Status", false};
inline constexpr CellKey kOrderID{"OrderID", false};
inline constexpr CellKey kSpinType{"SpinType", false};
inline constexpr CellKey kIdx{"Idx", false};
inline constexpr CellKey kDCFree{"DCFree", false};
inline constexpr CellKey kOrderMs{"orderMs", false};
inline constexpr CellKey kWallet{"wallet", false};
}  // namespace cellkeys

// The 24 cells of a slot and its record.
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
    DboInt SpinType;  // the coming spin's SpinType (base/spin_type.hpp), stored as its value
    DboInt Idx;
    DboString DCFree;
    DboInt OrderMs;    // the millisecond time of the player's last order id (none: 0)
    DboString Wallet;  // an operator's player: what is owed to its wallet (ops/wallet_state.hpp)

    // Main wallet plus second wallet, not rounded.
    double GetBalance() const { return Balance.Get() + RealBalance.Get(); }
    const std::string& GetGameType() const { return dbo.GameType(); }
    // Heartbeat code: always 0.
    int64_t Heart() const { return 0; }

    // Calls `f(key, cell)` on every cell, in the same fixed order each time (the order stores
    // write them).
    template <typename F>
    void ForEachCell(F&& f) {
        using namespace cellkeys;  // NOLINT(google-build-using-namespace): the keys' own names
        f(kBalance, Balance);
        f(kBet, Bet);
        f(kFreeSpCount, FreeSpCount);
        f(kRealBalance, RealBalance);
        f(kOps, Ops);
        f(kOpid, Opid);
        f(kIsAddBalance, IsAddBalance);
        f(kSpinBalance, SpinBalance);
        f(kSpinCount, SpinCount);
        f(kWinBalance, WinBalance);
        f(kWinCount, WinCount);
        f(kOpToken, OpToken);
        f(kToken, Token);
        f(kPic, Pic);
        f(kFgCount, FgCount);
        f(kSelect, Select);
        f(kData, Data);
        f(kStatus, Status);
        f(kOrderID, OrderID);
        f(kSpinType, SpinType);
        f(kIdx, Idx);
        f(kDCFree, DCFree);
        f(kOrderMs, OrderMs);
        f(kWallet, Wallet);
    }
    template <typename F>
    void ForEachCell(F&& f) const {
        const_cast<SlotCells*>(this)->ForEachCell(
            [&](const CellKey& key, const auto& cell) { f(key, cell); });
    }
};

// Number of cells in a slot.
inline constexpr size_t kCellCount = 24;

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
    // An operator's player, or one that owes its operator's wallet: not dropped when idle (set by
    // the store's commit, read by the expiry without the player's lock).
    std::atomic<bool> kept{false};
    // The records of its last rounds, oldest first (the memory store's; see Store::Rounds); made
    // with the first (a deque takes half a kilobyte from the start, more than the rest of an idle
    // slot).
    std::mutex roundsMu;
    std::unique_ptr<std::deque<std::string>> rounds;  // guarded by roundsMu
};

}  // namespace qorm::player
