#pragma once
// A player slot: all the state of one player in one game, and the slot's lock.
//
// The cells are reachable only through `Slot::Lock()`, which holds the slot's lock for as long as
// the returned guard lives. An operation takes the guard at its first read of the slot and keeps it
// until its commit, so two requests of one player never interleave their updates.
#include <mutex>
#include <string>

#include "player/cells.hpp"
#include "player/spin_kind.hpp"

namespace qorm::player {

// Starting credit of every new slot.
inline constexpr double kStartingCredit = 100000;

// The 22 cells of a slot and its record. Guarded by the owning slot's lock.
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
    DboString Data;  // carried game state (CustomData JSON)
    DboInt Status;   // 1 once a free-spin feature was triggered
    DboString OrderID;
    DboInt SpinType;  // SpinKind of the coming spin
    DboInt Idx;
    DboString DCFree;

    // Main wallet plus second wallet, not rounded.
    double GetBalance() const { return Balance.Get() + RealBalance.Get(); }
    const std::string& GetGameType() const { return dbo.GameType(); }
    // Commit point of an update. Slots live in memory only, so saving cannot fail: always empty.
    std::string SaveUserData() const { return {}; }
    // Heartbeat code: always 0.
    int64_t Heart() const { return 0; }
};

class Slot {
  public:
    // A new slot with starting values (100000 in the main wallet, bet 2, empty token).
    Slot(std::string gameType, std::string uid);
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // Access to the cells under the slot's lock.
    class Guard {
      public:
        explicit Guard(Slot& s) : lock_(s.mu_), cells_(&s.cells_) {}
        SlotCells* operator->() const { return cells_; }
        SlotCells& operator*() const { return *cells_; }

      private:
        std::unique_lock<std::mutex> lock_;
        SlotCells* cells_;
    };

    Guard Lock() { return Guard(*this); }

  private:
    std::mutex mu_;
    SlotCells cells_;  // guarded by mu_
};

}  // namespace qorm::player
