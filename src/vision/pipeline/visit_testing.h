// Visits for board and chain tests: colour descriptors whose similarity is
// the cosine of their angle difference.
#pragma once

#include <cmath>
#include <string>

#include "vision/pipeline/visits.h"

namespace tavrel::vision::pipeline {

inline constexpr int64_t kSecNs = 1'000'000'000;

// Upper and lower both cos(a) e0 + sin(a) e1: Sim(Desc(a), Desc(b)) = cos(a - b).
inline ColourDesc Desc(double angle) {
  ColourDesc d;
  d.upper.assign(kColourBins, 0);
  d.upper[0] = float(std::cos(angle));
  d.upper[1] = float(std::sin(angle));
  d.lower = d.upper;
  return d;
}
// The angle of a descriptor that is sim similar to Desc(0).
inline double AngleFor(double sim) { return std::acos(sim); }

// A gone, usable visit of cam from start to end (seconds), mid-frame.
inline Visit Gone(const std::string& cam, uint64_t id, double start_s, double end_s, double angle = 0) {
  Visit v;
  v.cam = cam;
  v.id = id;
  v.start_ns = int64_t(start_s * kSecNs);
  v.end_ns = int64_t(end_s * kSecNs);
  v.gone = true;
  v.desc = Desc(angle);
  v.n = 4;
  v.entry = v.exit = Box{0.4f, 0.3f, 0.5f, 0.8f};
  v.reject = 0.25f;
  v.min_faces = 2;
  return v;
}

}  // namespace tavrel::vision::pipeline
