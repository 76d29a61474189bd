/*
 * Builds sets of random streams and hands them out by operator key. A look-up first makes sure the
 * default set exists, then searches for the key; on a miss it warns, leaves the creation to a
 * detached thread and returns null, so that a later look-up can find the set. Streams are made
 * before the map lock is taken, so a slow factory does not hold that lock. A separate lock guards
 * the record of running creations, which teardown waits on.
 */
#include "rng/random_ops.hpp"

#include <thread>
#include <utility>

#include "log/log.hpp"

namespace qorm::rng {

const std::vector<std::string>& DefaultStreamNames() {
    // The order matters to a factory that uses the divisor: Init gives the first name 2 and
    // RealAxisCol1, the fourth, 5.
    static const std::vector<std::string> names = {
        "BuyFreeSpinScatterCount",
        "RealAxisWin",
        "RealAxisFreeSpinCount",
        "RealAxisCol1",
        "RealAxisCol2",
        "RealAxisCol3",
        "RealAxisCol4",
        "RealAxisCol5",
        "RealAxisCol6",
        "RealAxisCol7",
    };
    return names;
}

void RandomOps::Init(const std::vector<std::string>& names, const StreamFactory& make) {
    auto [def, next] = randValue(1, make);
    Def = std::move(def);
    RandomMap.clear();
    for (const auto& name : names) {
        auto [item, after] = randValue(next, make);
        next = after;
        RandomMap.insert_or_assign(name, std::move(item));
    }
}

namespace {
// Sets created on demand hold only their default stream.
const std::vector<std::string> kRandKeys;

void LogWarning(const std::string& message) { QLOG_WARN(message); }
}  // namespace

RandomRegistry::RandomRegistry() : RandomRegistry(Hooks{}) {}

RandomRegistry::RandomRegistry(Hooks hooks) : hooks_(std::move(hooks)) {
    if (!hooks_.streams) hooks_.streams = SecureStream;
    if (!hooks_.warn) hooks_.warn = LogWarning;
}

// The detached threads use `this`, so the members must outlive the last of them.
RandomRegistry::~RandomRegistry() { WaitIdle(); }

void RandomRegistry::InitRandom(const std::vector<std::string>& names) {
    // The acquire load pairs with the release store at the end: a caller that reads true also sees
    // the finished set.
    if (isInitDetRandom_.load(std::memory_order_acquire)) return;
    std::lock_guard init_lock(initDetRandomMu_);
    // Callers that queued during the first creation leave here.
    if (isInitDetRandom_.load(std::memory_order_relaxed)) return;
    auto set = std::make_unique<RandomOps>();
    // If making the streams throws, the flag stays false and the next call tries again.
    set->Init(names, hooks_.streams);
    {
        std::unique_lock lock(mapMu_);
        platform_.store(set.get(), std::memory_order_release);
        auto [it, inserted] = ranDetMap_.try_emplace(std::string(kDefaultOps));
        // InitOpsRandomOne may have made this set earlier, and callers may still hold its pointer,
        // so it is kept.
        if (!inserted) retired_.push_back(std::move(it->second));
        it->second = std::move(set);
    }
    isInitDetRandom_.store(true, std::memory_order_release);
}

const RandomOps* RandomRegistry::find(std::string_view key) const {
    if (key == kDefaultOps) {
        if (const RandomOps* p = platform_.load(std::memory_order_acquire)) return p;
    }
    std::shared_lock lock(mapMu_);
    auto it = ranDetMap_.find(key);
    return it == ranDetMap_.end() ? nullptr : it->second.get();
}

const RandomOps* RandomRegistry::GetRandomOps(std::string_view ops) {
    InitRandom(kRandKeys);
    const std::string_view key = ops.empty() ? kDefaultOps : ops;
    if (const RandomOps* set = find(key)) return set;
    std::string k(key);
    hooks_.warn("GetRandomOps " + k + " failed");
    startCreation(k);
    return nullptr;
}

void RandomRegistry::InitOpsRandomOne(std::string_view key, const std::vector<std::string>& names) {
    std::lock_guard create_lock(initDetRandomOneMu_);
    if (find(key) != nullptr) return;
    auto set = std::make_unique<RandomOps>();
    set->Init(names, hooks_.streams);
    std::unique_lock lock(mapMu_);
    if (key == kDefaultOps) platform_.store(set.get(), std::memory_order_release);
    ranDetMap_.try_emplace(std::string(key), std::move(set));
}

// One creation thread per missing key at a time: repeated misses while it runs only warn.
void RandomRegistry::startCreation(const std::string& key) {
    {
        std::lock_guard lock(pendingMu_);
        if (!pending_.insert(key).second) return;
        // Counted before the thread starts, so a WaitIdle right after the miss waits for it.
        ++running_;
    }
    try {
        // `key` is captured by value, because the caller's string may be gone before the thread
        // runs.
        std::thread([this, key] {
            try {
                InitOpsRandomOne(key, kRandKeys);
            } catch (const std::exception& e) {
                // No entropy or memory: the set stays missing, and a later miss tries again.
                hooks_.warn("GetRandomOps " + key + " creation failed: " + e.what());
            }
            // After a successful creation the set is in the map before the key leaves pending_.
            // Notifying under the lock keeps a waiting destructor from destroying pendingCv_
            // during the call.
            std::lock_guard lock(pendingMu_);
            pending_.erase(key);
            --running_;
            pendingCv_.notify_all();
        }).detach();
    } catch (...) {
        // No thread available: a later miss tries again.
        std::lock_guard lock(pendingMu_);
        --running_;
        pending_.erase(key);
        pendingCv_.notify_all();
    }
}

void RandomRegistry::WaitIdle() {
    std::unique_lock lock(pendingMu_);
    pendingCv_.wait(lock, [this] { return running_ == 0; });
}

RandomRegistry& DefaultRegistry() {
    static RandomRegistry registry;
    return registry;
}

}  // namespace qorm::rng
