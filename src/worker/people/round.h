// Rounding of the figures the people routes and reports hand out.
#pragma once

#include <cmath>

namespace tavrel::worker {

// round(x * scale) / scale in double: scale 100 for two decimals, 1000 for
// three; halves away from zero (std::round). NaN stays NaN.
inline double RoundTo(double x, double scale) { return std::round(x * scale) / scale; }

}  // namespace tavrel::worker
