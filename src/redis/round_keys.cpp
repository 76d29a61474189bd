/*
 * Works out once, at construction, the Redis key names of the outboxes, and turns a player into an
 * `owed` member and back. On a cluster the vector's index is the hash slot itself, so finding a
 * slot key's outbox is one KeySlot call and one array access; on a single node the sole outbox
 * serves each key.
 */
#include "redis/round_keys.hpp"

#include "redis/cluster.hpp"

namespace qorm::redis {

RoundKeys::RoundKeys(std::string prefix, bool cluster) : cluster_(cluster) {
    const auto make = [&](const std::string& tag) {
        return Outbox{prefix + ":{" + tag + "}:outbox:t", prefix + ":{" + tag + "}:outbox:r",
                      prefix + ":{" + tag + "}:owed"};
    };
    if (!cluster_) {
        outboxes_.push_back(make("o"));
        return;
    }
    outboxes_.resize(kHashSlots);
    size_t found = 0;
    std::vector<bool> taken(kHashSlots, false);
    // Numbers are tried upwards and the first tag to hit a slot keeps it, so every process derives
    // the same names. Another order or tag text would leave rounds already stored under names that
    // nobody reads.
    for (uint64_t n = 0; found < kHashSlots; ++n) {
        const std::string tag = "o" + std::to_string(n);
        const uint16_t slot = KeySlot("{" + tag + "}");
        if (taken[slot]) continue;
        taken[slot] = true;
        outboxes_[slot] = make(tag);
        ++found;
    }
}

std::string RoundKeys::OwedMember(const std::string& gameType, const std::string& uid) {
    // The length in front lets either part hold a colon: "a:b" and "7" give "3:a:b7".
    return std::to_string(gameType.size()) + ":" + gameType + uid;
}

std::optional<std::pair<std::string, std::string>> RoundKeys::OwedPlayer(std::string_view member) {
    const size_t colon = member.find(':');
    // At most four digits, so `size` stays below 10000 and cannot overflow.
    if (colon == std::string_view::npos || colon == 0 || colon > 4) return std::nullopt;
    size_t size = 0;
    for (char c : member.substr(0, colon)) {
        if (c < '0' || c > '9') return std::nullopt;
        size = size * 10 + static_cast<size_t>(c - '0');
    }
    const std::string_view rest = member.substr(colon + 1);
    // Refuses a game type cut short and also an empty uid: "4:dice" fails, "4:dice7" gives "dice"
    // and "7".
    if (size >= rest.size()) return std::nullopt;
    return std::pair{std::string(rest.substr(0, size)), std::string(rest.substr(size))};
}

const Outbox& RoundKeys::OutboxOf(const std::string& slotKey) const {
    return cluster_ ? outboxes_[KeySlot(slotKey)] : outboxes_.front();
}

}  // namespace qorm::redis
