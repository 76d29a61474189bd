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
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorm::redis {

struct Outbox {
    std::string times;   // sorted set: round id -> Unix milliseconds (Redis's clock) when added
    std::string rounds;  // hash: round id -> round
    // sorted set: the players of this hash slot that owe calls to an operator's wallet -> when
    // the first is due (Unix milliseconds, the servers' clock); members are OwedMember's
    std::string owed;
};

class RoundKeys {
  public:
    RoundKeys(std::string prefix, bool cluster);

    // The list of a slot's rounds, for its key.
    static std::string RoundsOf(const std::string& slotKey) { return slotKey + ":rounds"; }
    // The outbox that takes the rounds of the slot with this key.
    const Outbox& OutboxOf(const std::string& slotKey) const;
    // A player's member in its outbox's `owed`: "<bytes of the game type>:<game type><uid>".
    static std::string OwedMember(const std::string& gameType, const std::string& uid);
    // The game type and uid of a member; nothing for another text.
    static std::optional<std::pair<std::string, std::string>> OwedPlayer(std::string_view member);
    // Every outbox.
    const std::vector<Outbox>& Outboxes() const { return outboxes_; }

  private:
    bool cluster_;
    std::vector<Outbox> outboxes_;  // by hash slot on a cluster; else one
};

}  // namespace qorm::redis
