/*
 * Checks the registry's keys, look-ups, replacement, expiry and use from several threads. Expiry
 * tests move a manual clock instead of waiting out the idle limit, and most call ExpireOnce
 * themselves; one leaves the work to the background thread. HasSlot is the probe after a pass
 * because, unlike GetSlot and TokenOf, it does not renew the entry it looks at.
 */
#include "player/registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qorm::player {
namespace {

// The options point at the clock inside this object, so it must be declared before the registry
// and outlive it.
struct HandClock {
    ManualClock clock{ManualClock::WallTime(std::chrono::seconds(1'000'000))};
    Registry::Options Options() {
        Registry::Options o;
        o.clock = &clock;
        // The background thread still makes one pass when it starts; the long period only holds
        // off the later ones.
        o.period = std::chrono::hours(24);  // passes are run by hand
        return o;
    }
    void Advance(int64_t seconds) { clock.Advance(std::chrono::seconds(seconds)); }
};

TEST(Registry, KeysSeparateGameTypeAndUid) {
    EXPECT_NE(SlotKey("QORM1", "100002"), SlotKey("QORM", "1100002"));
    // Joined without a length, both pairs would read "QORM100001".
    EXPECT_NE(SlotKey("", "QORM100001"), SlotKey("QORM", "100001"));
    Registry r;
    r.NewSlot("QORM1", "100002");
    EXPECT_EQ(r.GetSlot("QORM", "1100002"), nullptr);
    EXPECT_NE(r.GetSlot("QORM1", "100002"), nullptr);
}

TEST(Registry, LookupsNeverCreateSlots) {
    Registry r;
    EXPECT_EQ(r.GetSlot("QORM", "100001"), nullptr);
    EXPECT_FALSE(r.HasSlot("QORM", "100001"));
    EXPECT_EQ(r.Size(), 0u);
    r.ResetSlot("QORM", "100001");  // absent: nothing happens
    EXPECT_EQ(r.Size(), 0u);
}

TEST(Registry, NewSlotAlwaysStartsFresh) {
    Registry r;
    auto first = r.NewSlot("QORM", "100001");
    // Moves the first slot off its starting balance, so a reused slot would show up below.
    first->cells.Balance.Set(5);
    auto second = r.NewSlot("QORM", "100001");
    EXPECT_NE(first, second);
    EXPECT_EQ(r.GetSlot("QORM", "100001"), second);
    EXPECT_EQ(second->cells.Balance.Get(), 100000);
}

TEST(Registry, ResetDropsTheSlot) {
    Registry r;
    r.NewSlot("QORM", "1");
    r.ResetSlot("QORM", "1");
    EXPECT_FALSE(r.HasSlot("QORM", "1"));
    EXPECT_EQ(r.GetSlot("QORM", "1"), nullptr);
}

// The limit is exclusive: at 300 s idle a key stays, at 301 s it goes.
TEST(Registry, ExpiryDropsKeysIdleForMoreThanTheLimit) {
    HandClock clock;
    Registry r(clock.Options());
    r.NewSlot("QORM", "a");
    r.NewSlot("QORM", "b");
    clock.Advance(200);
    ASSERT_NE(r.GetSlot("QORM", "b"), nullptr);  // b looked up at +200
    clock.Advance(100);                          // a idle 300 s, b 100 s
    r.ExpireOnce();
    EXPECT_TRUE(r.HasSlot("QORM", "a"));
    clock.Advance(1);  // a idle 301 s
    r.ExpireOnce();
    EXPECT_FALSE(r.HasSlot("QORM", "a"));
    EXPECT_TRUE(r.HasSlot("QORM", "b"));
    // A refused request's lookup still counts: b stays alive while it is looked up.
    for (int i = 0; i < 5; ++i) {
        // Five steps make 1250 s, far over the limit, but no single gap exceeds 300 s.
        clock.Advance(250);
        ASSERT_NE(r.GetSlot("QORM", "b"), nullptr);
        r.ExpireOnce();
    }
    EXPECT_TRUE(r.HasSlot("QORM", "b"));
}

// The heartbeat's read: the token, nothing without a slot, and its look-up keeps the slot alive.
TEST(Registry, TokenOfReadsTheTokenAndCountsAsALookup) {
    HandClock clock;
    Registry r(clock.Options());
    r.NewSlot("QORM", "a")->cells.Token.Set("tok-a");
    r.NewSlot("QORM", "b");
    r.NewSlot("QORM", "gone");
    r.ResetSlot("QORM", "gone");
    EXPECT_EQ(r.TokenOf("QORM", "a"), "tok-a");
    EXPECT_EQ(r.TokenOf("QORM", "b"), "");  // a slot without a token is not a missing slot
    EXPECT_EQ(r.TokenOf("QORM", "gone"), std::nullopt);
    EXPECT_EQ(r.TokenOf("QORM", "nobody"), std::nullopt);
    EXPECT_EQ(r.TokenOf("QORM1", "a"), std::nullopt);
    // The slots of "a" and "b"; the reset key still has an entry, but Size counts only entries
    // that hold a slot.
    EXPECT_EQ(r.Size(), 2u);  // no look-up made a slot
    for (int i = 0; i < 3; ++i) {
        // Each gap is under the limit for "a", which is read every time. Nothing reads "b", so its
        // idle time adds up over the three rounds.
        clock.Advance(250);
        ASSERT_EQ(r.TokenOf("QORM", "a"), "tok-a");
        r.ExpireOnce();
    }
    EXPECT_TRUE(r.HasSlot("QORM", "a"));
    EXPECT_FALSE(r.HasSlot("QORM", "b"));  // idle 750 s
}

// Construction alone starts no thread; the first put does.
TEST(Registry, ExpiryTaskStartsOnceAndRunsWithShortPeriod) {
    ManualClock now(ManualClock::WallTime(std::chrono::seconds(1000)));
    Registry::Options o;
    o.clock = &now;
    o.period = std::chrono::milliseconds(1);
    Registry r(o);
    EXPECT_FALSE(r.IsExpiring());
    r.NewSlot("QORM", "a");
    EXPECT_TRUE(r.IsExpiring());
    // The slot was stamped at 1000 s and the clock now reads 1301 s, one second past the default
    // limit of 300.
    now.Advance(std::chrono::seconds(301));
    // The task runs a pass every millisecond; wait for it to drop the slot (bounded).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polling with GetSlot would stamp the slot with the new time and keep it alive. The deadline
    // uses the steady clock, since the manual one stands still here.
    while (r.HasSlot("QORM", "a") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(r.HasSlot("QORM", "a"));
}

TEST(Registry, ConcurrentLoginsAndLookups) {
    Registry r;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&r, t] {
            for (int i = 0; i < 500; ++i) {
                // Each thread has its own range (0 to 499, 1000 to 1499 and so on), so no thread
                // replaces another's slot and the check on `again` holds.
                std::string uid = std::to_string(t * 1000 + i);
                auto s = r.NewSlot("QORM", uid);
                s->cells.Balance.Add(-1);
                auto again = r.GetSlot("QORM", uid);
                ASSERT_EQ(again, s);
                // These are the first thread's uids, so the other threads look them up while they
                // are being made. Either result is fine; only the concurrent access matters.
                r.GetSlot("QORM", std::to_string(i));
            }
        });
    }
    for (auto& th : threads) th.join();
    // 4 threads with 500 distinct uids each; the look-ups add none.
    EXPECT_EQ(r.Size(), 2000u);
}

}  // namespace
}  // namespace qorm::player
