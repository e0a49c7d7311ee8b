// Small text helpers of the RTSP/ONVIF provider.
#pragma once

#include <string>
#include <string_view>

#include "base/text.h"

namespace tavrel::provider::rtsp {

using base::EqualFold;
using base::Lower;
using base::Trim;

// Whether `needle` occurs in `haystack`, ASCII letters compared without case.
bool IContains(std::string_view haystack, std::string_view needle);
// Drops characters below 32 and 127, trims, keeps at most 64 code points.
std::string Clip(std::string_view s);

}  // namespace tavrel::provider::rtsp
