/*
 * Checks the random number generators, the seeding of streams, the routing of draws by operator
 * and stream name, and the registry's creation of sets. Most routing and registry tests rely on
 * twins: a second set or generator with the same seeds predicts what the tested one must return,
 * as long as both are drawn from in the same order. Tests of flatness and means use tolerances of
 * about five standard deviations or more. Where a set is created in the background, the tests wait
 * for the registry to go idle before they expect to find it.
 */
#include "rng/random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rng/random_item.hpp"
#include "rng/random_ops.hpp"

namespace qorm::rng {
namespace {

// The base that seeded streams divide. Dividing it by 1 to 11 gives eleven different seeds, one
// for each stream of a full set.
constexpr int64_t kClock = 1'700'000'000'123'456'789;

// A registry of repeatable streams that records its warnings.
struct TestRegistry {
    // Guards `warnings`, since the hook can be called by drawing threads and by creation threads.
    std::mutex mu;
    std::vector<std::string> warnings;
    // Declared last so that it is destroyed first: its destructor waits for running creations,
    // whose warnings still need `mu` and `warnings`.
    RandomRegistry registry{RandomRegistry::Hooks{SeededStreams(kClock), [this](const std::string& m) {
                                                      std::lock_guard lock(mu);
                                                      warnings.push_back(m);
                                                  }}};
    std::vector<std::string> Warnings() {
        // Returns a copy, so the caller can read it while other threads go on adding warnings.
        std::lock_guard lock(mu);
        return warnings;
    }
};

// A fingerprint of a stream: eight draws below 2^40 make an accidental match between different
// streams practically impossible. Taking it advances the stream, so two fingerprints of one item
// differ.
std::vector<int64_t> Draws(RandItem& item, int n = 8) {
    std::vector<int64_t> out;
    for (int i = 0; i < n; ++i) out.push_back(item.Intn(int64_t{1} << 40));
    return out;
}

TEST(Generators, UniformIntnStaysInBoundsAndCoversThem) {
    Xoshiro256 gen(42);
    // The bounds run from 1, where 0 is the sole valid result, to the largest int64_t.
    for (int64_t n : {int64_t{1}, int64_t{2}, int64_t{3}, int64_t{7}, int64_t{1000}, INT64_MAX}) {
        SCOPED_TRACE(n);
        for (int i = 0; i < 2000; ++i) {
            const int64_t v = UniformIntn(gen, n);
            ASSERT_GE(v, 0);
            ASSERT_LT(v, n);
        }
    }
    // A bound of zero or less leaves nothing to choose from, and the result is 0.
    EXPECT_EQ(UniformIntn(gen, 0), 0);
    EXPECT_EQ(UniformIntn(gen, -5), 0);
}

TEST(Generators, UniformIntnIsFlat) {
    // 7 buckets, 70000 draws: each count is 10000 +- 5 sigma (sigma ~ 93).
    Xoshiro256 gen(7);
    std::array<int, 7> counts{};
    for (int i = 0; i < 70000; ++i) ++counts[static_cast<size_t>(UniformIntn(gen, 7))];
    // sqrt(70000 * 1/7 * 6/7) is about 92.6, so 470 is just over five sigma. The fixed seed gives
    // the same counts on every run.
    for (int c : counts) EXPECT_NEAR(c, 10000, 470);
}

TEST(Generators, Float64InUnitInterval) {
    Xoshiro256 gen(3);
    double lo = 1, hi = 0, sum = 0;
    for (int i = 0; i < 100000; ++i) {
        const double u = UniformFloat64(gen);
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
        lo = std::min(lo, u);
        hi = std::max(hi, u);
        sum += u;
    }
    // The chance that 100000 uniform draws all miss the lowest thousandth is about e^-100. The
    // mean has a standard deviation of about 0.0009, so 0.005 is more than five of them.
    EXPECT_LT(lo, 0.001);
    EXPECT_GT(hi, 0.999);
    EXPECT_NEAR(sum / 100000, 0.5, 0.005);
    // The largest raw value maps just below 1.
    struct Max {
        // Converting all 64 bits to a double would round 2^64 - 1 up to 2^64, and dividing by 2^64
        // would then give exactly 1.
        uint64_t Next() { return ~uint64_t{0}; }
    } max;
    EXPECT_LT(UniformFloat64(max), 1.0);
}

TEST(Generators, Pcg128StepMatchesTheDefinition) {
    // Recompute the first output with 64-bit arithmetic only: state = 1*2^64 + 1.
    const uint64_t mul_hi = 0x2360ED051FC65DA4ULL, mul_lo = 0x4385DF649FCCF645ULL;
    const uint64_t inc_hi = 0x5851F42D4C957F2DULL, inc_lo = 0x14057B7EF767814FULL;
    const uint64_t s_hi = 1, s_lo = 1;
    // low 64 x low 64 -> 128 via 32-bit halves
    auto mul64 = [](uint64_t a, uint64_t b, uint64_t& hi) {
        // Schoolbook multiplication with 32-bit digits. For a = b = 2^32 both high digits are 1
        // and both low digits 0, so p11 = 1 gives hi = 1 and a low half of 0.
        const uint64_t a0 = a & 0xffffffff, a1 = a >> 32, b0 = b & 0xffffffff, b1 = b >> 32;
        const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
        // Three terms below 2^32 cannot overflow 64 bits; whatever exceeds 32 bits here is the
        // carry into the high half.
        const uint64_t mid = (p00 >> 32) + (p01 & 0xffffffff) + (p10 & 0xffffffff);
        hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
        return (mid << 32) | (p00 & 0xffffffff);
    };
    uint64_t hi = 0;
    uint64_t lo = mul64(s_lo, mul_lo, hi);
    // The cross products count only towards the high half. s_hi * mul_hi would start at bit 128
    // and drops out of the 128-bit state.
    hi += s_hi * mul_lo + s_lo * mul_hi;
    const uint64_t new_lo = lo + inc_lo;
    // Unsigned addition wraps, so a sum smaller than its operand means a carry out of the low
    // half.
    hi += inc_hi + (new_lo < lo ? 1 : 0);
    lo = new_lo;
    // The output comes from the state after the step: its halves are XORed, then rotated right by
    // the top six bits of the state.
    const uint64_t x = hi ^ lo;
    const unsigned rot = static_cast<unsigned>(hi >> 58);
    // A rotation of 0 is handled apart, because shifting a 64-bit value by 64 is undefined.
    const uint64_t expected = rot == 0 ? x : (x >> rot) | (x << (64 - rot));
    Pcg128 pcg(1);
    EXPECT_EQ(pcg.Next(), expected);
}

TEST(Fallback, SameSequenceInTwoLaunches) {
    auto run = [] {
        std::string out;
        // Each run is a new process, so agreement between the two cannot come from state kept in
        // memory.
        FILE* p = popen(QORM_FALLBACK_PRINT, "r");
        // The lambda returns a string, and the ASSERT macros work only in functions that return
        // void; hence an EXPECT with a separate check.
        EXPECT_NE(p, nullptr);
        if (p == nullptr) return out;
        char buf[256];
        while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
        EXPECT_EQ(pclose(p), 0);
        return out;
    };
    const std::string first = run();
    const std::string second = run();
    // Without the line count, two empty outputs would pass as equal.
    EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 24);
    EXPECT_EQ(first, second);
    // And it is the seed-1 generator.
    FallbackRandom fresh(1);
    char line[64];
    std::snprintf(line, sizeof line, "%llu\n", static_cast<unsigned long long>(fresh.Uint64()));
    // rfind with position 0 tests for a prefix. The newline in `line` makes the whole first number
    // count: "12\n" does not match "123\n".
    EXPECT_EQ(first.rfind(line, 0), 0u) << first;
}

TEST(Seeding, OneBaseGivesDistinctStreams) {
    RandomOps set;
    set.Init(DefaultStreamNames(), SeededStreams(kClock));
    ASSERT_EQ(set.RandomMap.size(), 10u);
    std::set<std::vector<int64_t>> seen;
    seen.insert(Draws(*set.Def));
    for (const auto& name : DefaultStreamNames()) seen.insert(Draws(*set.RandomMap.at(name)));
    // The default stream and ten named ones; two equal streams would leave fewer entries in the
    // set.
    EXPECT_EQ(seen.size(), 11u);
}

TEST(Seeding, RepeatableStreamsFollowTheDivisorRule) {
    // Divisor 3 on base 3t seeds like divisor 1 on base t.
    auto [a, next_a] = randValue(3, SeededStreams(int64_t{3} * 1000003));
    auto [b, next_b] = randValue(1, SeededStreams(1000003));
    EXPECT_EQ(next_a, 4);
    EXPECT_EQ(next_b, 2);
    EXPECT_EQ(Draws(*a), Draws(*b));
    // Truncation toward zero: 7 / 2 == 3 and -7 / 2 == -3.
    EXPECT_EQ(Draws(*randValue(2, SeededStreams(7)).first), Draws(*randValue(1, SeededStreams(3)).first));
    // Rounding down instead would turn -7 / 2 into -4 and give another sequence.
    EXPECT_EQ(Draws(*randValue(2, SeededStreams(-7)).first), Draws(*randValue(1, SeededStreams(-3)).first));
}

// The server's streams: the secure generator, every one keyed afresh from the operating system,
// so no two streams (nor two launches) share a sequence, whatever the clock says.
TEST(Seeding, ServerStreamsAreSecureAndAllDifferent) {
    RandomOps set;
    set.Init(DefaultStreamNames());
    std::set<std::vector<int64_t>> seen;
    EXPECT_TRUE(set.Def->IsSecure());
    seen.insert(Draws(*set.Def));
    for (const auto& name : DefaultStreamNames()) {
        EXPECT_TRUE(set.RandomMap.at(name)->IsSecure());
        seen.insert(Draws(*set.RandomMap.at(name)));
    }
    RandomOps again;
    again.Init(DefaultStreamNames());
    seen.insert(Draws(*again.Def));
    // Eleven streams of the first set plus the default stream of the second.
    EXPECT_EQ(seen.size(), 12u);
    EXPECT_TRUE(RandPro().IsSecure());
    RandomRegistry registry;
    // InitRandom was not called here; the look-up makes the default set itself, so the pointer is
    // not null.
    EXPECT_TRUE(registry.GetRandomOps("")->Def->IsSecure());
}

TEST(Secure, ChaCha20IsTheStandardKeystream) {
    // The all-zero key and nonce: the published first keystream block begins 76 b8 e0 ad a0 f1 3d 90.
    ChaCha20 gen(ChaCha20::Key{}, ChaCha20::Nonce{});
    // The bytes 76 b8 e0 ad a0 f1 3d 90 read as a little-endian word, lowest byte first.
    EXPECT_EQ(gen.Next(), 0x903df1a0ade0b876ULL);
    EXPECT_EQ(gen.Next(), 0x28bd8653e56a5d40ULL);
    // Refills continue the keystream (16 blocks of 8 words each, then the next blocks): no word
    // comes back, as it would if a refill started the counter over.
    std::set<uint64_t> words;
    // With the two words above this takes 1002 words. At 128 per buffer that is eight fills, so
    // seven boundaries between buffers are crossed.
    for (int i = 0; i < 1000; ++i) words.insert(gen.Next());
    EXPECT_EQ(words.size(), 1000u);
}

TEST(Seeding, RepeatedNameKeepsTheLastStream) {
    RandomOps twice, once;
    // The first "A" gets divisor 2 and the second 4. A set that kept the first would differ from
    // `once`.
    twice.Init({"A", "B", "A"}, SeededStreams(kClock));
    once.Init({"X", "Y", "A"}, SeededStreams(kClock));  // "A" made with divisor 4 in both
    ASSERT_EQ(twice.RandomMap.size(), 2u);
    EXPECT_EQ(Draws(*twice.RandomMap.at("A")), Draws(*once.RandomMap.at("A")));
}

TEST(Routing, DrawsGoWhereTheNameSays) {
    TestRegistry t;
    t.registry.InitRandom(DefaultStreamNames());
    // A twin set on the same clock predicts every stream of the registry's "平台" set.
    RandomOps twin;
    twin.Init(DefaultStreamNames(), SeededStreams(kClock));
    FallbackRandom fallback(1), twin_fallback(1);

    struct Case {
        std::string ops;
        bool use_new;
        std::string name;
        RandItem* expected;  // nullptr: the fallback
    };
    // Names the set does not hold, including a different spelling or case, share the default
    // stream. The cases therefore run on from each other, and the twin's default stream advances
    // with them.
    const Case cases[] = {
        {"", true, "RealAxisCol3", twin.RandomMap.at("RealAxisCol3").get()},
        {"平台", true, "RealAxisCol1", twin.RandomMap.at("RealAxisCol1").get()},
        {"", true, "ReelAxisWin", twin.Def.get()},
        {"", true, "RealAxisCol8", twin.Def.get()},
        {"", true, "realaxiscol3", twin.Def.get()},
        {"", false, "RealAxisCol3", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ops + "/" + c.name + (c.use_new ? "/new" : "/old"));
        Random r(c.ops, false, c.use_new, t.registry, fallback);
        for (int i = 0; i < 3; ++i) {
            // Expected values are drawn in the same order as the real ones, Intn and then Float64,
            // to keep both streams in step.
            const int64_t want = c.expected ? c.expected->Intn(1000) : twin_fallback.Intn(1000);
            EXPECT_EQ(r.Intn(1000, c.name), want);
            const double wantf = c.expected ? c.expected->Float64() : twin_fallback.Float64();
            EXPECT_EQ(r.Float64(c.name), wantf);
        }
    }
    EXPECT_TRUE(t.Warnings().empty());
}

TEST(Registry, InitRandomTwiceLeavesTheSetUntouched) {
    TestRegistry t;
    t.registry.InitRandom({"A"});
    const RandomOps* first = t.registry.GetRandomOps("");
    ASSERT_NE(first, nullptr);
    // Comparing addresses later shows that the stream itself was kept, not rebuilt with an equal
    // seed.
    const RandItem* a = first->RandomMap.at("A").get();
    t.registry.InitRandom({"B", "C"});
    const RandomOps* again = t.registry.GetRandomOps("平台");
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->RandomMap.size(), 1u);
    EXPECT_EQ(again->RandomMap.at("A").get(), a);
}

TEST(Registry, LookupBeforeStartUpMakesABareDefaultSet) {
    TestRegistry t;
    const RandomOps* set = t.registry.GetRandomOps("");
    ASSERT_NE(set, nullptr);
    EXPECT_TRUE(set->RandomMap.empty());
    EXPECT_TRUE(t.Warnings().empty());
    t.registry.InitRandom(DefaultStreamNames());  // too late: already created
    // The first look-up already ran InitRandom with no names, so the call with ten names returned
    // at once.
    EXPECT_TRUE(t.registry.GetRandomOps("")->RandomMap.empty());
}

TEST(Registry, UnknownOperatorIsCreatedInTheBackground) {
    TestRegistry t;
    t.registry.InitRandom(DefaultStreamNames());
    FallbackRandom fallback(1), twin_fallback(1);
    Random r("op-7", false, true, t.registry, fallback);

    // First draw: warning, and the draw comes from the default set's stream of that name, never
    // from the fixed-seed fallback.
    RandomOps twin_platform;
    twin_platform.Init(DefaultStreamNames(), SeededStreams(kClock));
    EXPECT_EQ(r.Intn(1000, "RealAxisCol1"), twin_platform.RandomMap.at("RealAxisCol1")->Intn(1000));
    ASSERT_GE(t.Warnings().size(), 1u);
    // GetRandomOps warns before it starts the creation thread, so this text comes first whatever
    // that thread does.
    EXPECT_EQ(t.Warnings()[0], "GetRandomOps op-7 failed");
    EXPECT_EQ(fallback.Uint64(), twin_fallback.Uint64());  // the fallback was not drawn from

    // Without the wait, the next look-up could come before the new set is in the map and return
    // null.
    t.registry.WaitIdle();
    const RandomOps* set = t.registry.GetRandomOps("op-7");
    ASSERT_NE(set, nullptr);
    EXPECT_TRUE(set->RandomMap.empty());
    EXPECT_NE(set, t.registry.GetRandomOps(""));

    // From now on: the new set's default stream, no warning.
    const size_t warned = t.Warnings().size();
    RandomOps twin;
    twin.Init({}, SeededStreams(kClock));
    for (const char* name : {"RealAxisCol1", "ReelAxisWin"}) {
        // The new set has no named streams, so both names draw from its one default stream and the
        // twin is drawn from twice in a row.
        EXPECT_EQ(r.Intn(1000, name), twin.Def->Intn(1000));
    }
    EXPECT_EQ(t.Warnings().size(), warned);
}

TEST(Registry, ConcurrentMissesCreateOneSet) {
    TestRegistry t;
    t.registry.InitRandom(DefaultStreamNames());
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&t] {
            Random r("shared-op", false, true, t.registry, Fallback());
            for (int k = 0; k < 200; ++k) r.Intn(10, "RealAxisCol2");
        });
    }
    for (auto& th : threads) th.join();
    // The drawing threads have ended, so no further creation can start after this wait.
    t.registry.WaitIdle();
    const RandomOps* set = t.registry.GetRandomOps("shared-op");
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(t.registry.GetRandomOps("shared-op"), set);
    // A failed creation would leave a different text and fail here. The number of warnings depends
    // on timing and is not checked.
    for (const auto& w : t.Warnings()) EXPECT_EQ(w, "GetRandomOps shared-op failed");
}

TEST(Registry, InitOpsRandomOneKeepsAnExistingSet) {
    TestRegistry t;
    // A direct call creates the set on this thread, so the look-up finds it without a wait.
    t.registry.InitOpsRandomOne("op", {"A"});
    const RandomOps* set = t.registry.GetRandomOps("op");
    ASSERT_NE(set, nullptr);
    t.registry.InitOpsRandomOne("op", {"B"});
    EXPECT_EQ(t.registry.GetRandomOps("op"), set);
    EXPECT_TRUE(set->RandomMap.contains("A"));
}

TEST(Registry, ParallelDrawsFromSharedStreams) {
    // Exercised under TSan: many threads, few streams.
    TestRegistry t;
    t.registry.InitRandom(DefaultStreamNames());
    std::vector<std::thread> threads;
    // Each thread adds to its own element, and the sums are read after the joins, so they need no
    // lock.
    std::array<int64_t, 4> sums{};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&t, &sums, i] {
            Random r("", false, true, t.registry, Fallback());
            for (int k = 0; k < 5000; ++k) {
                // Odd rounds use a named stream and even ones the default stream, since the set
                // holds no "ReelAxisWin": four threads contend for two streams.
                sums[static_cast<size_t>(i)] += r.Intn(100, k % 2 ? "RealAxisCol1" : "ReelAxisWin");
            }
        });
    }
    for (auto& th : threads) th.join();
    // Draws from 0 to 99 average 49.5. The mean of 5000 has a standard deviation of about 0.41, so
    // 3.0 is about seven of them.
    for (int64_t s : sums) EXPECT_NEAR(static_cast<double>(s) / 5000, 49.5, 3.0);
}

TEST(RandPro, DrawsInBounds) {
    for (int i = 0; i < 1000; ++i) {
        const int64_t v = RandProIntn(49);
        ASSERT_GE(v, 0);
        ASSERT_LT(v, 49);
    }
    EXPECT_EQ(RandProIntn(0), 0);
}

}  // namespace
}  // namespace qorm::rng
