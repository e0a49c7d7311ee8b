#include "vision/reid/pool.h"

#include <cassert>
#include <cmath>

namespace tavrel::vision::reid {

void NormInPlace(std::span<float> v) {
  double sum = 0;
  for (float x : v) sum += double(x) * double(x);
  if (sum == 0) return;
  const float scale = float(1 / std::sqrt(sum));
  for (float& x : v) x *= scale;
}

std::vector<float> Pool(std::span<const float> tokens, size_t count, size_t width) {
  assert(count >= 1 && tokens.size() / width >= count);
  std::vector<float> out(2 * width);
  std::vector<double> sum(width, 0.0);
  for (size_t t = 1; t < count; ++t) {
    const float* tok = tokens.data() + t * width;
    for (size_t j = 0; j < width; ++j) sum[j] += tok[j];
  }
  for (size_t j = 0; j < width; ++j) out[j] = tokens[j], out[width + j] = float(sum[j]);
  const std::span<float> all(out);
  NormInPlace(all.first(width));
  NormInPlace(all.last(width));
  NormInPlace(all);
  return out;
}

}  // namespace tavrel::vision::reid
