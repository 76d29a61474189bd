#pragma once
// Where the Redis store keeps rounds: each player's last rounds in a list beside its slot, oldest first
// ("<slot key>:rounds", the same hash tag), and the rounds not yet published to the round stream
// in an outbox. A script may only touch keys of one hash slot on a cluster, so there is an outbox
// for each of the 16384 hash slots, named with a hash tag that falls in that slot
// ("<prefix>:{o<n>}:outbox:t" and ":r", n the first number whose tag does); on a single node, one.
// Each outbox is a sorted set of round ids by the Redis time they were added ("t") and a hash of
// the rounds by id ("r").
//
// Thread-safety: immutable after construction.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qorm::redis {

struct Outbox {
    std::string times;   // sorted set: round id -> Unix milliseconds (Redis's clock) when added
    std::string rounds;  // hash: round id -> round
};

class RoundKeys {
  public:
    RoundKeys(std::string prefix, bool cluster);

    // The list of a slot's rounds, for its key.
    static std::string RoundsOf(const std::string& slotKey) { return slotKey + ":rounds"; }
    // The outbox that takes the rounds of the slot with this key.
    const Outbox& OutboxOf(const std::string& slotKey) const;
    // Every outbox.
    const std::vector<Outbox>& Outboxes() const { return outboxes_; }

  private:
    bool cluster_;
    std::vector<Outbox> outboxes_;  // by hash slot on a cluster; else one
};

}  // namespace qorm::redis
