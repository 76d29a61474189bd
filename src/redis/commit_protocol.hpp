#pragma once
// The commit protocol of the Redis store, beside the script that carries it out (scripts.hpp):
// versions, what a commit sends, what its answer means, turns, and the wait for replicas.
//
// Thread-safety: the free functions are pure; ReplicaWaits may be called from any thread.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "redis/connection.hpp"
#include "redis/slot_cache.hpp"

namespace qorm::redis {

// A new version for a write: 63 random bits, from a generator each thread seeds from the system's
// randomness.
int64_t FreshVersion();
// The decimal text of `v`.
std::string ToText(int64_t v);

// The cells of an image that a commit writes: those whose text differs from what Redis holds.
struct Changes {
    std::vector<size_t> cells;       // their indexes
    std::vector<std::string> texts;  // their new texts, kept for the image
    bool empty() const { return cells.empty(); }
};
// Appends the field, value pairs of the changed cells of `image` to `args`; what changed.
Changes Diff(const SlotImage& image, std::vector<std::string>& args);
// `image` as Redis holds it once a commit of `changes` applied at `version`.
void Apply(SlotImage& image, Changes changes, int64_t version);

// The commit script's answer (scripts.hpp).
enum class CommitAnswer {
    kApplied,
    kRefused,  // the slot went away, or it is another process's turn
    kChanged,  // the slot changed; the next turn is the sender's
    kLate,     // Redis ran it after the sender's deadline: not applied
};
// Nothing when the reply is not one of the script's answers.
std::optional<CommitAnswer> CommitAnswerOf(const redisReply& reply);

// How long a turn claimed at a slot lasts: long enough for the claimant to read the slot and play
// again, short enough that one that never comes back (it failed) holds nobody up for long.
int64_t TurnMilliseconds(std::chrono::milliseconds timeout);
// Whether the slot's "turn" field names `owner` (whether or not the turn has lapsed: a commit
// that finds it lapsed hands nothing back and loses nothing).
bool TurnOf(std::string_view turn, std::string_view owner);

// The wait for replicas after each write: a write is acknowledged once WAIT saw `minReplicas`
// replicas take it (at most a quarter of the time-out). A WAIT holds up every command behind it on
// its connection: after one fell short (a failover has just promoted a replica), writes go on for
// a second, by the injected clock, without waiting, and count as short.
class ReplicaWaits {
  public:
    ReplicaWaits(const Clock& clock, int64_t minReplicas, std::chrono::milliseconds timeout)
        : clock_(clock), minReplicas_(minReplicas), timeout_(timeout) {}

    // The WAIT to send after a write, or nothing (no replicas wanted, or a spell without waits).
    std::optional<Command> Next();
    // Counts and logs a write whose WAIT saw fewer than minReplicas replicas (`acks`, WAIT's reply).
    void Check(const std::string& key, const redisReply& acks);
    // Writes that reached fewer than minReplicas replicas, or did not wait.
    int64_t Short() const;

  private:
    int64_t WaitMilliseconds() const;

    const Clock& clock_;
    const int64_t minReplicas_;
    const std::chrono::milliseconds timeout_;
    mutable std::mutex mu_;
    Clock::MonoTime noWaitUntil_{};  // guarded by mu_
    int64_t unwaited_ = 0;           // guarded by mu_
    int64_t short_ = 0;              // guarded by mu_
};

}  // namespace qorm::redis
