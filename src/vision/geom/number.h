// Numbers as zone JSON and zone messages write them.
#pragma once

#include <string>

namespace tavrel::vision::geom {

// Appends v like C's %g with the fewest digits that read back to the same
// double: exponent form (sign, at least two digits) exactly when the decimal
// exponent is below -4 or 6 or more ("5e-05", "1.234567e+06"), plain
// otherwise ("0.25", "360", "123456"). -0 is "-0". Callers write only finite
// values; non-finite ones come out as "inf", "-inf" or "nan".
void AppendG(std::string& out, double v);
std::string FormatG(double v);

}  // namespace tavrel::vision::geom
