// Tripwires: which side of a line a track's foot point is on, confirmed
// over three points in a row, and whether a confirmed change of side went
// through the line's segment. The engine keeps one state per open event and
// line rule; the restricted-zone watcher keeps its own per track and line.
// SideRun is the confirmation alone, for sides that come from elsewhere
// (the check-in crossings' zones and doors).
//
// Plain values; a state is used by one task at a time.
#pragma once

#include <array>
#include <cstdint>

#include "vision/pipeline/observation.h"

namespace tavrel::analysis {

using LinePoint = std::array<double, 2>;  // x, y as fractions of the picture

// +1 right of A→B as picture coordinates see it (y downwards), −1 left; a
// point on the line counts as −1, and so does one with a NaN coordinate.
int8_t SideOf(double x, double y, const LinePoint& a, const LinePoint& b);

// Whether the move from L to F meets the segment A–B, allowing the move to
// overshoot by half its length at either end; parallel moves never do.
bool CrossesSegment(float lx, float ly, float fx, float fy, const LinePoint& a, const LinePoint& b);

// The confirmed side of a track: three points in a row on another side
// confirm it, and a point back on the confirmed side clears the run. Sides
// are any non-zero values; 0 is "not known yet".
class SideRun {
 public:
  enum class Step {
    kSame,     // on the confirmed side; the run was cleared
    kStarted,  // began a run on a new candidate side
    kRunning,  // one more point of the current run, not yet enough
    kChanged,  // confirmed the candidate as the new side
  };
  Step Take(int8_t side, int64_t ts_ms);
  int8_t Side() const { return side_; }
  // The side before the latest change (0 for the first side a track got).
  int8_t Before() const { return before_; }
  // When the current (or, after kChanged, the confirming) run began: its
  // first point's time, Unix ms.
  int64_t At() const { return run_start_ms_; }

 private:
  int8_t side_ = 0;
  int8_t before_ = 0;
  int8_t cand_ = 0;
  int run_ = 0;
  int64_t run_start_ms_ = 0;
};

class LineCrossing {
 public:
  struct StepResult {
    bool changed = false;  // the confirmed side changed with this point
    bool crossed = false;  // ... and the move went through the segment
  };
  // Takes the next point of the track. The first side a track gets is
  // confirmed like any change but never crosses.
  StepResult Step(const vision::pipeline::PathPoint& p, const LinePoint& a, const LinePoint& b);
  int8_t Side() const { return run_.Side(); }
  // When the run that confirmed the current side began (its first point's
  // time, Unix ms).
  int64_t At() const { return run_.At(); }
  // The first point of that run.
  float FirstX() const { return first_x_; }
  float FirstY() const { return first_y_; }

 private:
  SideRun run_;
  float last_x_ = 0, last_y_ = 0;
  float first_x_ = 0, first_y_ = 0;
};

}  // namespace tavrel::analysis
