// Pools a vision transformer's tokens into one appearance vector: the class
// token and the sum of the patch tokens, each made unit length, then the
// whole. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tavrel::vision::reid {

// Scales v to unit length in place: the sum of squares is taken in double
// precision and every value multiplied by the float 1/sqrt(sum); an all-zero
// list stays as it is.
void NormInPlace(std::span<float> v);

// tokens holds `count` tokens of `width` values (at least count * width
// values; count >= 1). Returns 2 * width values: token 0 made unit length,
// then the sum of tokens 1 .. count - 1 (summed in doubles) made unit
// length, the whole made unit length again so each half weighs the same.
std::vector<float> Pool(std::span<const float> tokens, size_t count, size_t width);

}  // namespace tavrel::vision::reid
