#include "rng/random.hpp"

namespace qorm::rng {

FallbackRandom& Fallback() {
    static FallbackRandom fallback(1);
    return fallback;
}

double Random::Float64(std::string_view name) {
    if (IsUseNewRandom) {
        if (const RandomOps* set = registry_->GetRandomOps(Ops)) return set->Float64(name);
    }
    return fallback_->Float64();
}

int64_t Random::Intn(int64_t n, std::string_view name) {
    if (IsUseNewRandom) {
        if (const RandomOps* set = registry_->GetRandomOps(Ops)) return set->Intn(n, name);
    }
    return fallback_->Intn(n);
}

}  // namespace qorm::rng
