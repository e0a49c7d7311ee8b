#include "vision/face/cosine.h"

#include <cmath>

namespace tavrel::vision::face {

float Cosine(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * b[i];
    na += double(a[i]) * a[i];
    nb += double(b[i]) * b[i];
  }
  if (na == 0 || nb == 0) return 0;
  return float(dot / std::sqrt(na * nb));
}

}  // namespace tavrel::vision::face
