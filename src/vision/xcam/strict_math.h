// exp, log and cos from IEEE-exact operations only (+, -, *, /, ldexp,
// frexp), for every value that reaches a trained model.
//
// libm's versions are accurate to about an ulp but not correctly rounded,
// and glibc picks a different code path on CPUs with FMA, so the same
// training could write different bits on two machines. These agree with
// libm to within a few ulps and with themselves everywhere. Pure; any
// thread.
#pragma once

#include <span>

namespace tavrel::xcam {

// e^x; +inf above 709.78, 0 far below -745, NaN for NaN.
double Exp(double x);
// Exp of each value in place, bit for bit, several at once: one Exp is a
// chain of divisions, and independent chains overlap.
void ExpEach(std::span<double> x);
// The natural logarithm of x > 0.
double Log(double x);
// cos x for |x| <= pi / 2 (angles of one quadrant, in radians).
double CosSmall(double x);

}  // namespace tavrel::xcam
