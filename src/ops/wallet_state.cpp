/*
 * Turns a player's debts to the operator's wallet into one text and back, and answers the
 * questions asked of them: what is due first, which call belongs to a round, how much is owed in
 * wins. Encoding and decoding must agree on the "-" placeholder, the single-space separators and
 * the order of the seven fields. A text that breaks this form is refused whole, never half read.
 */
#include "ops/wallet_state.hpp"

#include <algorithm>
#include <charconv>

namespace qorm::ops {
namespace {

// The whole text must be a number: "12x" stops early and is refused, as are an empty text and a
// value beyond 64 bits.
bool ReadInt(std::string_view text, int64_t& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// Keeps empty parts, so "a  b" gives three, and an empty text gives one: the result always has a
// first element. The parts are views into `text` and must not outlive it.
std::vector<std::string_view> Split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    size_t from = 0;
    for (;;) {
        const size_t at = text.find(sep, from);
        parts.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) return parts;
        from = at + 1;
    }
}

}  // namespace

int64_t WalletState::FirstDue() const {
    int64_t first = 0;
    for (const OwedCall& c : owed) {
        if (first == 0 || c.dueMs < first) first = c.dueMs;
    }
    return first;
}

// The pointer leads into `owed`, so adding or removing a call can invalidate it.
OwedCall* WalletState::Find(OwedCall::Kind kind, std::string_view round) {
    for (OwedCall& c : owed) {
        if (c.kind == kind && c.round == round) return &c;
    }
    return nullptr;
}

// The index comes from the pointer's distance to the first element, so a pointer to a copy of the
// call will not do.
void WalletState::Remove(const OwedCall* call) { owed.erase(owed.begin() + (call - owed.data())); }

std::string EncodeWallet(const WalletState& state) {
    if (state.seriesBet.empty() && state.owed.empty()) return {};
    // The placeholder keeps the first line non-empty, which decoding insists on.
    std::string out = state.seriesBet.empty() ? "-" : state.seriesBet;
    for (const OwedCall& c : state.owed) {
        out += '\n';
        out += static_cast<char>(c.kind);
        out += ' ' + c.round + ' ' + std::to_string(c.amount) + ' ' +
               (c.betTransaction.empty() ? std::string("-") : c.betTransaction) + ' ' +
               std::to_string(c.sinceMs) + ' ' + std::to_string(c.dueMs) + ' ' + std::to_string(c.tries);
    }
    return out;
}

std::optional<WalletState> DecodeWallet(std::string_view text) {
    WalletState state;
    if (text.empty()) return state;
    const std::vector<std::string_view> lines = Split(text, '\n');
    if (lines[0].empty() || lines[0].find(' ') != std::string_view::npos) return std::nullopt;
    if (lines[0] != "-") state.seriesBet = std::string(lines[0]);
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string_view> f = Split(lines[i], ' ');
        // Two spaces in a row give an empty field, so the count of seven also catches stray
        // separators.
        if (f.size() != 7 || f[0].size() != 1 || f[1].empty() || f[3].empty()) return std::nullopt;
        OwedCall c;
        switch (f[0][0]) {
            case OwedCall::kPendingBet:
            case OwedCall::kWin:
            case OwedCall::kRollback:
                c.kind = static_cast<OwedCall::Kind>(f[0][0]);
                break;
            default:
                return std::nullopt;
        }
        c.round = std::string(f[1]);
        if (f[3] != "-") c.betTransaction = std::string(f[3]);
        if (!ReadInt(f[2], c.amount) || !ReadInt(f[4], c.sinceMs) || !ReadInt(f[5], c.dueMs) ||
            !ReadInt(f[6], c.tries)) {
            return std::nullopt;
        }
        state.owed.push_back(std::move(c));
    }
    return state;
}

int64_t OwedWins(const WalletState& state) {
    int64_t sum = 0;
    for (const OwedCall& o : state.owed) sum += o.kind == OwedCall::kWin ? o.amount : 0;
    return sum;
}

std::string BetTransaction(std::string_view round) { return std::string(round) + ":bet"; }
std::string WinTransaction(std::string_view round) { return std::string(round) + ":win"; }
std::string RollbackTransaction(std::string_view round) { return std::string(round) + ":rollback"; }

int64_t BackOffMs(int64_t tries) {
    int64_t ms = 1000;
    // Stopping at the cap keeps a large `tries` from overflowing: 1 gives 1000, 6 gives 32000, and
    // 7 reaches 64000, cut to 60000.
    for (int64_t i = 1; i < tries && ms < 60000; ++i) ms *= 2;
    return std::min<int64_t>(ms, 60000);
}

}  // namespace qorm::ops
