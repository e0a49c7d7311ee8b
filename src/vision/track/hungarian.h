// The optimal one-to-one assignment of a cost matrix (the Hungarian method
// in its shortest-augmenting-path form), used by the tracker's association
// stages. Pure function; safe from any thread.
#pragma once

#include <span>
#include <vector>

namespace tavrel::vision::track {

// Costs at or above this are pairs the caller does not allow; the method
// still assigns them when it must, so callers drop such assignments.
inline constexpr double kForbidden = 1'000'000;

// cost is row-major, n rows by m columns. Returns for each of the n rows
// the column assigned to it, or -1: every row when n <= m, exactly m rows
// when n > m. The assignment minimises the total cost, each cost read
// clamped to -1e9 .. 1e9 and NaN read as 1e9. A non-positive n or m, or a
// cost span shorter than n*m, assigns nothing (n entries of -1; none when
// n < 0).
std::vector<int> Hungarian(std::span<const double> cost, int n, int m);

}  // namespace tavrel::vision::track
