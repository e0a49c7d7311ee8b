// The tray's status dot: a 16 × 16 antialiased disc, drawn with cairo and
// encoded as PNG.
#pragma once

#include <cstdint>
#include <string>

namespace tavrel::host {

inline constexpr int kDotSize = 16;

// PNG bytes of the disc in the colour. Every pixel's coverage is 8 minus its
// centre's distance from the picture's centre, clamped to 0…1; colour is
// premultiplied by it. Throws tavrel::Error when cairo fails.
std::string StatusDot(uint8_t red, uint8_t green, uint8_t blue);

}  // namespace tavrel::host
