#pragma once
// The commit protocol of the Redis store, beside the script that carries it out (scripts.hpp):
// versions, what a commit sends, what its answer means, turns, and the wait for replicas.
//
// Thread-safety: the free functions are pure; ReplicaWaits may be called from any thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

// Redis keeps a hash whose every value fits its `hash-max-listpack-value` (64 bytes unless
// configured otherwise) in one packed block, a fraction of the memory of a table of entries: a
// cell's text longer than that is stored in pieces of kPieceBytes, under the cell's name and then
// "<name>~1", "<name>~2", ... (no cell's name holds a '~'). A text too long for its pieces to stay
// packed (past kMostPieces of them) is kept whole under the cell's name, as every text was before
// pieces: a hash of that layout reads as it is, and is rewritten in pieces by its next commit.
inline constexpr size_t kPieceBytes = 64;
inline constexpr size_t kMostPieces = 48;
inline constexpr char kPieceMark = '~';
// The field of piece `i` of a cell's text.
std::string PieceName(std::string_view cell, size_t i);
// Whether a text of `bytes` is kept whole.
bool KeptWhole(size_t bytes);
// How many fields a text of `bytes` takes: at least one.
size_t PieceCount(size_t bytes);
// Calls `pair(field, value)` for each of `text`'s pieces that differs from the pieces of `was`
// (each of them when there is none), and appends the fields of `was`'s pieces past the last of
// `text` to `gone`.
template <typename Pair>
void ChangedPieces(std::string_view cell, std::string_view text, const std::optional<std::string>& was,
                   Pair&& pair, std::vector<std::string>& gone) {
    const size_t pieces = PieceCount(text.size());
    const size_t before = was ? PieceCount(was->size()) : 0;
    // A whole text is written whole; one written whole before shares no piece with this one.
    const bool whole = KeptWhole(text.size());
    const bool wasWhole = was && KeptWhole(was->size());
    if (whole) pair(std::string(cell), text);
    for (size_t i = 0; i < pieces && !whole; ++i) {
        const std::string_view piece = text.substr(i * kPieceBytes, kPieceBytes);
        if (i < before && !wasWhole && std::string_view(*was).substr(i * kPieceBytes, kPieceBytes) == piece)
            continue;
        pair(PieceName(cell, i), piece);
    }
    for (size_t i = pieces; i < before; ++i) gone.push_back(PieceName(cell, i));
}
// The same, the field, value pairs appended to `pairs`.
void AppendPieces(std::string_view cell, std::string_view text, const std::optional<std::string>& was,
                  std::vector<std::string>& pairs, std::vector<std::string>& gone);

// The cells of an image that a commit writes: those whose text differs from what Redis holds.
struct Changes {
    std::vector<size_t> cells;            // their indexes
    std::vector<std::string_view> names;  // their names
    std::vector<std::string> texts;       // their new texts, kept for the image
    bool empty() const { return cells.empty(); }
};
// What changed in `image`.
Changes Diff(const SlotImage& image);
// Adds to `batch` the field, value pairs that make Redis hold `changes` of `image` as arguments,
// and appends the fields to delete to `gone` (pieces of texts that grew shorter).
void AppendChanges(const SlotImage& image, const Changes& changes, Batch& batch,
                   std::vector<std::string>& gone);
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

// The wait for replicas after each write, node by node: a write to a node that has its replicas is
// acknowledged once WAIT saw `minReplicas` of them take it (at most a quarter of the time-out). A
// WAIT holds up every command behind it on its connection, so a node that lacks replicas (a write's
// WAIT fell short, or the cluster's map lists too few: a failover has just promoted a replica) is
// degraded: its writes go on without waiting and count as short, and once a second one of them is
// followed by ROLE instead, which does not block, to see whether the replicas are back. A warning
// says when a node becomes degraded, and an entry when it has its replicas again.
class ReplicaWaits {
  public:
    ReplicaWaits(const Clock& clock, int64_t minReplicas, std::chrono::milliseconds timeout)
        : clock_(clock), minReplicas_(minReplicas), timeout_(timeout) {}

    // What follows a write.
    struct After {
        enum Kind { kNone, kWait, kRole } kind = kNone;
        std::optional<Command> command;
    };
    // What to send after a write to `node` (its address), of which the cluster's map lists
    // `listedReplicas` (nothing for a single node).
    After Next(const std::string& node, std::optional<int64_t> listedReplicas);
    // Takes the reply to what Next gave for a write to `node`: true when it was a WAIT
    // that fell short (the write is on the primary only: see Lone; the node is not degraded by it,
    // as a replica cut off from its primary is still listed and may be promoted without the write).
    bool Check(const std::string& node, After::Kind kind, const redisReply& reply);
    // Whether a ROLE found replicas the cluster's map did not list since the last call: the map
    // is stale, and worth fetching again.
    bool TakeMapStale();
    // A WAIT fell short and the node's ROLE lists fewer than minReplicas replicas: it is degraded
    // (its replicas are gone, so none can take over with less than it holds).
    void Lone(const std::string& node, const std::string& why);
    int64_t MinReplicas() const { return minReplicas_; }
    // Writes that reached fewer than minReplicas replicas, or did not wait.
    int64_t Short() const;
    // Nodes degraded now.
    int64_t Degraded() const;

  private:
    struct Node {
        bool degraded = false;
        Clock::MonoTime askAt{};  // the next ROLE, when degraded
        // Until then the map's count of its replicas is not believed: a ROLE saw them since.
        Clock::MonoTime roleSawReplicasUntil{};
    };
    int64_t WaitMilliseconds() const;
    void Degrade(const std::string& node, Node& n, const std::string& why);  // with mu_ held

    const Clock& clock_;
    const int64_t minReplicas_;
    const std::chrono::milliseconds timeout_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Node> nodes_;  // guarded by mu_
    int64_t short_ = 0;                            // guarded by mu_
    int64_t degraded_ = 0;                         // guarded by mu_
    // Set under mu_; taken without it, as every commit asks.
    std::atomic<bool> mapStale_{false};
};

}  // namespace qorm::redis
