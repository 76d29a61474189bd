#pragma once
// The store in this process's memory: the registry's slots, changed in place.
//
// Every operation completes at once and a commit never conflicts: the player's lock (held by every
// operation from its read to its commit) is the only writer of a slot's cells. Slots live as long
// as the process, or until idle for the registry's `idleSeconds`.
#include <atomic>
#include <map>
#include <mutex>

#include "player/registry.hpp"
#include "player/store.hpp"

namespace qorm::player {

class MemoryStore final : public Store {
  public:
    MemoryStore() = default;
    explicit MemoryStore(Registry::Options options)
        : Store(options.clock != nullptr ? *options.clock : SystemClock()),
          clock_(options.clock != nullptr ? *options.clock : SystemClock()),
          registry_(options) {}

    boost::asio::awaitable<std::unique_ptr<Lease>> Read(std::string gameType, std::string uid) override;
    boost::asio::awaitable<std::optional<std::string>> ReadToken(std::string gameType,
                                                                 std::string uid) override;
    // Compared in place, without a copy of the token.
    boost::asio::awaitable<bool> MayHoldToken(std::string gameType, std::string uid,
                                              std::string token) override;
    boost::asio::awaitable<bool> Commit(Lease& lease) override;
    boost::asio::awaitable<bool> Create(std::string gameType, std::string uid, std::string token) override;
    boost::asio::awaitable<int64_t> NextUid() override;
    boost::asio::awaitable<std::optional<std::vector<std::string>>> Rounds(std::string gameType,
                                                                           std::string uid) override;

    std::optional<int64_t> Held() const override { return static_cast<int64_t>(registry_.Size()); }

    // The outbox in this process (a round the process committed and did not publish is lost with
    // it, as the slot is).
    boost::asio::awaitable<OutboxPage> Unpublished(std::chrono::milliseconds olderThan, size_t most) override;
    boost::asio::awaitable<void> Published(std::vector<std::string> ids) override;

    boost::asio::awaitable<std::optional<std::string>> OperatorUid(std::string ops,
                                                                   std::string user) override;
    boost::asio::awaitable<std::string> BindOperatorUid(std::string ops, std::string user,
                                                        std::string uid) override;
    // Owed calls live as long as this process, as the slots do.
    boost::asio::awaitable<std::vector<Owing>> OwingBy(int64_t nowMs, size_t most) override;

    Registry& registry() { return registry_; }

  private:
    struct Waiting {
        Clock::MonoTime since;
        std::string record;
    };
    const Clock& clock_ = SystemClock();
    std::mutex outboxMu_;
    std::map<std::string, Waiting> outbox_;  // by round id; guarded by outboxMu_
    Registry registry_;
    std::atomic<int64_t> lastUid_{kUidBase};
    std::mutex operatorsMu_;
    std::map<std::string, std::string, std::less<>>
        operatorUids_;  // "<ops>\n<user>" -> uid; guarded by operatorsMu_
    std::map<std::pair<std::string, std::string>, int64_t>
        owing_;  // (gameType, uid) -> due; guarded by operatorsMu_
};

}  // namespace qorm::player
