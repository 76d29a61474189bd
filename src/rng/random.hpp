#pragma once
// The engine's view of randomness (`IRandom`), the per-spin source `Random` and the
// process-wide fallback generator.
//
// Every random number the spin engine needs is drawn by stream name through an IRandom. The
// server passes a Random; tests pass a scripted implementation.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "rng/generators.hpp"
#include "rng/random_ops.hpp"

namespace qorm::rng {

class IRandom {
  public:
    virtual ~IRandom() = default;
    // Uniform real in [0, 1) from the stream `name`.
    virtual double Float64(std::string_view name) = 0;
    // Uniform integer in [0, n) from the stream `name`; n >= 1 at every engine call site.
    virtual int64_t Intn(int64_t n, std::string_view name) = 0;
};

// PCG XSL RR 128/64 seeded with 1 (both state halves), behind its own lock. The same
// sequence on every launch. Thread-safe.
class FallbackRandom {
  public:
    explicit FallbackRandom(uint64_t seed = 1) noexcept : gen_(seed) {}
    uint64_t Uint64() {
        std::lock_guard lock(mu_);
        return gen_.Next();
    }
    // Uniform in [0, n); 0 when n < 1.
    int64_t Intn(int64_t n) {
        std::lock_guard lock(mu_);
        return UniformIntn(gen_, n);
    }
    // Uniform in [0, 1).
    double Float64() {
        std::lock_guard lock(mu_);
        return UniformFloat64(gen_);
    }

  private:
    std::mutex mu_;
    Pcg128 gen_;  // guarded by mu_
};

// The process-wide fallback generator.
FallbackRandom& Fallback();

// The per-spin random source. Routing of one draw:
//   IsUseNewRandom false           -> the fallback generator (the server never asks for it);
//   set = registry.GetRandomOps(Ops); none (warning logged, creation started) -> the same
//     draw from the default set "平台" (OS-seeded streams: no outcome comes from the fixed-seed
//     fallback while an operator's set is being made);
//   otherwise the set's stream of that name, or its Def.
// IsTest is carried, never consulted. A Random is used by one spin on one thread; the streams
// it draws from lock themselves.
class Random final : public IRandom {
  public:
    // Draws through the process-wide registry and fallback.
    Random(std::string ops, bool is_test, bool use_new_random)
        : Random(std::move(ops), is_test, use_new_random, DefaultRegistry(), Fallback()) {}
    // Draws through the given registry and fallback, which must outlive this Random.
    Random(std::string ops, bool is_test, bool use_new_random, RandomRegistry& registry,
           FallbackRandom& fallback)
        : Ops(std::move(ops)),
          IsTest(is_test),
          IsUseNewRandom(use_new_random),
          registry_(&registry),
          fallback_(&fallback) {}

    double Float64(std::string_view name) override;
    int64_t Intn(int64_t n, std::string_view name) override;

    std::string Ops;
    bool IsTest = false;
    bool IsUseNewRandom = false;

  private:
    const RandomOps& Streams();

    RandomRegistry* registry_;
    FallbackRandom* fallback_;
};

}  // namespace qorm::rng
