#include "analysis/line_crossing.h"

namespace tavrel::analysis {

int8_t SideOf(double x, double y, const LinePoint& a, const LinePoint& b) {
  const double s = (y - a[1]) * (b[0] - a[0]) - (x - a[0]) * (b[1] - a[1]);
  return s > 0 ? 1 : -1;
}

bool CrossesSegment(float lx, float ly, float fx, float fy, const LinePoint& a, const LinePoint& b) {
  // The move in 32-bit floats as the path holds it, the segment in 64.
  const float dx = fx - lx, dy = fy - ly;
  const double ex = b[0] - a[0], ey = b[1] - a[1];
  const double den = ey * dx - ex * dy;
  if (den == 0) return false;
  const double t = (ey * (a[0] - lx) - ex * (a[1] - ly)) / den;
  const double u = ((a[0] - lx) * dy - (a[1] - ly) * dx) / den;
  return t >= -0.5 && t <= 1.5 && u >= 0 && u <= 1;
}

SideRun::Step SideRun::Take(int8_t side, int64_t ts_ms) {
  if (side == side_) {
    cand_ = 0;
    run_ = 0;
    return Step::kSame;
  }
  Step step = Step::kRunning;
  if (side != cand_) {
    cand_ = side;
    run_ = 0;
    run_start_ms_ = ts_ms;
    step = Step::kStarted;
  }
  if (++run_ < 3) return step;
  before_ = side_;
  side_ = side;
  cand_ = 0;
  run_ = 0;
  return Step::kChanged;
}

LineCrossing::StepResult LineCrossing::Step(const vision::pipeline::PathPoint& p, const LinePoint& a,
                                            const LinePoint& b) {
  switch (run_.Take(SideOf(p.x, p.y, a, b), p.ts_ms)) {
    case SideRun::Step::kSame:
      last_x_ = p.x;
      last_y_ = p.y;
      return {};
    case SideRun::Step::kStarted:
      first_x_ = p.x;
      first_y_ = p.y;
      return {};
    case SideRun::Step::kRunning: return {};
    case SideRun::Step::kChanged: break;
  }
  const bool crossed = run_.Before() != 0 && CrossesSegment(last_x_, last_y_, first_x_, first_y_, a, b);
  last_x_ = p.x;
  last_y_ = p.y;
  return {true, crossed};
}

}  // namespace tavrel::analysis
