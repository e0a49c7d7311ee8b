// The coarse edge map of a whole picture and the search for the global
// shift between two of them, which tells a bumped or turned camera from a
// moved object. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "vision/lock/luma.h"

namespace tavrel::lock {

inline constexpr int kEdgesW = 160;
inline constexpr int kEdgesH = 90;

// Gradient magnitudes on a kEdgesW x kEdgesH grid, row-major; the border
// cells are 0.
struct Edges {
  int w = kEdgesW;
  int h = kEdgesH;
  std::vector<float> v = std::vector<float>(size_t(kEdgesW) * kEdgesH);
};

Edges EdgesOf(const Luma& luma);
// The same into e, whose list keeps its storage.
void EdgesInto(const Luma& luma, Edges& e);

// A translation in edge-map cells: current cell x + sx holds reference cell x.
struct Offset {
  int sx = 0;
  int sy = 0;
  bool operator==(const Offset&) const = default;
};

// The translation within +-radius cells on both axes that best lays the
// current map over the reference: the smallest mean absolute difference of
// the mean-normalised maps, on every second cell away from the border, times
// a penalty growing with the distance. Exact ties go to the smaller sy, then
// the smaller sx. Maps without any edge (or of another size) give (0, 0):
// there is nothing to align. radius < 0 counts as 0.
Offset Shift(const Edges& reference, const Edges& current, int radius);

}  // namespace tavrel::lock
