/*
 * Finds the Redis Cluster node for a key and reads the error replies that say the answer has
 * moved. KeySlot turns a key into a hash slot, and a SlotMap built from CLUSTER SLOTS turns the
 * slot into a primary. When a node answers with an error, RedirectOf extracts the new slot and
 * node, which With can put into a fresh copy of the map.
 */
#include "redis/cluster.hpp"

#include <algorithm>
#include <charconv>

namespace qorm::redis {
namespace {

// CRC16-CCITT (XMODEM): polynomial 0x1021, initial value 0, the hash Redis Cluster uses for keys.
constexpr std::array<uint16_t, 256> MakeCrcTable() {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        // Entry i is the CRC of the single byte i, worked out from the top bit down. For i = 1,
        // 0x0100 shifts up to 0x8000 in seven steps; the eighth shifts that bit out and leaves
        // 0x1021.
        uint16_t crc = static_cast<uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
        table[i] = crc;
    }
    return table;
}
constexpr std::array<uint16_t, 256> kCrcTable = MakeCrcTable();

uint16_t Crc16(std::string_view data) {
    uint16_t crc = 0;
    // The high byte of the running CRC, mixed with the next data byte, picks the table entry that
    // stands for eight single-bit steps. Empty data leaves 0.
    for (unsigned char c : data) crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ c) & 0xFF]);
    return crc;
}

std::optional<int64_t> Integer(const redisReply& r) {
    if (r.type == REDIS_REPLY_INTEGER) return r.integer;
    return std::nullopt;
}

}  // namespace

uint16_t KeySlot(std::string_view key) {
    const auto open = key.find('{');
    if (open != std::string_view::npos) {
        // The search starts after the '{', so an earlier '}' does not count. In "foo{{bar}}zap"
        // the braces found are at 3 and 8, and the tag is "{bar". With "{}" the tag would be empty
        // and the whole key is hashed.
        const auto close = key.find('}', open + 1);
        if (close != std::string_view::npos && close > open + 1) key = key.substr(open + 1, close - open - 1);
    }
    return static_cast<uint16_t>(Crc16(key) % kHashSlots);
}

// Adds the node when it is not listed yet. Both vectors grow together, since one index serves
// both, and entries are not removed, so indexes already in owner_ stay right.
uint16_t SlotMap::IndexOf(const Address& node) {
    for (size_t i = 0; i < primaries_.size(); ++i) {
        if (primaries_[i].host == node.host && primaries_[i].port == node.port)
            return static_cast<uint16_t>(i);
    }
    primaries_.push_back(node);
    replicas_.push_back(-1);
    return static_cast<uint16_t>(primaries_.size() - 1);
}

std::optional<SlotMap> SlotMap::FromClusterSlots(const redisReply& reply, const Address& answeredBy) {
    if (reply.type != REDIS_REPLY_ARRAY) return std::nullopt;
    SlotMap map;
    for (size_t i = 0; i < reply.elements; ++i) {
        // A range holds its first slot, its last slot, its primary and then its replicas. One
        // malformed range refuses the whole reply, so no half-read map gets out.
        const redisReply& range = *reply.element[i];
        if (range.type != REDIS_REPLY_ARRAY || range.elements < 3) return std::nullopt;
        const auto first = Integer(*range.element[0]);
        const auto last = Integer(*range.element[1]);
        const redisReply& primary = *range.element[2];
        // These bounds keep the fill below inside owner_, which has a fixed size.
        if (!first || !last || *first < 0 || *last >= static_cast<int64_t>(kHashSlots) || *first > *last ||
            primary.type != REDIS_REPLY_ARRAY || primary.elements < 2) {
            return std::nullopt;
        }
        Address node{std::string(Text(*primary.element[0])), {}};
        const auto port = Integer(*primary.element[1]);
        if (!port) return std::nullopt;
        node.port = std::to_string(*port);
        if (node.host.empty() || node.host == "?") node.host = answeredBy.host;
        const uint16_t index = map.IndexOf(node);
        // The last slot is inclusive, hence the + 1: 0 to 8191 fills 8192 entries. Slots outside
        // the listed ranges stay kNone.
        std::fill(map.owner_.begin() + *first, map.owner_.begin() + *last + 1, index);
        // What follows the two slot numbers and the primary is replicas: 4 elements mean 1
        // replica. The size check above keeps this from going below zero.
        map.replicas_[index] = static_cast<int64_t>(range.elements - 3);
    }
    return map;
}

// The pointer leads into this map's own vector, so it is good only while the map lives and is not
// assigned to.
const Address* SlotMap::PrimaryOf(uint16_t slot) const {
    const uint16_t index = owner_[slot % kHashSlots];
    return index == kNone ? nullptr : &primaries_[index];
}

std::optional<int64_t> SlotMap::ReplicasOf(uint16_t slot) const {
    const uint16_t index = owner_[slot % kHashSlots];
    if (index == kNone || replicas_[index] < 0) return std::nullopt;
    return replicas_[index];
}

// Works on a copy, so threads reading the old map see no change. A node new to the map has an
// unknown replica count, and the slot's former primary stays listed even if it serves nothing
// more.
SlotMap SlotMap::With(uint16_t slot, const Address& node) const {
    SlotMap map = *this;
    map.owner_[slot % kHashSlots] = map.IndexOf(node);
    return map;
}

std::optional<Redirect> RedirectOf(const redisReply& reply) {
    if (reply.type != REDIS_REPLY_ERROR) return std::nullopt;
    const std::string_view text = Text(reply);
    Redirect r{};
    if (text.starts_with("TRYAGAIN")) {
        r.kind = Redirect::kTryAgain;
        return r;
    }
    if (text.starts_with("CLUSTERDOWN")) {
        r.kind = Redirect::kDown;
        return r;
    }
    std::string_view rest;
    // The prefix includes its space, so a bare "MOVED" is not taken for a redirection.
    if (text.starts_with("MOVED ")) {
        r.kind = Redirect::kMoved;
        rest = text.substr(6);
    } else if (text.starts_with("ASK ")) {
        r.kind = Redirect::kAsk;
        rest = text.substr(4);
    } else {
        return std::nullopt;
    }
    const auto space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    unsigned slot = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + space, slot);
    // The number must fill the text up to the space and be below 16384, which also makes the later
    // narrowing to uint16_t lossless.
    if (ec != std::errc() || end != rest.data() + space || slot >= kHashSlots) return std::nullopt;
    const std::string_view where = rest.substr(space + 1);
    // "host:port", where the host may be a bare IPv6 address: the port follows the last ':'.
    const auto colon = where.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == where.size()) return std::nullopt;
    r.node.host = std::string(where.substr(0, colon));  // empty: the answering node's host
    r.node.port = std::string(where.substr(colon + 1));
    // Brackets around an IPv6 host are dropped: "[::1]:6381" gives host "::1" and port "6381".
    if (r.node.host.size() > 2 && r.node.host.front() == '[' && r.node.host.back() == ']') {
        r.node.host = r.node.host.substr(1, r.node.host.size() - 2);
    }
    for (char c : r.node.port) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    r.slot = static_cast<uint16_t>(slot);
    return r;
}

}  // namespace qorm::redis
