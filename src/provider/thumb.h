// Small grey thumbnails and their comparison, which tells whether a camera's
// picture moved after a motor step (and by how much).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/json.h"

namespace tavrel::provider {

struct Thumb {
  int w = 0, h = 0;
  std::vector<uint8_t> pix;  // one grey level per pixel, row by row
  int64_t at_ms = 0;
};

struct Comparison {
  double diff = 0;          // mean absolute difference, unshifted
  int dx = 0, dy = 0;       // the shift of b against a that fits best
  double shifted_diff = 0;  // the difference at that shift
};

// nullopt for thumbnails of different sizes, width 0 or pixel lists of the
// wrong length. Searches shifts up to a sixth of each side; among shifts
// within 0.05 of each other the one nearest (0, 0) wins.
std::optional<Comparison> Compare(const Thumb& a, const Thumb& b);

json::Json ToJson(const Comparison& c);

}  // namespace tavrel::provider
