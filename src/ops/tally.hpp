#pragma once
// What the game's operations report to whoever keeps the books for operators (the metrics): each
// settled spin and each login. Refusals and attempts replayed after a store conflict are not
// reported; a spin is reported once, after its commit.
//
// Thread-safety: implementations are called from every serving thread at once and must not
// block.
#include <cstdint>

namespace qorm::ops {

enum class SpinKind {
    kBase,  // a spin paid at its bet
    kFree,  // a free spin: costs nothing
    kBuy,   // the spin that starts a bought series: costs the series' price
};

struct SettledSpin {
    int32_t mode = 0;
    SpinKind kind = SpinKind::kBase;
    double cost = 0;              // money staked
    double win = 0;               // money credited
    bool featureStarted = false;  // a free-spin series starts with this spin
    bool maxWin = false;          // the spin's win reached the mode's maximum
};

class Tally {
  public:
    virtual ~Tally() = default;
    virtual void Spin(const SettledSpin& spin) noexcept = 0;
    virtual void Login() noexcept = 0;
};

}  // namespace qorm::ops
