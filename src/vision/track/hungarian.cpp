#include "vision/track/hungarian.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavrel::vision::track {

namespace {

// Keeps one absurd or missing cost from swamping the potentials' sums.
constexpr double kCostLimit = 1e9;

double Clamped(double c) {
  if (std::isnan(c)) return kCostLimit;
  return std::clamp(c, -kCostLimit, kCostLimit);
}

}  // namespace

std::vector<int> Hungarian(std::span<const double> cost, int n, int m) {
  std::vector<int> out(n > 0 ? n : 0, -1);
  if (n <= 0 || m <= 0 || cost.size() < static_cast<size_t>(n) * static_cast<size_t>(m)) return out;

  // Never more rows than columns: solve the transposed problem instead.
  const bool transposed = m < n;
  const int rows = transposed ? m : n;
  const int cols = transposed ? n : m;
  auto at = [&](int r, int c) {
    const size_t k = transposed ? static_cast<size_t>(c) * m + r : static_cast<size_t>(r) * m + c;
    return Clamped(cost[k]);
  };

  // 1-based rows and columns; column 0 is the dummy that holds the row
  // being inserted. p[j] is the row column j holds (0: none).
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::vector<double> u(rows + 1, 0), v(cols + 1, 0), minv(cols + 1);
  std::vector<int> p(cols + 1, 0), way(cols + 1, 0);
  std::vector<char> used(cols + 1);
  for (int i = 1; i <= rows; ++i) {
    p[0] = i;
    int j0 = 0;
    std::fill(minv.begin(), minv.end(), kInf);
    std::fill(used.begin(), used.end(), 0);
    do {
      used[j0] = 1;
      const int i0 = p[j0];
      double delta = kInf;
      int j1 = 0;
      for (int j = 1; j <= cols; ++j) {
        if (used[j]) continue;
        const double cur = at(i0 - 1, j - 1) - u[i0] - v[j];
        if (cur < minv[j]) {
          minv[j] = cur;
          way[j] = j0;
        }
        if (minv[j] < delta) {
          delta = minv[j];
          j1 = j;
        }
      }
      for (int j = 0; j <= cols; ++j) {
        if (used[j]) {
          u[p[j]] += delta;
          v[j] -= delta;
        } else {
          minv[j] -= delta;
        }
      }
      j0 = j1;
    } while (p[j0] != 0);
    do {
      const int j1 = way[j0];
      p[j0] = p[j1];
      j0 = j1;
    } while (j0 != 0);
  }

  for (int j = 1; j <= cols; ++j) {
    if (p[j] == 0) continue;
    const int row = p[j] - 1, col = j - 1;
    if (transposed) {
      out[col] = row;
    } else {
      out[row] = col;
    }
  }
  return out;
}

}  // namespace tavrel::vision::track
