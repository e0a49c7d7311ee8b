// The JSON form of a view prior, the form the worker's view service stores
// per camera: {"cells": [12 x {"h": [18 numbers], "n": number, "at_ms": int}]},
// all 12 cells and all 18 values always written.
//
// A stored prior is outside input: ReadPrior refuses (throws tavrel::Error
// "view: prior: ...") anything the writer could not have made: other than
// 12 cells or 18 bins, a bin or weight that is negative, non-finite or over
// 60, a time before 1970 or after 9999, unknown or missing keys. The caller
// logs the refusal and starts from the empty prior. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "vision/view/prior.h"

namespace tavrel::view {

// A prior's text is about 1.5 KiB; anything far longer is not one.
inline constexpr size_t kMaxPriorText = 64 << 10;
// Latest at_ms a reader takes: 9999-12-31T23:59:59.999Z.
inline constexpr int64_t kMaxAtMs = 253'402'300'799'999;

// Throws for a non-finite value (only a broken Add could make one).
std::string WritePrior(const Prior& p);
Prior ReadPrior(std::string_view text);

}  // namespace tavrel::view
