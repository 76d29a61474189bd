/*
 * Keeps a map entry for each held key, with its waiters queued in it. `TryTake` adds the entry,
 * `Release` erases it or passes it to the first waiter, and `Cancel` unlinks a waiter that gave
 * up.
 */
#include "player/keyed_locks.hpp"

#include <utility>

namespace qorm::player {

KeyedLocks::~KeyedLocks() {
    for (Shard& shard : shards_) {
        // Waiters still queued are deleted without being resumed.
        for (auto& [key, entry] : shard.held) {
            while (entry.first != nullptr) delete std::exchange(entry.first, entry.first->next);
        }
    }
}

bool KeyedLocks::TryTake(const std::string& key) {
    Shard& shard = ShardOf(key);
    std::lock_guard lock(shard.mu);
    return shard.held.try_emplace(key).second;
}

void KeyedLocks::Release(const std::string& key) {
    // Declared outside the block so that `Resume` runs after the shard's mutex is released.
    std::unique_ptr<Waiter> next;
    {
        Shard& shard = ShardOf(key);
        std::lock_guard lock(shard.mu);
        auto it = shard.held.find(key);
        if (it == shard.held.end()) return;
        Entry& e = it->second;
        if (e.first == nullptr) {
            shard.held.erase(it);
            return;
        }
        // Handed over: the key stays held, now by the first waiter.
        next.reset(e.first);
        // With A and B queued, A is taken and B becomes first; with A alone, `last` must be
        // cleared too, or the next waiter would be linked to a freed one.
        e.first = e.first->next;
        if (e.first == nullptr) e.last = nullptr;
    }
    next->Resume();
}

bool KeyedLocks::Cancel(const std::string& key, uint64_t ticket) {
    // Ticket 0 means `Enqueue` never queued the waiter.
    if (ticket == 0) return false;
    std::unique_ptr<Waiter> gone;  // freed outside the lock
    Shard& shard = ShardOf(key);
    std::lock_guard lock(shard.mu);
    auto it = shard.held.find(key);
    if (it == shard.held.end()) return false;
    Entry& e = it->second;
    Waiter* before = nullptr;
    for (Waiter* w = e.first; w != nullptr; before = w, w = w->next) {
        if (w->ticket != ticket) continue;
        (before != nullptr ? before->next : e.first) = w->next;
        if (e.last == w) e.last = before;
        gone.reset(w);
        return true;
    }
    return false;
}

size_t KeyedLocks::Size() const {
    size_t n = 0;
    for (const Shard& shard : shards_) {
        // Shards are locked one at a time, so under concurrent use the sum is not a snapshot.
        std::lock_guard lock(shard.mu);
        n += shard.held.size();
    }
    return n;
}

}  // namespace qorm::player
