#include "player/keyed_locks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

namespace qorm::player {
namespace {

namespace net = boost::asio;

// A key's lock goes to one holder at a time, then to its waiters in arrival order; TryLock takes
// only a free key (never one a waiter is queued for), and other keys are never held up.
TEST(KeyedLocks, HoldersTakeTurnsInArrivalOrder) {
    KeyedLocks locks;
    net::io_context ctx(1);
    std::vector<std::string> order;
    std::optional<KeyedLocks::Hold> first = locks.TryLock("a");
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(locks.TryLock("a").has_value());
    for (const char* name : {"w1", "w2"}) {
        net::co_spawn(
            ctx,
            [&, name]() -> net::awaitable<void> {
                const KeyedLocks::Hold hold = co_await locks.Lock("a");
                order.emplace_back(name);
            },
            net::detached);
    }
    net::co_spawn(
        ctx,
        [&]() -> net::awaitable<void> {
            const KeyedLocks::Hold hold = co_await locks.Lock("b");
            order.emplace_back("other key");
        },
        net::detached);
    ctx.poll();  // (run would wait for the queued waiters, which keep the context busy)
    EXPECT_EQ(order, std::vector<std::string>{"other key"});  // "a" still held
    EXPECT_FALSE(locks.TryLock("a").has_value());             // held, and waited for
    first.reset();                                            // handed to w1, which hands it on
    ctx.run();
    EXPECT_EQ(order, (std::vector<std::string>{"other key", "w1", "w2"}));
    EXPECT_EQ(locks.Size(), 0u);
    std::optional<KeyedLocks::Hold> again = locks.TryLock("a");
    EXPECT_TRUE(again.has_value());
    EXPECT_EQ(locks.Size(), 1u);
}

// A bounded wait gives up when its time runs out, and its turn, when it comes, passes straight to
// the waiter behind it; one that is handed the lock in time holds it.
TEST(KeyedLocks, ABoundedWaitGivesUpAndPassesItsTurnOn) {
    using std::chrono::milliseconds;
    KeyedLocks locks;
    net::io_context ctx(1);
    std::vector<std::string> order;
    std::optional<KeyedLocks::Hold> first = locks.TryLock("a");
    const auto bounded = [&](std::string name, milliseconds within) {
        net::co_spawn(
            ctx,
            [&, name, within]() -> net::awaitable<void> {
                std::optional<KeyedLocks::Hold> hold = co_await locks.Lock("a", within);
                order.push_back(name + (hold ? " held" : " gave up"));
            },
            net::detached);
    };
    bounded("impatient", milliseconds(20));
    net::co_spawn(
        ctx,
        [&]() -> net::awaitable<void> {
            const KeyedLocks::Hold hold = co_await locks.Lock("a");
            order.emplace_back("patient held");
        },
        net::detached);
    bounded("in time", milliseconds(60000));
    while (order.empty()) ctx.run_one();
    EXPECT_EQ(order, std::vector<std::string>{"impatient gave up"});
    first.reset();
    ctx.run();
    EXPECT_EQ(order, (std::vector<std::string>{"impatient gave up", "patient held", "in time held"}));
    EXPECT_EQ(locks.Size(), 0u);
}

}  // namespace
}  // namespace qorm::player
