/*
 * Keeps slot images between leases in shards, each with its own lock and two generations. Put
 * files an image in the newer one and Take moves it out to the caller, so an image has one owner
 * at a time. Both first let the shard turn over if its period has passed; the other lookups read
 * or update an image in place and never turn it.
 */
#include "redis/slot_cache.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "player/token.hpp"

namespace qorm::redis {

// Capacity is split evenly, 1024 giving 16 images a shard; below 64 the division gives 0, raised
// to 1.
SlotCache::SlotCache(const Clock& clock, std::chrono::milliseconds period, size_t capacity)
    : clock_(clock), period_(period), shardCapacity_(std::max<size_t>(1, capacity / kShards)) {
    for (Shard& shard : shards_) shard.turnedAt = clock_.Tick();
}

std::unique_ptr<SlotImage> SlotCache::Take(const std::string& key) {
    Shard& shard = ShardOf(key);
    std::lock_guard lock(shard.mu);
    Turn(shard);
    // Newest first: Put leaves an older image of the same key in `before`, and the newer must win.
    for (auto* generation : {&shard.now, &shard.before}) {
        if (auto it = generation->find(key); it != generation->end()) {
            std::unique_ptr<SlotImage> image = std::move(it->second);
            generation->erase(it);
            return image;
        }
    }
    return nullptr;
}

SlotImage* SlotCache::Find(Shard& shard, const std::string& key) {
    for (auto* generation : {&shard.now, &shard.before}) {
        if (auto it = generation->find(key); it != generation->end()) return it->second.get();
    }
    return nullptr;
}

bool SlotCache::HoldsToken(const std::string& key, std::string_view token) {
    Shard& shard = ShardOf(key);
    std::lock_guard lock(shard.mu);
    const SlotImage* image = Find(shard, key);
    return image != nullptr && player::TokenEquals(token, image->cells.Token.Get());
}

std::optional<std::string> SlotCache::TokenRenewedSince(const std::string& key, Clock::MonoTime since) {
    Shard& shard = ShardOf(key);
    std::lock_guard lock(shard.mu);
    const SlotImage* image = Find(shard, key);
    if (image == nullptr || image->renewedAt < since) return std::nullopt;
    return std::string(image->cells.Token.Get());
}

void SlotCache::Renewed(const std::string& key, Clock::MonoTime at) {
    Shard& shard = ShardOf(key);
    std::lock_guard lock(shard.mu);
    // Threads may report out of order, so the time never moves back.
    if (SlotImage* image = Find(shard, key)) image->renewedAt = std::max(image->renewedAt, at);
}

void SlotCache::Put(const std::string& key, std::unique_ptr<SlotImage> image) {
    Shard& shard = ShardOf(key);
    // Declared before the lock, so it is destroyed after the unlock.
    std::unique_ptr<SlotImage> replaced;  // freed outside the lock
    std::lock_guard lock(shard.mu);
    Turn(shard);
    if (shard.now.size() >= shardCapacity_) Turn(shard, true);
    auto& held = shard.now[key];
    replaced = std::exchange(held, std::move(image));
}

SlotCache::Shard& SlotCache::ShardOf(const std::string& key) {
    return shards_[std::hash<std::string>{}(key) % kShards];
}

// Drops the older generation; `now` skips the period check.
void SlotCache::Turn(Shard& shard, bool now) {
    const auto at = clock_.Tick();
    if (!now && at - shard.turnedAt < period_) return;
    shard.before = std::move(shard.now);
    shard.now = Generation();
    shard.turnedAt = at;
}

}  // namespace qorm::redis
