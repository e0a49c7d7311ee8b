// Look learning on one core, each figure beside its peer in the same run:
// - TopEigen of a 768 x 768 scatter matrix, k = 64, beside Eigen's
//   SelfAdjointEigenSolver on the same matrix (goal <= 0.5x);
// - FitLogistic on 60,000 x 69 pairs beside the same Newton loop in numpy
//   (float64 through its BLAS, one thread) on the same data (goal <= 2x);
// - Train of day and body models on a simulated household (8 cameras, 6
//   people, 10, 20 and 30 days, about 3,000 tracks at 30): wall time and the
//   peak resident memory Train adds (goals < 20 s, < 300 MB, flat as the
//   admitted pairs grow); LearnGraph on the same tracks.
// A plain program: build/bench/bench_xcam.
#include <malloc.h>

#include <Eigen/Dense>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "peak_memory.h"
#include "vision/xcam/graph.h"
#include "vision/xcam/household_testing.h"
#include "vision/xcam/numpy_logistic_testing.h"
#include "vision/xcam/train.h"

namespace {

namespace xcam = tavrel::xcam;
using tavrel::bench::ResetPeak;
using tavrel::bench::ResidentMb;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BenchTopEigen() {
  const size_t n = 768, k = 64;
  xcam::Random rng(3);
  std::vector<xcam::Vector> vs(2000, xcam::Vector(n));
  for (auto& v : vs)
    for (size_t i = 0; i < n; ++i) v[i] = rng.Normal() * (1 + 30.0 / double(i + 1));
  xcam::Matrix m = xcam::Scatter(vs, xcam::Vector(n));
  Eigen::MatrixXd e =
      Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(m.a.data(), n, n);
  auto t0 = Clock::now();
  xcam::EigenPairs ours = xcam::TopEigen(m, k, 1);
  double ours_s = Seconds(Clock::now() - t0);
  t0 = Clock::now();
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> theirs(e);
  double eigen_s = Seconds(Clock::now() - t0);
  double worst = 0;
  for (size_t i = 0; i < k; ++i)
    worst = std::max(worst, std::fabs(ours.values[i] - theirs.eigenvalues()(n - 1 - i)) / theirs.eigenvalues()(n - 1));
  std::printf(
      "TopEigen 768, k 64:        %8.1f ms   Eigen SelfAdjointEigenSolver %8.1f ms   ratio %.2fx (goal <= 0.5x)"
      "   worst eigenvalue error %.1e\n",
      ours_s * 1e3, eigen_s * 1e3, ours_s / eigen_s, worst);
}

void BenchLogistic() {
  const size_t n = 60000, features = 8, pairs = 56, views = 4, p = 1 + features + pairs + views;
  xcam::Random rng(5);
  tavrel::gallery::Matrix design(n, std::vector<float>(p)), y(n, std::vector<float>(1)), w(n, std::vector<float>(1));
  xcam::Matrix x = xcam::Matrix::New(n, p);
  xcam::Vector labels(n), weights(n), ridge(p, 0.02);
  ridge[0] = 0;
  for (size_t j = 1; j <= features; ++j) ridge[j] = 0.001;
  size_t same = 0;
  for (size_t r = 0; r < n; ++r) {
    bool positive = rng.Uniform() < 0.1;
    same += positive;
    design[r][0] = 1;
    for (size_t j = 1; j <= features; ++j) design[r][j] = float(rng.Normal() + (positive ? 0.8 : 0));
    design[r][1 + features + rng.Next() % pairs] = 1;
    design[r][1 + features + pairs + rng.Next() % views] = 1;
    y[r][0] = positive ? 1 : 0;
  }
  for (size_t r = 0; r < n; ++r) {
    w[r][0] = float(y[r][0] ? 0.5 / double(same) : 0.5 / double(n - same));
    for (size_t j = 0; j < p; ++j) x.set(r, j, design[r][j]);
    labels[r] = y[r][0];
    weights[r] = w[r][0];
  }
  auto t0 = Clock::now();
  xcam::Vector ours = xcam::FitLogistic(x, labels, weights, ridge);
  double ours_s = Seconds(Clock::now() - t0);
  xcam::NumpyFit theirs = xcam::NumpyLogistic(design, y, w, ridge, std::chrono::seconds(300));
  double worst = 0;
  for (size_t j = 0; j < p; ++j) worst = std::max(worst, std::fabs(ours[j] - theirs.coefficients[j]));
  std::printf(
      "FitLogistic 60000 x %zu:     %8.1f ms   numpy Newton loop            %8.1f ms   ratio %.2fx (goal <= 2x)"
      "   largest coefficient difference %.1e\n",
      p, ours_s * 1e3, theirs.seconds * 1e3, ours_s / theirs.seconds, worst);
}

void BenchTraining() {
  for (int days : {10, 20, 30}) {
    xcam::HouseholdOptions ho;
    ho.days = days;
    ho.cameras = 8;
    ho.people = 6;
    xcam::Household h = xcam::SimulateHousehold(ho);
    for (const char* kind : {"day", "body"}) {
      xcam::TrainOptions o;
      o.kind = kind;
      o.loc = tavrel::base::Zone();
      malloc_trim(0);  // what earlier runs freed no longer counts as resident
      double before = ResidentMb("VmRSS:");
      ResetPeak();
      auto t0 = Clock::now();
      xcam::Model m = xcam::Train(h.tracks, o);
      double s = Seconds(Clock::now() - t0);
      double peak = ResidentMb("VmHWM:") - before;
      std::printf(
          "Train %-4s %2d days, %4zu tracks: %6.2f s (goal < 20 s), peak +%6.1f MB (goal < 300 MB), "
          "%lld pairs kept\n",
          kind, days, h.tracks.size(), s, peak, static_cast<long long>(m.pairs));
    }
    auto t0 = Clock::now();
    xcam::Graph g = xcam::LearnGraph(h.tracks);
    int valid = 0;
    for (const auto& l : g.links) valid += l.valid;
    std::printf("LearnGraph %2d days:               %6.1f ms, %zu links, %d valid\n", days,
                Seconds(Clock::now() - t0) * 1e3, g.links.size(), valid);
  }
}

}  // namespace

int main() {
  ::setenv("OPENBLAS_NUM_THREADS", "1", 1);
  ::setenv("OMP_NUM_THREADS", "1", 1);
  BenchTopEigen();
  BenchLogistic();
  BenchTraining();
  return 0;
}
