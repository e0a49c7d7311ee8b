// Rounding of published figures to a number of decimals, halves away from
// zero (std::round), computed in double: scale 10 for one decimal, 100 for
// two, 1000 for three. NaN stays NaN. Pure.
#pragma once

#include <cmath>

namespace tavrel::base {

inline double RoundTo(double x, double scale) { return std::round(x * scale) / scale; }
// From the float32 value as it is, back to float.
inline float RoundTo(float x, double scale) { return float(std::round(double(x) * scale) / scale); }

}  // namespace tavrel::base
