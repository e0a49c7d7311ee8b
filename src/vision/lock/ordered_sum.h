// The sum of floats in doubles, added one after another in their order, as
// the shift search's means are defined; many values at once whenever no
// partial sum can round. Pure, safe from any thread.
#pragma once

#include <span>

namespace tavrel::lock {

// ((0 + v[0]) + v[1]) + ... in doubles, bit for bit.
double OrderedSum(std::span<const float> v);

}  // namespace tavrel::lock
