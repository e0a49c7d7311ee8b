// Test helper: the pair model's weighted logistic regression done
// independently by numpy (float64, dense Newton steps).
#pragma once

#include <chrono>
#include <span>
#include <vector>

#include "vision/gallery/cosine/numpy_testing.h"

namespace tavrel::xcam {

struct NumpyFit {
  std::vector<double> coefficients;
  double seconds = 0;  // numpy's own time for the Newton loop, data transfer left out
};

// design: n rows of p columns; labels, weights: n rows of one value.
inline NumpyFit NumpyLogistic(const gallery::Matrix& design, const gallery::Matrix& labels,
                              const gallery::Matrix& weights, std::span<const double> ridge,
                              std::chrono::seconds limit = std::chrono::seconds(60)) {
  gallery::Matrix r(1, std::vector<float>(ridge.begin(), ridge.end()));
  std::vector<double> out = gallery::Numpy(R"(
import time
X = m[0].astype(np.float64); y = m[1][:, 0].astype(np.float64); w = m[2][:, 0].astype(np.float64)
ridge = m[3][0].astype(np.float64)
t0 = time.perf_counter()
b = np.zeros(X.shape[1])
for _ in range(50):
    q = 1 / (1 + np.exp(-X @ b))
    g = X.T @ ((q - y) * w) + ridge * b
    H = (X * ((1 - q) * q * w)[:, None]).T @ X + np.diag(ridge + 1e-9)
    d = np.linalg.solve(H, g)
    b -= d
    if np.abs(d).max() < 1e-7: break
out = np.concatenate([[time.perf_counter() - t0], b]))",
                                           {design, labels, weights, r}, limit);
  return {std::vector<double>(out.begin() + 1, out.end()), out.empty() ? 0 : out[0]};
}

}  // namespace tavrel::xcam
