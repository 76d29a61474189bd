#pragma once
// Redis Cluster's key space: the hash slot of a key, and which primary serves each slot.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "redis/connection.hpp"

namespace qorm::redis {

inline constexpr size_t kHashSlots = 16384;

// The hash slot of `key`: CRC16 (XMODEM) of its hash tag (the text between the first '{' and the
// first '}' after it, when not empty) or of the whole key, modulo 16384.
uint16_t KeySlot(std::string_view key);

// Which primary serves each slot. Immutable once built; shared between threads.
class SlotMap {
  public:
    // No slot served.
    SlotMap() { owner_.fill(kNone); }
    // From a CLUSTER SLOTS reply; nullopt when it is not one. `answeredBy` stands in for a node
    // reported without a host.
    static std::optional<SlotMap> FromClusterSlots(const redisReply& reply, const Address& answeredBy);

    // The primary of `slot`; null when no node serves it.
    const Address* PrimaryOf(uint16_t slot) const;
    // How many replicas the map lists for the primary of `slot`; nothing when it does not say.
    std::optional<int64_t> ReplicasOf(uint16_t slot) const;
    // The same map with `slot` served by `node` (a MOVED answer, before the next full refresh).
    SlotMap With(uint16_t slot, const Address& node) const;
    const std::vector<Address>& Primaries() const { return primaries_; }

  private:
    static constexpr uint16_t kNone = 0xFFFF;
    uint16_t IndexOf(const Address& node);

    std::vector<Address> primaries_;
    std::vector<int64_t> replicas_;             // by primary; -1 unknown
    std::array<uint16_t, kHashSlots> owner_{};  // index into primaries_, or kNone
};

// A redirection or a transient refusal in an error reply ("MOVED 3999 127.0.0.1:6381", "ASK ...",
// "TRYAGAIN ...", "CLUSTERDOWN ...").
struct Redirect {
    enum Kind { kMoved, kAsk, kTryAgain, kDown } kind;
    uint16_t slot = 0;
    Address node;  // for kMoved and kAsk; an empty host means the node that answered
};
std::optional<Redirect> RedirectOf(const redisReply& reply);

}  // namespace qorm::redis
