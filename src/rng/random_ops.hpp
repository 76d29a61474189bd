#pragma once
// Stream sets (`RandomOps`) and the registry of stream sets per operator name.
//
// A set holds a default stream `Def` and one stream per name in `RandomMap`; a draw by a name
// the set does not hold comes from `Def`. The registry (`ranDetMap`) maps operator names to
// sets; the operator key "平台" is the default one and an empty operator name means it.
//
// Lifetime: sets and streams live as long as their registry; a pointer returned by
// GetRandomOps stays valid for the registry's lifetime (a set that InitRandom replaces under
// "平台" is retired, not destroyed).
//
// Thread-safety: every member function of RandomRegistry may be called from any thread. The
// registry map is guarded by a std::shared_mutex (shared for look-ups, exclusive for
// insertions); a set is inserted only once it is fully created. A RandomOps is immutable once
// entered into a registry; its draws lock only the stream drawn from.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "rng/random_item.hpp"

namespace qorm::rng {

// The default operator key (six bytes of UTF-8).
inline constexpr std::string_view kDefaultOps = "平台";

// The ten stream names start-up passes to InitRandom, in order.
const std::vector<std::string>& DefaultStreamNames();

// Transparent hash so maps keyed by std::string are searched with a string_view, allocation-free.
struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class RandomOps {
  public:
    RandomOps() = default;
    RandomOps(const RandomOps&) = delete;
    RandomOps& operator=(const RandomOps&) = delete;

    // Creates Def with divisor 1 and the stream of names[j] with divisor j + 2, each by `make`;
    // a name given twice keeps the stream made last. Not thread-safe: call before the set is
    // shared.
    void Init(const std::vector<std::string>& names, const StreamFactory& make = SecureStream);

    // The stream for `name`, or Def when the set has no stream of that name. Requires Init.
    RandItem& Stream(std::string_view name) const {
        auto it = RandomMap.find(name);
        return it != RandomMap.end() ? *it->second : *Def;
    }
    int64_t Intn(int64_t n, std::string_view name) const { return Stream(name).Intn(n); }
    double Float64(std::string_view name) const { return Stream(name).Float64(); }

    std::unique_ptr<RandItem> Def;
    std::unordered_map<std::string, std::unique_ptr<RandItem>, StringHash, std::equal_to<>> RandomMap;
};

// The registry of stream sets per operator name.
class RandomRegistry {
  public:
    struct Hooks {
        // Makes the streams of new sets. Default: SecureStream.
        StreamFactory streams;
        // Receives the warning text of a missed look-up ("GetRandomOps <key> failed").
        // Default: logged through QLOG_WARN.
        std::function<void(const std::string& message)> warn;
    };

    RandomRegistry();
    explicit RandomRegistry(Hooks hooks);
    // Waits for the on-demand creations still running.
    ~RandomRegistry();
    RandomRegistry(const RandomRegistry&) = delete;
    RandomRegistry& operator=(const RandomRegistry&) = delete;

    // First creation: creates the default set "平台" with `names`, once; later calls do
    // nothing (they return at once after the first call has finished).
    void InitRandom(const std::vector<std::string>& names);

    // The set of operator `ops` ("平台" when empty). On a miss: logs the warning, starts the
    // set's creation (default stream only) on a background thread and returns nullptr.
    // Calls InitRandom({}) first, so a registry used before start-up gets a "平台" set that
    // holds only its default stream.
    const RandomOps* GetRandomOps(std::string_view ops);

    // Creates the set of `key` with `names` unless the registry holds one already.
    // Serialised with other on-demand creations.
    void InitOpsRandomOne(std::string_view key, const std::vector<std::string>& names);

    // Blocks until no on-demand creation started by GetRandomOps is running. For tests and
    // orderly teardown.
    void WaitIdle();

  private:
    const RandomOps* find(std::string_view key) const;
    void startCreation(const std::string& key);

    Hooks hooks_;
    std::atomic<bool> isInitDetRandom_{false};
    std::mutex initDetRandomMu_;     // held while the default set is first created
    std::mutex initDetRandomOneMu_;  // held while a set is created on demand
    mutable std::shared_mutex mapMu_;
    std::unordered_map<std::string, std::unique_ptr<RandomOps>, StringHash, std::equal_to<>>
        ranDetMap_;                                    // guarded by mapMu_
    std::vector<std::unique_ptr<RandomOps>> retired_;  // guarded by mapMu_
    std::atomic<const RandomOps*> platform_{nullptr};  // the "平台" set, for the empty-name fast path

    std::mutex pendingMu_;
    std::condition_variable pendingCv_;
    std::unordered_set<std::string> pending_;  // keys being created; guarded by pendingMu_
    int running_ = 0;                          // creation threads alive; guarded by pendingMu_
};

// The process-wide registry that start-up fills and the server draws from.
RandomRegistry& DefaultRegistry();

// Shorthands for the process-wide registry.
inline void InitRandom(const std::vector<std::string>& names) { DefaultRegistry().InitRandom(names); }
inline const RandomOps* GetRandomOps(std::string_view ops) { return DefaultRegistry().GetRandomOps(ops); }

}  // namespace qorm::rng
