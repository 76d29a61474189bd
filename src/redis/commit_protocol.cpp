/*
 * Works out which pieces of a slot's cells differ from what Redis holds, and decides what follows
 * a write. Diff compares an image with its stored texts, AppendChanges turns the result into batch
 * arguments, and Apply, which must come last as it overwrites the old texts, records the new ones.
 * ReplicaWaits keeps a state per node under one mutex: Next picks WAIT, ROLE or nothing, and Check
 * takes the reply, which may restore a degraded node.
 */
#include "redis/commit_protocol.hpp"

#include <charconv>
#include <random>
#include <type_traits>
#include <utility>

#include "log/log.hpp"

namespace qorm::redis {
namespace {

constexpr auto kAskEvery = std::chrono::seconds(1);  // between two ROLEs to a degraded node
// How long a ROLE that saw the replicas outweighs a map that does not list them (a map fetched
// before the replicas had synced lists none, and is fetched again only after a redirection).
constexpr auto kRoleOutweighsMap = std::chrono::seconds(10);

}  // namespace

int64_t FreshVersion() {
    thread_local uint64_t state = [] {
        std::random_device device;
        return (uint64_t{device()} << 32) ^ device();
    }();
    // splitmix64
    uint64_t z = (state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    // The shift drops the lowest bit and clears the top one, so the version is never negative as
    // an int64_t.
    return static_cast<int64_t>((z ^ (z >> 31)) >> 1);
}

std::string ToText(int64_t v) {
    char buf[24];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

std::string PieceName(std::string_view cell, size_t i) {
    std::string name(cell);
    if (i == 0) return name;
    name.push_back(kPieceMark);
    name.append(ToText(static_cast<int64_t>(i)));
    return name;
}

bool KeptWhole(size_t bytes) { return bytes > kMostPieces * kPieceBytes; }

// With pieces of 64 bytes and at most 48 of them: 0 and 64 bytes take one field, 65 take two, 3072
// take 48, and 3073 are kept whole in one. An empty text still takes a field.
size_t PieceCount(size_t bytes) {
    return bytes == 0 || KeptWhole(bytes) ? 1 : (bytes + kPieceBytes - 1) / kPieceBytes;
}

void AppendPieces(std::string_view cell, std::string_view text, const std::optional<std::string>& was,
                  std::vector<std::string>& pairs, std::vector<std::string>& gone) {
    ChangedPieces(
        cell, text, was,
        [&pairs](std::string field, std::string_view value) {
            pairs.push_back(std::move(field));
            pairs.emplace_back(value);
        },
        gone);
}

Changes Diff(const SlotImage& image) {
    Changes changes;
    // (Made once at a size that holds nearly every commit's: growing them a step at a time cost
    // more than the room.)
    changes.cells.reserve(player::kCellCount);
    changes.names.reserve(player::kCellCount);
    changes.texts.reserve(player::kCellCount);
    size_t index = 0;
    std::string number;
    image.cells.ForEachCell([&](const player::CellKey& key, const auto& cell) {
        using Cell = std::decay_t<decltype(cell)>;
        std::string_view text;
        // A text cell is compared as it stands; only a number is written out first.
        if constexpr (std::is_same_v<Cell, player::DboString> || std::is_same_v<Cell, player::DboMemoText>) {
            text = cell.Get();
        } else {
            number.clear();
            player::AppendCellText(cell, number);
            text = number;
        }
        // stored must hold one entry per cell in the order ForEachCell visits them; the index
        // moves on for unchanged cells too, which is why index - 1 names this cell below.
        const auto& was = image.stored[index++];
        if (was && *was == text) return;
        changes.cells.push_back(index - 1);
        changes.names.push_back(key.k);
        changes.texts.emplace_back(text);
    });
    return changes;
}

// A command must be open in batch (Begin called, End not yet): the pairs become its next
// arguments.
void AppendChanges(const SlotImage& image, const Changes& changes, Batch& batch,
                   std::vector<std::string>& gone) {
    const auto pair = [&batch](const std::string& field, std::string_view value) {
        batch.Arg(field);
        batch.Arg(value);
    };
    for (size_t i = 0; i < changes.cells.size(); ++i)
        ChangedPieces(changes.names[i], changes.texts[i], image.stored[changes.cells[i]], pair, gone);
}

void Apply(SlotImage& image, Changes changes, int64_t version) {
    if (changes.empty()) return;
    for (size_t i = 0; i < changes.cells.size(); ++i)
        image.stored[changes.cells[i]] = std::move(changes.texts[i]);
    image.version = version;
    image.versionText = ToText(version);
}

std::optional<CommitAnswer> CommitAnswerOf(const redisReply& reply) {
    if (reply.type != REDIS_REPLY_INTEGER) return std::nullopt;
    switch (reply.integer) {
        case 1:
            return CommitAnswer::kApplied;
        case 0:
            return CommitAnswer::kRefused;
        case 2:
            return CommitAnswer::kChanged;
        case -1:
            return CommitAnswer::kLate;
        default:
            return std::nullopt;
    }
}

int64_t TurnMilliseconds(std::chrono::milliseconds timeout) {
    // A twentieth of the time-out, 50 ms for 1000 ms; a time-out under 20 ms would round to 0,
    // hence the floor of 1.
    return std::max<int64_t>(1, timeout.count() / 20);
}

bool TurnOf(std::string_view turn, std::string_view owner) {
    // The colon is required, so owner ab matches ab:7 but not abc:7; the size test comes first,
    // which keeps the index in range.
    return turn.size() > owner.size() && turn.starts_with(owner) && turn[owner.size()] == ':';
}

ReplicaWaits::After ReplicaWaits::Next(const std::string& node, std::optional<int64_t> listedReplicas) {
    After after;
    if (minReplicas_ <= 0) return after;
    std::lock_guard lock(mu_);
    Node& n = nodes_[node];
    // A ROLE that recently counted enough replicas beats the map, else an old map would degrade
    // the node again at once.
    if (!n.degraded && listedReplicas && *listedReplicas < minReplicas_ &&
        clock_.Tick() >= n.roleSawReplicasUntil) {
        Degrade(node, n, "the cluster's map lists " + std::to_string(*listedReplicas));
    }
    if (!n.degraded) {
        after.kind = After::kWait;
        after.command = Command{"WAIT", ToText(minReplicas_), ToText(WaitMilliseconds())};
        return after;
    }
    ++short_;
    const Clock::MonoTime now = clock_.Tick();
    if (now >= n.askAt) {
        // askAt moves on before the reply arrives, so that writes of other threads within that
        // second send no ROLE of their own.
        n.askAt = now + kAskEvery;
        after.kind = After::kRole;
        after.command = Command{"ROLE"};
    }
    return after;
}

// The caller has checked that the node is not degraded yet; otherwise degraded_ would count it
// twice.
void ReplicaWaits::Degrade(const std::string& node, Node& n, const std::string& why) {
    n.degraded = true;
    n.askAt = clock_.Tick() + kAskEvery;
    ++degraded_;
    QLOG_WARNF(
        "redis {} is degraded: {} of {} replicas; its writes go on without waiting for replicas until it "
        "has them again",
        log::Clip(node), why, minReplicas_);
}

bool ReplicaWaits::Check(const std::string& node, After::Kind kind, const redisReply& reply) {
    std::lock_guard lock(mu_);
    Node& n = nodes_[node];
    if (kind == After::kWait) {
        if (reply.type == REDIS_REPLY_INTEGER && reply.integer >= minReplicas_) return false;
        ++short_;
        return true;
    }
    // A ROLE answers false whatever it says, as Next already counted the write as short; a reply
    // that does not fit leaves the node degraded.
    if (kind != After::kRole) return false;
    // ROLE of a primary: "master", its offset, then one entry per connected replica.
    if (!n.degraded || reply.type != REDIS_REPLY_ARRAY || reply.elements < 3 ||
        Text(*reply.element[0]) != "master" || reply.element[2]->type != REDIS_REPLY_ARRAY) {
        return false;
    }
    const auto replicas = static_cast<int64_t>(reply.element[2]->elements);
    if (replicas < minReplicas_) return false;
    n.degraded = false;
    n.roleSawReplicasUntil = clock_.Tick() + kRoleOutweighsMap;
    mapStale_ = true;
    --degraded_;
    QLOG_INFOF("redis {} has {} replicas again: its writes wait for {} of them", log::Clip(node), replicas,
               minReplicas_);
    return false;
}

void ReplicaWaits::Lone(const std::string& node, const std::string& why) {
    std::lock_guard lock(mu_);
    Node& n = nodes_[node];
    if (!n.degraded) Degrade(node, n, why);
}

// The exchange clears the flag, so one set is reported to one caller even when several ask at
// once.
bool ReplicaWaits::TakeMapStale() {
    // Most commits find it unset: no lock shared by every serving thread on their way.
    return mapStale_.load(std::memory_order_relaxed) && mapStale_.exchange(false);
}

int64_t ReplicaWaits::Short() const {
    std::lock_guard lock(mu_);
    return short_;
}

int64_t ReplicaWaits::Degraded() const {
    std::lock_guard lock(mu_);
    return degraded_;
}

// WAIT takes 0 as no limit, so a time-out under 4 ms must not round down to it.
int64_t ReplicaWaits::WaitMilliseconds() const { return std::max<int64_t>(1, timeout_.count() / 4); }

}  // namespace qorm::redis
