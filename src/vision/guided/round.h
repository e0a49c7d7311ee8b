// Rounding of published figures: to a number of decimals, halves away from
// zero, from the float32 value as it is.
#pragma once

#include <cmath>

namespace tavrel::guided {

// round(x * scale) / scale in double, as float; scale 10 for 0.1, 100 for
// two decimals. NaN stays NaN.
inline float RoundTo(float x, double scale) { return float(std::round(double(x) * scale) / scale); }

}  // namespace tavrel::guided
