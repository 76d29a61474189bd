#pragma once
// The in-memory registry of player slots, with idle expiry.
//
// Slots are keyed by game type and uid. Only login makes slots (`NewSlot`); game operations look
// existing slots up (`GetSlot`) and never create one, so made-up uids cannot fill the registry.
// Every lookup of an existing key records its time; the expiry task, started by the first lookup,
// drops keys not looked up for more than `idleSeconds`, once every `period`.
//
// Thread-safety: all members may be called concurrently. The maps are sharded, one lock per shard;
// no shard lock is held while a slot's own lock is taken.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"
#include "player/slot.hpp"

namespace qorm::player {

// The slot key of a game type and uid: unambiguous for any pair of texts, so that ("QORM1",
// "100002") and ("QORM", "1100002") name different slots.
std::string SlotKey(std::string_view gameType, std::string_view uid);

class Registry {
  public:
    struct Options {
        // Lookup times and expiry read its wall time (whole seconds); null: the system clock.
        const Clock* clock = nullptr;
        std::chrono::milliseconds period{std::chrono::seconds(300)};
        int64_t idleSeconds = 300;
    };

    Registry();
    explicit Registry(Options options);
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // The slot of the key, or null when there is none. Records the lookup time of an existing key.
    std::shared_ptr<Slot> GetSlot(std::string_view gameType, std::string_view uid);
    // The login token of the key's slot, or nothing when there is none; records the lookup time as
    // GetSlot does. A token is written once, when the slot is made, so this reads it without the
    // slot's lock (and without holding the slot).
    std::optional<std::string> TokenOf(std::string_view gameType, std::string_view uid);
    // Whether the key's slot holds `token` (TokenEquals), compared in place; records the lookup
    // time as GetSlot does.
    bool HoldsToken(std::string_view gameType, std::string_view uid, std::string_view token);
    // Makes a fresh slot with starting values under the key, replacing any slot it had.
    std::shared_ptr<Slot> NewSlot(std::string_view gameType, std::string_view uid);
    // Puts `slot` under its own key (its cells' game type and uid), replacing any slot it had.
    void PutSlot(std::shared_ptr<Slot> slot);
    // Whether a slot exists under the key; does not touch the lookup time.
    bool HasSlot(std::string_view gameType, std::string_view uid) const;
    // Drops the key's slot; its lookup time stays until expiry.
    void ResetSlot(std::string_view gameType, std::string_view uid);

    // One expiry pass at the current clock reading.
    void ExpireOnce();
    // Number of slots held.
    size_t Size() const;
    // Whether the expiry task has been started.
    bool IsExpiring() const { return isExpiring_.load(); }

  private:
    struct Entry {
        std::shared_ptr<Slot> slot;  // null after ResetSlot
        int64_t lastLookup = 0;
    };
    struct Shard {
        mutable std::mutex mu;
        std::unordered_map<std::string, Entry> entries;  // guarded by mu
    };
    static constexpr size_t kShards = 64;

    // `read(slot)` under the shard's lock for the key's slot, its look-up time recorded; a
    // default result when there is no slot.
    template <typename Read>
    auto LookUp(std::string_view gameType, std::string_view uid, Read read);
    Shard& ShardOf(std::string_view key);
    const Shard& ShardOf(std::string_view key) const;
    void EnsureExpiring();
    void ExpiryLoop();

    Options options_;
    std::vector<Shard> shards_;
    std::atomic<bool> isExpiring_{false};
    std::mutex stopMu_;
    std::condition_variable stopCv_;
    bool stop_ = false;  // guarded by stopMu_
    std::thread expiry_;
};

}  // namespace qorm::player
