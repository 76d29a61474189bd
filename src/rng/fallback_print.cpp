// Prints the first draws of the process-wide fallback generator, one per line: raw 64-bit
// values, then Intn(1000) values, then Float64 values (as hex floats). Used by rng_test to
// check that the sequence is the same on every launch.
#include <cstdio>

#include "rng/random.hpp"

int main() {
    auto& fb = qorm::rng::Fallback();
    for (int i = 0; i < 8; ++i) std::printf("%llu\n", static_cast<unsigned long long>(fb.Uint64()));
    for (int i = 0; i < 8; ++i) std::printf("%lld\n", static_cast<long long>(fb.Intn(1000)));
    for (int i = 0; i < 8; ++i) std::printf("%a\n", fb.Float64());
    return 0;
}
