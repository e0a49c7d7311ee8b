#include "vision/xcam/strict_math.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavrel::xcam {
namespace {

// ln 2 split so that k * kLn2Hi is exact for the k that occur.
constexpr double kLn2Hi = 6.93147180369123816490e-01, kLn2Lo = 1.90821492927058770002e-10;
constexpr double kInvLn2 = 1.44269504088896338700e+00;

// Exp outside the series' range, or nothing.
bool Special(double x, double& out) {
  if (std::isnan(x)) {
    out = x;
  } else if (x > 709.782712893384) {
    out = std::numeric_limits<double>::infinity();
  } else if (x < -745.2) {
    out = 0;
  } else {
    return false;
  }
  return true;
}

// e^x for each of the lanes, all in range: x = k ln2 + r with |r| <= ln2 / 2;
// e^r by its Taylor series, whose 14th term is below 1e-17 there.
template <size_t kLanes>
void Series(double* x) {
  double k[kLanes], r[kLanes], p[kLanes];
  for (size_t l = 0; l < kLanes; ++l) {
    k[l] = std::floor(x[l] * kInvLn2 + 0.5);
    r[l] = (x[l] - k[l] * kLn2Hi) - k[l] * kLn2Lo;
    p[l] = 1;
  }
  for (int n = 13; n >= 1; --n)
    for (size_t l = 0; l < kLanes; ++l) p[l] = 1 + p[l] * r[l] / n;
  for (size_t l = 0; l < kLanes; ++l) x[l] = std::ldexp(p[l], int(k[l]));
}

}  // namespace

double Exp(double x) {
  double out;
  if (Special(x, out)) return out;
  Series<1>(&x);
  return x;
}

void ExpEach(std::span<double> x) {
  constexpr size_t kLanes = 16;
  for (size_t i = 0; i < x.size(); i += kLanes) {
    size_t n = std::min(kLanes, x.size() - i);
    double lanes[kLanes] = {}, special[kLanes];
    bool is_special[kLanes] = {};
    for (size_t l = 0; l < n; ++l) {
      is_special[l] = Special(x[i + l], special[l]);
      if (!is_special[l]) lanes[l] = x[i + l];
    }
    Series<kLanes>(lanes);
    for (size_t l = 0; l < n; ++l) x[i + l] = is_special[l] ? special[l] : lanes[l];
  }
}

double Log(double x) {
  // x = m 2^e with m in [sqrt(1/2), sqrt(2)); log m = 2 atanh(t),
  // t = (m - 1) / (m + 1), |t| < 0.172: eleven odd terms reach double
  // precision.
  int e = 0;
  double m = std::frexp(x, &e);
  if (m < M_SQRT1_2) {
    m *= 2;
    --e;
  }
  double t = (m - 1) / (m + 1), t2 = t * t;
  double sum = 0;
  for (int k = 21; k >= 1; k -= 2) sum = sum * t2 + 1.0 / k;
  return e * kLn2Hi + (2 * t * sum + e * kLn2Lo);
}

double CosSmall(double x) {
  // Taylor series to x^24: the next term is below 1e-19 for |x| <= pi / 2.
  double x2 = x * x, p = 1;
  for (int n = 24; n >= 2; n -= 2) p = 1 - p * x2 / (double(n) * double(n - 1));
  return p;
}

}  // namespace tavrel::xcam
