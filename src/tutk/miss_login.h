// The TUTK login of MISS cameras: a fixed user name and password that every
// such camera expects, so the password is the default of the hub's setting
// (a setting may replace it; an empty one refuses these cameras).
#pragma once

#include <string_view>

namespace tavrel::tutk {

inline constexpr std::string_view kMissUser = "Miss";
inline constexpr std::string_view kMissPassword = "tavrel";

}  // namespace tavrel::tutk
