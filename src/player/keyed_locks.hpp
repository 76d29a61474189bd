#pragma once
// Asynchronous locks by key: a coroutine that finds the key's lock held suspends (it never blocks
// its thread) and resumes on its own executor once the lock is handed to it, in arrival order.
//
// A player's operations within one process take the lock of the player's slot key for their
// whole run, reads, retries and commit included, so that a process never conflicts with itself.
//
// Thread-safety: all members may be called from any thread. Each shard's map is guarded by the
// shard's mutex, which is held only for map updates, never across a suspension.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/coro.hpp"

namespace qorm::player {

class KeyedLocks {
  public:
    // Ownership of one key's lock; releases it (handing it to the next waiter) when destroyed.
    class Hold {
      public:
        Hold() = default;
        Hold(Hold&& other) noexcept : owner_(other.owner_), key_(std::move(other.key_)) {
            other.owner_ = nullptr;
        }
        Hold& operator=(Hold&&) = delete;
        Hold(const Hold&) = delete;
        ~Hold() {
            if (owner_ != nullptr) owner_->Release(key_);
        }

      private:
        friend class KeyedLocks;
        Hold(KeyedLocks* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
        KeyedLocks* owner_ = nullptr;
        std::string key_;
    };

    KeyedLocks() : shards_(kShards) {}
    ~KeyedLocks();
    KeyedLocks(const KeyedLocks&) = delete;
    KeyedLocks& operator=(const KeyedLocks&) = delete;

    // Takes the lock of `key` when it is free; nothing when it is held (the caller then waits in
    // Lock). Spares an uncontended lock the coroutine of Lock.
    std::optional<Hold> TryLock(std::string key) {
        if (!TryTake(key)) return std::nullopt;
        return Hold(this, std::move(key));
    }

    // Takes the lock of `key`, waiting for the holders before it.
    boost::asio::awaitable<Hold> Lock(std::string key) {
        if (TryTake(key)) co_return Hold(this, std::move(key));
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
            [this, &key](auto handler) { Enqueue(key, std::move(handler)); }, boost::asio::use_awaitable);
        co_return Hold(this, std::move(key));
    }

    // As Lock, waiting at most `within` (an Asio timer: the real monotonic clock): nothing when the
    // wait ran out, and the waiter has left the queue. The calling coroutine's executor must run on
    // one thread.
    boost::asio::awaitable<std::optional<Hold>> Lock(std::string key, std::chrono::steady_clock::duration within) {
        if (TryTake(key)) co_return Hold(this, std::move(key));
        const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
        boost::asio::steady_timer timer(executor, within);
        bool granted = false;
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
            [&](auto handler) {
                // Whichever comes first, the lock or the time-out, resumes the waiter.
                struct Race {
                    explicit Race(decltype(handler) h) : resume(std::move(h)) {}
                    std::optional<decltype(handler)> resume;
                    bool Settle() {
                        if (!resume) return false;
                        auto h = std::move(*resume);
                        resume.reset();
                        std::move(h)();
                        return true;
                    }
                };
                auto race = std::make_shared<Race>(std::move(handler));
                const uint64_t ticket = Enqueue(key, boost::asio::bind_executor(executor, [race, &granted] {
                    granted = true;
                    race->Settle();
                }));
                // Out of time: leaves the queue, unless the lock was handed over meanwhile (its
                // resumption is then on its way, and wins).
                timer.async_wait([this, key, ticket, race](const boost::system::error_code& ec) {
                    if (!ec && Cancel(key, ticket)) race->Settle();
                });
            },
            boost::asio::use_awaitable);
        timer.cancel();
        if (!granted) co_return std::nullopt;
        co_return Hold(this, std::move(key));
    }

    // Number of keys locked or waited for (tests).
    size_t Size() const;

  private:
    struct Waiter {
        virtual ~Waiter() = default;
        virtual void Resume() = 0;
        Waiter* next = nullptr;  // the one that came after, in its key's queue
        uint64_t ticket = 0;     // names it for Cancel
    };
    // Keeps the waiter's context running (counted as outstanding work) until it resumes.
    template <typename Handler>
    struct WaiterOf final : Waiter {
        explicit WaiterOf(Handler h)
            : handler(std::move(h)),
              executor(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                           boost::asio::execution::outstanding_work.tracked)) {}
        void Resume() override { boost::asio::post(executor, std::move(handler)); }
        Handler handler;
        boost::asio::any_io_executor executor;
    };
    // A held key and its waiters in arrival order (owned, as a list through Waiter::next): an
    // uncontended lock allocates nothing but its map entry.
    struct Entry {
        Waiter* first = nullptr;
        Waiter* last = nullptr;
    };
    struct Shard {
        mutable std::mutex mu;
        std::unordered_map<std::string, Entry> held;  // a key is held while it has an entry
        uint64_t tickets = 0;                          // the last ticket handed out here
    };
    static constexpr size_t kShards = 64;

    Shard& ShardOf(const std::string& key) { return shards_[std::hash<std::string>{}(key) % kShards]; }
    bool TryTake(const std::string& key);
    // Queues `handler` behind the holder of `key`: its ticket. Or resumes it at once when the key
    // came free: 0.
    template <typename Handler>
    uint64_t Enqueue(const std::string& key, Handler handler) {
        auto waiter = std::make_unique<WaiterOf<Handler>>(std::move(handler));
        {
            Shard& shard = ShardOf(key);
            std::lock_guard lock(shard.mu);
            auto [it, inserted] = shard.held.try_emplace(key);
            if (!inserted) {
                Entry& e = it->second;
                Waiter* w = waiter.release();
                w->ticket = ++shard.tickets;
                (e.last != nullptr ? e.last->next : e.first) = w;
                e.last = w;
                return w->ticket;
            }
        }
        waiter->Resume();
        return 0;
    }
    void Release(const std::string& key);
    // Takes the waiter of `ticket` out of `key`'s queue, unresumed: false when it is not there (the
    // lock was handed to it, or the ticket is 0).
    bool Cancel(const std::string& key, uint64_t ticket);

    std::vector<Shard> shards_;
};

}  // namespace qorm::player
