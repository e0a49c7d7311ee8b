// The size that keeps data written by different threads on different cache
// lines. std::hardware_destructive_interference_size would say it, but
// libstdc++ defines it only when GCC compiles, so clang builds (the fuzz
// build) could not use it; 64 bytes is the line of x86-64 and of the arm64
// cores a mini PC has.
#pragma once

#include <cstddef>

namespace tavrel::base {

inline constexpr std::size_t kCacheLine = 64;

}  // namespace tavrel::base
