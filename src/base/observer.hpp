#pragma once
// What the subsystems report as they work, for whoever keeps the books for operators (the
// metrics): one interface, handed to the router, the operations and the store when `main` builds
// them. Every method does nothing unless overridden.
//
// Refusals and attempts replayed after a store conflict are not spins: a spin is reported once,
// after its commit.
//
// Thread-safety: implementations are called from every serving thread at once and must not
// block.
#include <cstdint>
#include <string_view>

#include "base/spin_type.hpp"

namespace qorm {

// The outcome of one commit to the player store.
enum class CommitResult { kOk, kConflict, kError };

// What became of a commit that went unanswered: found applied, or not (and never to be); or
// unsettled, answered as failed until the player's next request finds out; and, for those, what
// that request found.
enum class UnansweredCommit { kApplied, kNotApplied, kUnsettled, kSettledApplied, kSettledNotApplied };

struct SettledSpin {
    int32_t mode = 0;
    SpinType type = SpinType::kNormal;  // as played
    double cost = 0;                    // money staked
    double win = 0;                     // money credited
    bool featureStarted = false;        // a free-spin series starts with this spin
    bool maxWin = false;                // the spin's win reached the mode's maximum
};

class Observer {
  public:
    virtual ~Observer() = default;
    // An answered request: the route that answered ("other" when none did), the status and the
    // time taken.
    virtual void Served(std::string_view /*route*/, unsigned /*status*/, double /*seconds*/) noexcept {}
    virtual void Spin(const SettledSpin& /*spin*/) noexcept {}
    // A login that made a player.
    virtual void Login() noexcept {}
    virtual void Committed(CommitResult /*result*/) noexcept {}
    virtual void CommitUnanswered(UnansweredCommit /*outcome*/) noexcept {}
    // The time of one request to the store (the shared store's round trips).
    virtual void StoreRequest(double /*seconds*/) noexcept {}
    // One call to an operator's wallet: its endpoint, its outcome ("ok", "error": a definite error
    // answer, "none": no answer) and its time.
    virtual void WalletCall(std::string_view /*endpoint*/, std::string_view /*outcome*/,
                            double /*seconds*/) noexcept {}
    // A connection closed as soon as it was accepted: the server had as many as it takes.
    virtual void ConnectionRefused() noexcept {}
};

}  // namespace qorm
