#pragma once
#include <cmath>

namespace qorm::shell {

// `v` rounded to nine decimals: times 1e9, rounded to the nearest whole number with halves away
// from zero, divided by 1e9.
inline double ParseFloat64(double v) { return std::round(v * 1e9) / 1e9; }

}  // namespace qorm::shell
