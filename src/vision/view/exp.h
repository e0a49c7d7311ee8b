// e^x from IEEE-exact operations and a fixed table, for the view estimate's
// likelihood grid: the same bits on every machine (libm's exp may take a
// different path on CPUs with FMA) and a few times cheaper than a
// correctly rounded series. Within 2 ulp of e^x. Pure; any thread.
#pragma once

#include <span>

namespace tavrel::view {

// e^x; 0 below -745, +inf above 709.78, NaN for NaN.
double Exp(double x);

// Each value replaced by its Exp, the same bits, four side by side: for
// the many exponentials of one grid, which each alone would wait on the last.
void ExpEach(std::span<double> x);

}  // namespace tavrel::view
