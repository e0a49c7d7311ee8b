#include "vision/pipeline/eye_window.h"

#include <algorithm>

namespace tavrel::vision::pipeline {

void EyeWindow::Add(float v) {
  std::lock_guard lock(mu_);
  buf_[n_ % kSize] = v;
  ++n_;
}

std::array<float, 2> EyeWindow::Summary() const {
  std::array<float, kSize> sorted;
  size_t m;
  {
    std::lock_guard lock(mu_);
    m = size_t(std::min<uint64_t>(n_, kSize));
    std::copy_n(buf_.begin(), m, sorted.begin());
  }
  if (m == 0) return {0, 0};
  std::sort(sorted.begin(), sorted.begin() + m);
  return {sorted[m / 2], sorted[m - 1]};
}

}  // namespace tavrel::vision::pipeline
