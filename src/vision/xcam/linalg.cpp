#include "vision/xcam/linalg.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "vision/xcam/random.h"

namespace tavrel::xcam {
namespace {

// Below this a pivot or a vector's norm counts as zero.
constexpr double kTiny = 1e-12;

EigenPairs SortedPairs(const Matrix& a, const Matrix& v, size_t k) {
  size_t n = a.r;
  std::vector<size_t> idx(n);
  std::iota(idx.begin(), idx.end(), 0);
  std::stable_sort(idx.begin(), idx.end(), [&](size_t x, size_t y) { return a.at(x, x) > a.at(y, y); });
  EigenPairs out;
  for (size_t i = 0; i < k; ++i) {
    out.values.push_back(a.at(idx[i], idx[i]));
    Vector col(n);
    for (size_t l = 0; l < n; ++l) col[l] = v.at(l, idx[i]);
    out.vectors.push_back(std::move(col));
  }
  return out;
}

Matrix Jacobi(const Matrix& m, Matrix& v) {
  size_t n = m.r;
  Matrix a = m;
  v = Matrix::New(n, n);
  for (size_t i = 0; i < n; ++i) v.set(i, i, 1);
  for (int sweep = 0; sweep < 60; ++sweep) {
    double off = 0;
    for (size_t p = 0; p < n; ++p)
      for (size_t q = p + 1; q < n; ++q) off += a.at(p, q) * a.at(p, q);
    if (off < 1e-22) break;
    for (size_t p = 0; p < n; ++p) {
      for (size_t q = p + 1; q < n; ++q) {
        double apq = a.at(p, q);
        if (std::fabs(apq) < 1e-300) continue;
        double theta = (a.at(q, q) - a.at(p, p)) / (2 * apq);
        double sigma = std::signbit(theta) ? -1 : 1;
        double t = sigma / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        double c = 1 / std::sqrt(t * t + 1);
        double s = t * c;
        for (size_t l = 0; l < n; ++l) {
          double lp = a.at(l, p), lq = a.at(l, q);
          a.set(l, p, c * lp - s * lq);
          a.set(l, q, s * lp + c * lq);
        }
        for (size_t l = 0; l < n; ++l) {
          double pl = a.at(p, l), ql = a.at(q, l);
          a.set(p, l, c * pl - s * ql);
          a.set(q, l, s * pl + c * ql);
        }
        for (size_t l = 0; l < n; ++l) {
          double lp = v.at(l, p), lq = v.at(l, q);
          v.set(l, p, c * lp - s * lq);
          v.set(l, q, s * lp + c * lq);
        }
      }
    }
  }
  return a;
}

// Four lanes of one register; each lane's arithmetic is plain IEEE, so the
// sums are the same whether the CPU does four at once or one at a time.
typedef double Double4 __attribute__((vector_size(32)));

// M Q_j for every vector j; entry i is Dot(row i of M, Q_j), summed in index
// order. Two rows at a time against sixteen vectors, four to a register:
// each value of Q transposed is loaded once for both rows, the sums stay in
// registers across the rows, and no single sum is reordered.
__attribute__((target_clones("avx2", "default"))) std::vector<Vector> TimesAll(const Matrix& m,
                                                                               const std::vector<Vector>& q) {
  constexpr size_t kTile = 16;
  size_t n = m.r, k = q.size(), tiled = k / kTile * kTile;
  std::vector<double> qt(n * k);
  for (size_t j = 0; j < k; ++j)
    for (size_t l = 0; l < n; ++l) qt[l * k + j] = q[j][l];
  std::vector<Vector> out(k, Vector(n));
  size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const double* r0 = m.a.data() + i * n;
    const double* r1 = r0 + n;
    for (size_t j0 = 0; j0 < tiled; j0 += kTile) {
      Double4 a0[kTile / 4] = {}, a1[kTile / 4] = {};
      for (size_t l = 0; l < n; ++l) {
        Double4 x0 = {r0[l], r0[l], r0[l], r0[l]}, x1 = {r1[l], r1[l], r1[l], r1[l]};
        const double* ql = qt.data() + l * k + j0;
#pragma GCC unroll 4
        for (size_t b = 0; b < kTile / 4; ++b) {
          Double4 v;
          std::memcpy(&v, ql + 4 * b, sizeof v);
          a0[b] += x0 * v;
          a1[b] += x1 * v;
        }
      }
      for (size_t j = 0; j < kTile; ++j) {
        out[j0 + j][i] = a0[j / 4][j % 4];
        out[j0 + j][i + 1] = a1[j / 4][j % 4];
      }
    }
  }
  // The rows and vectors left over, one sum at a time.
  for (size_t r = 0; r < n; ++r)
    for (size_t j = r < i ? tiled : 0; j < k; ++j) {
      const double* row = m.a.data() + r * n;
      double s = 0;
      for (size_t l = 0; l < n; ++l) s += row[l] * qt[l * k + j];
      out[j][r] = s;
    }
  return out;
}

}  // namespace

double Dot(std::span<const double> x, std::span<const double> y) {
  double s = 0;
  for (size_t i = 0; i < x.size(); ++i) s += x[i] * y[i];
  return s;
}

Matrix Scatter(std::span<const Vector> vectors, std::span<const double> mean) {
  size_t n = mean.size();
  Matrix s = Matrix::New(n, n);
  Vector d(n);
  for (const Vector& v : vectors) {
    for (size_t i = 0; i < n; ++i) d[i] = v[i] - mean[i];
    for (size_t i = 0; i < n; ++i) {
      if (d[i] == 0) continue;
      double* row = s.a.data() + i * n;
      for (size_t j = i; j < n; ++j) row[j] += d[j] * d[i];
    }
  }
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < i; ++j) s.set(i, j, s.at(j, i));
  return s;
}

EigenPairs JacobiEigen(const Matrix& m) {
  Matrix v;
  Matrix a = Jacobi(m, v);
  return SortedPairs(a, v, m.r);
}

EigenPairs TopEigen(const Matrix& m, size_t k, uint64_t seed) {
  size_t n = m.r;
  k = std::min(k, n);
  if (n <= kJacobiMax) {
    Matrix v;
    Matrix a = Jacobi(m, v);
    return SortedPairs(a, v, k);
  }
  Random rng(seed);
  std::vector<Vector> q(k, Vector(n));
  for (Vector& v : q)
    for (double& x : v) x = rng.Normal();
  Orth(q);
  for (int step = 0; step < 40; ++step) {
    q = TimesAll(m, q);
    Orth(q);
  }
  std::vector<Vector> mq = TimesAll(m, q);
  Matrix t = Matrix::New(k, k);
  for (size_t l = 0; l < k; ++l)
    for (size_t j = 0; j < k; ++j) t.set(l, j, Dot(q[l], mq[j]));
  EigenPairs small = JacobiEigen(t);
  EigenPairs out;
  out.values = small.values;
  for (const Vector& e : small.vectors) {
    Vector v(n);
    for (size_t mi = 0; mi < k; ++mi)
      for (size_t i = 0; i < n; ++i) v[i] += e[mi] * q[mi][i];
    out.vectors.push_back(std::move(v));
  }
  return out;
}

void Orth(std::vector<Vector>& vs) {
  for (size_t i = 0; i < vs.size(); ++i) {
    Vector& v = vs[i];
    for (size_t j = 0; j < i; ++j) {
      double d = Dot(v, vs[j]);
      for (size_t l = 0; l < v.size(); ++l) v[l] -= d * vs[j][l];
    }
    double norm = std::sqrt(Dot(v, v));
    if (norm < kTiny) {
      std::fill(v.begin(), v.end(), 0);
      if (!v.empty()) v[i % v.size()] = 1;
    } else {
      for (double& x : v) x /= norm;
    }
  }
}

Matrix InvSqrt(const Matrix& m, double eps) {
  EigenPairs e = JacobiEigen(m);
  size_t n = m.r;
  Matrix r = Matrix::New(n, n);
  for (size_t i = 0; i < e.values.size(); ++i) {
    double f = 1 / std::sqrt(std::max(e.values[i], 0.0) + eps);
    const Vector& v = e.vectors[i];
    for (size_t a = 0; a < n; ++a)
      for (size_t b = 0; b < n; ++b) r.a[a * n + b] += f * v[a] * v[b];
  }
  return r;
}

Vector Solve(const Matrix& a_in, std::span<const double> b_in) {
  Matrix a = a_in;
  Vector b(b_in.begin(), b_in.end());
  size_t n = a.r;
  for (size_t i = 0; i < n; ++i) {
    size_t r = i;
    for (size_t j = i + 1; j < n; ++j)
      if (std::fabs(a.at(j, i)) > std::fabs(a.at(r, i))) r = j;
    if (std::fabs(a.at(r, i)) < kTiny) continue;
    if (r != i) {
      std::swap_ranges(a.row(i).begin(), a.row(i).end(), a.row(r).begin());
      std::swap(b[i], b[r]);
    }
    for (size_t j = i + 1; j < n; ++j) {
      double f = a.at(j, i) / a.at(i, i);
      if (f == 0) continue;
      for (size_t m = i; m < n; ++m) a.set(j, m, a.at(j, m) - f * a.at(i, m));
      b[j] -= f * b[i];
    }
  }
  Vector x(n);
  for (size_t i = n; i-- > 0;) {
    if (std::fabs(a.at(i, i)) < kTiny) continue;
    double s = 0;
    for (size_t j = i + 1; j < n; ++j) s += a.at(i, j) * x[j];
    x[i] = (b[i] - s) / a.at(i, i);
  }
  return x;
}

}  // namespace tavrel::xcam
