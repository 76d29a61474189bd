#include "rng/random.hpp"

namespace qorm::rng {

FallbackRandom& Fallback() {
    static FallbackRandom fallback(1);
    return fallback;
}

const RandomOps& Random::Streams() {
    if (const RandomOps* set = registry_->GetRandomOps(Ops)) return *set;
    // The operator's set is being made: the default set, which always exists, serves meanwhile.
    return *registry_->GetRandomOps(kDefaultOps);
}

double Random::Float64(std::string_view name) {
    if (!IsUseNewRandom) return fallback_->Float64();
    return Streams().Float64(name);
}

int64_t Random::Intn(int64_t n, std::string_view name) {
    if (!IsUseNewRandom) return fallback_->Intn(n);
    return Streams().Intn(n, name);
}

}  // namespace qorm::rng
