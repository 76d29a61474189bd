#include "player/registry.hpp"

#include <chrono>

#include "player/token.hpp"

namespace qorm::player {
// ("QORM1", "100002") gives "5:QORM1100002" and ("QORM", "1100002") gives "4:QORM1100002". Without
// the prefix both would be the same text.
std::string SlotKey(std::string_view gameType, std::string_view uid) {
    // A length prefix makes the split point explicit whatever bytes the two texts hold.
    std::string key = std::to_string(gameType.size());
    key.reserve(key.size() + 1 + gameType.size() + uid.size());
    key.push_back(':');
    key.append(gameType);
    key.append(uid);
    return key;
}

Registry::Registry() : Registry(Options{}) {}

Registry::Registry(Options options) : options_(std::move(options)), shards_(kShards) {
    // Filled in once here, so the other members use the clock without a null check. A clock passed
    // in must outlive the registry.
    if (options_.clock == nullptr) options_.clock = &SystemClock();
}

Registry::~Registry() {
    std::thread expiry;
    {
        std::lock_guard lock(stopMu_);
        stop_ = true;
        // Moved out under the lock but joined after it is released: the loop needs stopMu_ to see
        // stop_, so joining while holding it would never end.
        expiry = std::move(expiry_);
    }
    stopCv_.notify_all();
    if (expiry.joinable()) expiry.join();
}

// Both overloads must pick the same shard for a key, or the const members would miss entries the
// others put in.
Registry::Shard& Registry::ShardOf(std::string_view key) {
    return shards_[std::hash<std::string_view>{}(key) % kShards];
}

const Registry::Shard& Registry::ShardOf(std::string_view key) const {
    return shards_[std::hash<std::string_view>{}(key) % kShards];
}

// The callback runs under the shard's lock, so it should stay short, must not call back into the
// registry, and should return a value rather than a reference into the entry.
template <typename Read>
auto Registry::LookUp(std::string_view gameType, std::string_view uid, Read read) {
    EnsureExpiring();
    const std::string key = SlotKey(gameType, uid);
    Shard& shard = ShardOf(key);
    const int64_t now = options_.clock->UnixSeconds();
    std::lock_guard lock(shard.mu);
    auto it = shard.entries.find(key);
    // The default result is a null slot, an empty optional or false, depending on the callback. A
    // reset entry ends here too, before its time is renewed, so it still ages out.
    if (it == shard.entries.end() || !it->second.slot) return decltype(read(it->second.slot)){};
    it->second.lastLookup = now;
    return read(it->second.slot);
}

std::shared_ptr<Slot> Registry::GetSlot(std::string_view gameType, std::string_view uid) {
    return LookUp(gameType, uid, [](const std::shared_ptr<Slot>& slot) { return slot; });
}

std::optional<std::string> Registry::TokenOf(std::string_view gameType, std::string_view uid) {
    return LookUp(gameType, uid, [](const std::shared_ptr<Slot>& slot) {
        return std::optional<std::string>(slot->cells.Token.Get());
    });
}

bool Registry::HoldsToken(std::string_view gameType, std::string_view uid, std::string_view token) {
    return LookUp(gameType, uid, [token](const std::shared_ptr<Slot>& slot) {
        return TokenEquals(token, slot->cells.Token.Get());
    });
}

std::shared_ptr<Slot> Registry::NewSlot(std::string_view gameType, std::string_view uid) {
    auto slot = std::make_shared<Slot>(std::string(gameType), std::string(uid));
    PutSlot(slot);
    return slot;
}

void Registry::PutSlot(std::shared_ptr<Slot> slot) {
    EnsureExpiring();
    // The key is built from the slot's cells before the slot is moved into the entry below.
    std::string key = SlotKey(slot->cells.dbo.GameType(), slot->cells.dbo.Uid());
    Shard& shard = ShardOf(key);
    int64_t now = options_.clock->UnixSeconds();
    std::lock_guard lock(shard.mu);
    shard.entries.insert_or_assign(std::move(key), Entry{std::move(slot), now});
}

// Does not start the expiry thread either.
bool Registry::HasSlot(std::string_view gameType, std::string_view uid) const {
    std::string key = SlotKey(gameType, uid);
    const Shard& shard = ShardOf(key);
    std::lock_guard lock(shard.mu);
    auto it = shard.entries.find(key);
    return it != shard.entries.end() && it->second.slot != nullptr;
}

void Registry::ResetSlot(std::string_view gameType, std::string_view uid) {
    std::string key = SlotKey(gameType, uid);
    Shard& shard = ShardOf(key);
    std::lock_guard lock(shard.mu);
    auto it = shard.entries.find(key);
    if (it != shard.entries.end()) it->second.slot.reset();
}

void Registry::ExpireOnce() {
    int64_t now = options_.clock->UnixSeconds();
    for (Shard& shard : shards_) {
        std::lock_guard lock(shard.mu);
        std::erase_if(shard.entries, [&](const auto& kv) {
            return now - kv.second.lastLookup > options_.idleSeconds &&
                   !(kv.second.slot && kv.second.slot->kept.load(std::memory_order_relaxed));
        });
    }
}

// Shards are locked one after another, so while other threads add or drop slots the sum may match
// no single moment.
size_t Registry::Size() const {
    size_t n = 0;
    for (const Shard& shard : shards_) {
        std::lock_guard lock(shard.mu);
        for (const auto& kv : shard.entries) n += kv.second.slot ? 1 : 0;
    }
    return n;
}

void Registry::EnsureExpiring() {
    if (isExpiring_.load(std::memory_order_acquire)) return;
    bool expected = false;
    // Of several threads arriving together only one gets past this exchange, so one thread is
    // started. Checking stop_ under its mutex keeps a thread from starting once the destructor has
    // set it.
    if (!isExpiring_.compare_exchange_strong(expected, true)) return;
    std::lock_guard lock(stopMu_);
    if (!stop_) expiry_ = std::thread([this] { ExpiryLoop(); });
}

void Registry::ExpiryLoop() {
    std::unique_lock lock(stopMu_);
    while (!stop_) {
        // The pass runs without stopMu_, so the destructor can set stop_ meanwhile and no shard
        // lock is taken under it.
        lock.unlock();
        ExpireOnce();
        lock.lock();
        // Waits in real time, whatever clock the options name, and ends early when stop_ is set.
        // The first pass comes before the first wait.
        stopCv_.wait_for(lock, options_.period, [this] { return stop_; });
    }
}

}  // namespace qorm::player
