#pragma once
// What an operator's player owes its operator's wallet, kept in the slot's "wallet" cell so that
// it is committed with the round it belongs to, and delivered by whichever server gets there
// first (ops/operator_play.hpp). Pure.
//
// The text: the bet transaction of the running free-spin series (or "-"), then one line per owed
// call: "<kind> <round> <amount in minor units> <bet transaction or -> <owed since, Unix ms> <due
// Unix ms> <tries>".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorm::ops {

struct OwedCall {
    enum Kind : char {
        kPendingBet = 'P',  // a bet sent or about to be: rolled back once due, unless its spin commits
        kWin = 'W',         // a win to pay
        kRollback = 'R',    // a bet to roll back
    };
    Kind kind = kWin;
    std::string round;
    int64_t amount = 0;          // minor units: the bet's, the win's
    std::string betTransaction;  // kWin: the bet it pays for
    int64_t sinceMs = 0;         // when it was first owed
    int64_t dueMs = 0;           // when it is (next) sent
    int64_t tries = 0;           // sent so many times without success

    bool operator==(const OwedCall&) const = default;
};

struct WalletState {
    std::string seriesBet;  // the bet transaction of the round that won or bought the running series
    std::vector<OwedCall> owed;

    bool operator==(const WalletState&) const = default;
    // The earliest due time; 0 when nothing is owed.
    int64_t FirstDue() const;
    OwedCall* Find(OwedCall::Kind kind, std::string_view round);
    // Takes `call` (one of `owed`) out.
    void Remove(const OwedCall* call);
};

std::string EncodeWallet(const WalletState& state);
// Nothing for a text EncodeWallet did not make (an empty text is an empty state).
std::optional<WalletState> DecodeWallet(std::string_view text);

// The wins owed, in minor units: money the wallet's balance does not hold yet.
int64_t OwedWins(const WalletState& state);

// Transaction ids of a round: "<round>:bet", ":win", ":rollback".
std::string BetTransaction(std::string_view round);
std::string WinTransaction(std::string_view round);
std::string RollbackTransaction(std::string_view round);

// How long after its `tries`-th failure an owed call is sent again: 1 s, doubling, at most 60 s.
int64_t BackOffMs(int64_t tries);

}  // namespace qorm::ops
