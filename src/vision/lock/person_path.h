// The recent path of one person relative to one lock, kept by the lock for
// predicting arrivals. A plain record owned by its LockState.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vision/lock/lock.h"

namespace tavrel::lock {

struct PathPoint {
  int64_t at_ms = 0;
  float foot_x = 0;  // foot point, picture fractions
  float foot_y = 0;
  double dist = 0;  // to the lock, metres
  double ppm = 0;   // pixels per metre at the person
};

struct PersonPath {
  std::vector<PathPoint> pts;  // the last 4 s, oldest first
  int hold = 0;                // consecutive frames predicting an arrival
  int64_t hold_since_ms = 0;
  Duration near_for{0};
  bool within = false;
  bool warned = false;  // lock_approaching raised
  std::string state;    // "touching", "near", "approaching", "leaving", "around"
  double speed = 0;     // closing speed, m/s
  double eta = 0;       // seconds to the near range; 0 when none
  int64_t last_seen_ms = 0;
};

}  // namespace tavrel::lock
