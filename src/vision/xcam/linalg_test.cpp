#include "vision/xcam/linalg.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>

#include "vision/xcam/random.h"

namespace tavrel::xcam {
namespace {

Eigen::MatrixXd ToEigen(const Matrix& m) {
  Eigen::MatrixXd e(m.r, m.c);
  for (size_t i = 0; i < m.r; ++i)
    for (size_t j = 0; j < m.c; ++j) e(i, j) = m.at(i, j);
  return e;
}

// A symmetric n x n matrix with the eigenvalues given (the rest 0) and a
// seeded random orthonormal basis: a clear gap between eigenvalues.
Matrix WithEigenvalues(size_t n, const Vector& values, uint64_t seed) {
  Random rng(seed);
  Eigen::MatrixXd g(n, n);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) g(i, j) = rng.Normal();
  Eigen::MatrixXd q = Eigen::HouseholderQR<Eigen::MatrixXd>(g).householderQ();
  Eigen::VectorXd d = Eigen::VectorXd::Zero(n);
  for (size_t i = 0; i < values.size(); ++i) d(i) = values[i];
  Eigen::MatrixXd a = q * d.asDiagonal() * q.transpose();
  a = (a + a.transpose()) / 2;
  Matrix m = Matrix::New(n, n);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) m.set(i, j, a(i, j));
  return m;
}

// |cosine| of our eigenvector with Eigen's (signs are free).
double Agreement(const Vector& ours, const Eigen::VectorXd& theirs) {
  Eigen::Map<const Eigen::VectorXd> v(ours.data(), ours.size());
  return std::fabs(v.dot(theirs)) / (v.norm() * theirs.norm());
}

TEST(LinalgTest, DiagonalMatrixNeedsNoRotation) {
  Matrix m = Matrix::New(4, 4);
  const double diag[] = {1, 7, -2, 3};
  for (size_t i = 0; i < 4; ++i) m.set(i, i, diag[i]);
  EigenPairs e = JacobiEigen(m);
  EXPECT_EQ(e.values, (Vector{7, 3, 1, -2}));
  const size_t axis[] = {1, 3, 0, 2};
  for (size_t i = 0; i < 4; ++i) {
    Vector unit(4);
    unit[axis[i]] = 1;
    EXPECT_EQ(e.vectors[i], unit) << i;
  }
}

// Decreasing eigenvalues 10, 8, 6.4, ... with a clear gap at each step.
Vector Geometric(size_t n) {
  Vector v(n);
  for (size_t i = 0; i < n; ++i) v[i] = 10 * std::pow(0.8, double(i));
  return v;
}

TEST(LinalgTest, TopEigenMatchesEigenOnBothSidesOfTheJacobiLimit) {
  for (size_t n : {kJacobiMax, kJacobiMax + 1}) {
    SCOPED_TRACE(n);
    Matrix m = WithEigenvalues(n, Geometric(40), 7);
    EigenPairs ours = TopEigen(m, 8, 1);
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> theirs(ToEigen(m));
    ASSERT_EQ(ours.values.size(), 8u);
    for (size_t i = 0; i < 8; ++i) {
      size_t j = n - 1 - i;  // Eigen sorts ascending
      double scale = theirs.eigenvalues()(n - 1) * (i < 4 ? 1e-9 : 1e-6);
      EXPECT_NEAR(ours.values[i], theirs.eigenvalues()(j), scale) << i;
      EXPECT_NEAR(Agreement(ours.vectors[i], theirs.eigenvectors().col(j)), 1, i < 4 ? 1e-9 : 1e-4) << i;
    }
    EigenPairs again = TopEigen(m, 8, 1);
    EXPECT_EQ(again.values, ours.values);
    EXPECT_EQ(again.vectors, ours.vectors);
  }
}

TEST(LinalgTest, JacobiMatchesEigenOnAFullSpectrum) {
  Vector values(30);
  for (size_t i = 0; i < 30; ++i) values[i] = double(i) - 12.5;
  Matrix m = WithEigenvalues(30, values, 3);
  EigenPairs ours = JacobiEigen(m);
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> theirs(ToEigen(m));
  for (size_t i = 0; i < 30; ++i) {
    EXPECT_NEAR(ours.values[i], theirs.eigenvalues()(29 - i), 1e-10);
    EXPECT_NEAR(Agreement(ours.vectors[i], theirs.eigenvectors().col(29 - i)), 1, 1e-10);
  }
}

TEST(LinalgTest, OrthTurnsAVanishingVectorIntoAUnitVector) {
  std::vector<Vector> vs = {{3, 4, 0}, {0, 0, 0}, {1, 1, 1}};
  Orth(vs);
  EXPECT_EQ(vs[0], (Vector{0.6, 0.8, 0}));
  EXPECT_EQ(vs[1], (Vector{0, 1, 0}));  // not orthogonal to the first, as made
  EXPECT_NEAR(Dot(vs[2], vs[2]), 1, 1e-15);
  EXPECT_NEAR(Dot(vs[2], vs[1]), 0, 1e-15);  // the last vector it was taken against
  std::vector<Vector> parallel = {{1, 0}, {2, 0}, {0, 0}};
  Orth(parallel);
  EXPECT_EQ(parallel[1], (Vector{0, 1}));
  EXPECT_EQ(parallel[2], (Vector{1, 0}));  // index 2 mod 2
}

TEST(LinalgTest, InvSqrtTakesNegativeEigenvaluesAsZero) {
  Matrix m = WithEigenvalues(6, {4, 2, 1, 0.5, -3, 0.25}, 5);
  const double eps = 0.01;
  Matrix r = InvSqrt(m, eps);
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(ToEigen(m));
  Eigen::VectorXd f = es.eigenvalues().unaryExpr([&](double l) { return 1 / std::sqrt(std::max(l, 0.0) + eps); });
  Eigen::MatrixXd want = es.eigenvectors() * f.asDiagonal() * es.eigenvectors().transpose();
  EXPECT_LT((ToEigen(r) - want).cwiseAbs().maxCoeff(), 1e-10);
  // The negative direction gets 1/sqrt(eps) = 10.
  Eigen::VectorXd neg = es.eigenvectors().col(0);
  EXPECT_NEAR(neg.dot(ToEigen(r) * neg), 10, 1e-9);
}

TEST(LinalgTest, SolveMatchesEigenAndLeavesAZeroColumnsUnknownZero) {
  Random rng(9);
  Matrix a = Matrix::New(5, 5);
  for (double& x : a.a) x = rng.Normal();
  Vector b = {1, -2, 3, 0.5, 4};
  Vector x = Solve(a, b);
  Eigen::VectorXd want = ToEigen(a).partialPivLu().solve(Eigen::Map<Eigen::VectorXd>(b.data(), 5));
  for (size_t i = 0; i < 5; ++i) EXPECT_NEAR(x[i], want(i), 1e-10);

  for (size_t i = 0; i < 5; ++i) a.set(i, 2, 0);
  x = Solve(a, b);
  EXPECT_EQ(x[2], 0);
  // The other unknowns solve the system without column 2 in its first four
  // equations, as elimination leaves them.
  Eigen::MatrixXd full = ToEigen(a);
  Eigen::VectorXd xe = Eigen::Map<Eigen::VectorXd>(x.data(), 5);
  Eigen::VectorXd residual = full * xe - Eigen::Map<Eigen::VectorXd>(b.data(), 5);
  EXPECT_LT(residual.head(2).cwiseAbs().maxCoeff(), 1e-9);
  for (double v : x) EXPECT_TRUE(std::isfinite(v));
}

TEST(LinalgTest, ScatterSumsOuterProductsAboutTheMean) {
  std::vector<Vector> vs = {{1, 2, 9}, {3, 0, 9}, {2, 4, 9}};
  Matrix s = Scatter(vs, Vector{2, 2});  // third values ignored
  Eigen::MatrixXd d(3, 2);
  d << -1, 0, 1, -2, 0, 2;
  Eigen::MatrixXd want = d.transpose() * d;
  EXPECT_EQ(ToEigen(s), want);
}

TEST(RandomTest, NormalValuesAreStandardAndSeeded) {
  Random a(1), b(1), c(2);
  double sum = 0, sq = 0;
  const int n = 200000;
  for (int i = 0; i < n; ++i) {
    double x = a.Normal();
    EXPECT_EQ(x, b.Normal());
    sum += x;
    sq += x * x;
  }
  EXPECT_NEAR(sum / n, 0, 0.01);
  EXPECT_NEAR(sq / n, 1, 0.01);
  EXPECT_NE(Random(1).Normal(), c.Normal());
}

}  // namespace
}  // namespace tavrel::xcam
