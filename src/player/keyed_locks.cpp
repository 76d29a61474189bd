#include "player/keyed_locks.hpp"

namespace qorm::player {

bool KeyedLocks::TryTake(const std::string& key) {
    Shard& shard = ShardOf(key);
    std::lock_guard lock(shard.mu);
    return shard.held.try_emplace(key).second;
}

void KeyedLocks::Release(const std::string& key) {
    std::unique_ptr<Waiter> next;
    {
        Shard& shard = ShardOf(key);
        std::lock_guard lock(shard.mu);
        auto it = shard.held.find(key);
        if (it == shard.held.end()) return;
        if (it->second.waiters.empty()) {
            shard.held.erase(it);
            return;
        }
        // Handed over: the key stays held, now by the first waiter.
        next = std::move(it->second.waiters.front());
        it->second.waiters.pop_front();
    }
    next->Resume();
}

size_t KeyedLocks::Size() const {
    size_t n = 0;
    for (const Shard& shard : shards_) {
        std::lock_guard lock(shard.mu);
        n += shard.held.size();
    }
    return n;
}

}  // namespace qorm::player
