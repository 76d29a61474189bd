/*
 * Builds every outbox name once, so that finding a slot's outbox later is only an index by hash
 * slot.
 */
#include "redis/round_keys.hpp"

#include "redis/cluster.hpp"

namespace qorm::redis {

RoundKeys::RoundKeys(std::string prefix, bool cluster) : cluster_(cluster) {
    const auto make = [&](const std::string& tag) {
        return Outbox{prefix + ":{" + tag + "}:outbox:t", prefix + ":{" + tag + "}:outbox:r"};
    };
    if (!cluster_) {
        outboxes_.push_back(make("o"));
        return;
    }
    outboxes_.resize(kHashSlots);
    size_t found = 0;
    std::vector<bool> taken(kHashSlots, false);
    // Tags are tried in a fixed order (o0, o1, ...), so processes with the same prefix arrive at
    // the same names.
    for (uint64_t n = 0; found < kHashSlots; ++n) {
        const std::string tag = "o" + std::to_string(n);
        // Redis hashes only the text between the braces, so this short form gives the full key's
        // slot.
        const uint16_t slot = KeySlot("{" + tag + "}");
        if (taken[slot]) continue;
        taken[slot] = true;
        outboxes_[slot] = make(tag);
        ++found;
    }
}

const Outbox& RoundKeys::OutboxOf(const std::string& slotKey) const {
    return cluster_ ? outboxes_[KeySlot(slotKey)] : outboxes_.front();
}

}  // namespace qorm::redis
