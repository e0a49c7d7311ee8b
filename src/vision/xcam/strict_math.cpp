#include "vision/xcam/strict_math.h"

#include <cmath>
#include <limits>

namespace tavrel::xcam {
namespace {

// ln 2 split so that k * kLn2Hi is exact for the k that occur.
constexpr double kLn2Hi = 6.93147180369123816490e-01, kLn2Lo = 1.90821492927058770002e-10;
constexpr double kInvLn2 = 1.44269504088896338700e+00;

}  // namespace

double Exp(double x) {
  if (std::isnan(x)) return x;
  if (x > 709.782712893384) return std::numeric_limits<double>::infinity();
  if (x < -745.2) return 0;
  // x = k ln2 + r with |r| <= ln2 / 2; e^r by its Taylor series, whose 14th
  // term is below 1e-17 there.
  double k = std::floor(x * kInvLn2 + 0.5);
  double r = (x - k * kLn2Hi) - k * kLn2Lo;
  double p = 1;
  for (int n = 13; n >= 1; --n) p = 1 + p * r / n;
  return std::ldexp(p, int(k));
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
