// Helpers of the rules tests.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "rules/errors.h"
#include "rules/schedule.h"
#include "base/zone.h"

namespace tavrel::rules::testing {

// The validation message fn refuses with, or "" when it passes (a failure
// other than a validation error fails the test).
template <class Fn>
std::string RefusalOf(Fn&& fn) {
  try {
    fn();
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(kErrInvalid)) << e.what();
    return ValidationMessage(e);
  }
  return "";
}

// Unix milliseconds of a local wall time "YYYY-MM-DD HH:MM" in the zone
// (the earliest instant when the wall time is repeated).
inline int64_t At(const base::Zone& zone, const std::string& local) {
  return zone.Instant(*ParseDate(local.substr(0, 10)), *ParseClock(local.substr(11, 5)) * 60LL);
}

}  // namespace tavrel::rules::testing
