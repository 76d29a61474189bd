#pragma once
// The slots this process committed lately, each at the version it committed, so that its next read
// of one asks Redis only whether the slot is still at that version (and moves its deadline) instead
// of fetching and parsing it whole.
//
// An image is taken out for one lease and comes back only after that lease's commit succeeded: what
// is here always matches Redis at its version. Images are kept in two generations per shard that
// turn over every `period` of the clock's monotonic time (or when one grows past its share of
// `capacity`): an image unused for two periods is gone. The store picks the period well below the
// slots' idle time, so an image never outlives its slot; versions that never repeat (scripts.hpp)
// make a stale image harmless anyway.
//
// Thread-safety: every member may be called from any thread; each shard has a lock of its own.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/clock.hpp"
#include "player/slot.hpp"

namespace qorm::redis {

// A slot's cells as they stand in Redis at `versionText`, with the text of each cell as stored
// (what a commit compares with to find what changed).
struct SlotImage {
    SlotImage(std::string gameType, std::string uid)
        : cells(player::Dbo(std::move(gameType), std::move(uid))) {}
    std::string versionText;
    int64_t version = 0;
    player::SlotCells cells;
    std::array<std::optional<std::string>, player::kCellCount> stored;
    // The slot's turn was this process's when it was read (see scripts.hpp): its next commit goes
    // to Redis even when it changes nothing, to hand the turn back.
    bool turnHeld = false;
    // When this process last sent what moved the slot's idle deadline (a read, a commit, the
    // creation): the deadline is at least the store's life of a slot past it.
    Clock::MonoTime renewedAt{};
    // When this process's commit last renewed the life of the slot's rounds; none when it has not.
    std::optional<Clock::MonoTime> roundsRenewedAt;
};

class SlotCache {
  public:
    SlotCache(const Clock& clock, std::chrono::milliseconds period, size_t capacity);

    // The image kept under `key`, taken out; null when there is none.
    std::unique_ptr<SlotImage> Take(const std::string& key);
    // Whether an image is kept under `key` and holds `token` (TokenEquals), left in place.
    bool HoldsToken(const std::string& key, std::string_view token);
    // The token of the image kept under `key` if it was renewed at `since` or later, left in place.
    std::optional<std::string> TokenRenewedSince(const std::string& key, Clock::MonoTime since);
    // Notes that what moved the deadline of the slot kept under `key`, if one is, was sent at `at`.
    void Renewed(const std::string& key, Clock::MonoTime at);
    // Keeps `image` under `key`, replacing any.
    void Put(const std::string& key, std::unique_ptr<SlotImage> image);

  private:
    static constexpr size_t kShards = 64;
    using Generation = std::unordered_map<std::string, std::unique_ptr<SlotImage>>;
    struct Shard {
        std::mutex mu;
        Generation now, before;  // guarded by mu
        Clock::MonoTime turnedAt;
    };

    Shard& ShardOf(const std::string& key);
    // The image kept under `key` in either generation, left in place; null when none. Under mu.
    static SlotImage* Find(Shard& shard, const std::string& key);
    void Turn(Shard& shard, bool now = false);

    const Clock& clock_;
    const std::chrono::milliseconds period_;
    const size_t shardCapacity_;
    std::array<Shard, kShards> shards_;
};

}  // namespace qorm::redis
