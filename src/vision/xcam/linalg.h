// Dense double-precision kernels of pair-model training: scatter matrices,
// eigen decompositions, orthonormalisation, inverse square roots and linear
// solves.
//
// Pure functions that allocate their results and leave their inputs alone
// (Orth works in place). Built without fused multiply-adds, so every machine
// gets the same bits. Any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tavrel::xcam {

using Vector = std::vector<double>;

// r x c doubles, row-major.
struct Matrix {
  size_t r = 0;
  size_t c = 0;
  std::vector<double> a;

  static Matrix New(size_t rows, size_t cols) { return {rows, cols, std::vector<double>(rows * cols)}; }
  double at(size_t i, size_t j) const { return a[i * c + j]; }
  void set(size_t i, size_t j, double v) { a[i * c + j] = v; }
  std::span<double> row(size_t i) { return {a.data() + i * c, c}; }
  std::span<const double> row(size_t i) const { return {a.data() + i * c, c}; }
};

// Eigenvalues by value descending and their unit eigenvectors, in order.
struct EigenPairs {
  Vector values;
  std::vector<Vector> vectors;
};

// The sum over x of the first x.size() products; y is at least as long.
double Dot(std::span<const double> x, std::span<const double> y);

// Sum over the vectors of (v - mean)(v - mean)^T, n = mean.size(); every
// vector has at least n values.
Matrix Scatter(std::span<const Vector> vectors, std::span<const double> mean);

// The largest matrix that TopEigen decomposes completely.
inline constexpr size_t kJacobiMax = 96;

// Cyclic Jacobi rotations of a symmetric matrix: at most 60 sweeps, stopping
// once the off-diagonal sum of squares is below 1e-22.
EigenPairs JacobiEigen(const Matrix& m);

// The top min(k, n) eigenpairs of a symmetric matrix: by JacobiEigen up to
// n = kJacobiMax, above by 40 steps of subspace iteration from seeded normal
// start vectors.
EigenPairs TopEigen(const Matrix& m, size_t k, uint64_t seed);

// Modified Gram-Schmidt in place; a vector that vanishes (norm < 1e-12)
// becomes the unit vector e_(i mod length).
void Orth(std::vector<Vector>& vs);

// M^(-1/2) of a symmetric matrix, with negative eigenvalues taken as 0 and
// eps added to each.
Matrix InvSqrt(const Matrix& m, double eps);

// x with A x = b by Gaussian elimination with partial pivoting; unknowns
// whose pivot is below 1e-12 come out 0.
Vector Solve(const Matrix& a, std::span<const double> b);

}  // namespace tavrel::xcam
