#include "vision/track/kalman.h"

#include <algorithm>

namespace tavrel::vision::track {

namespace {

// Initial spread: a tenth of the height in position, two heights a second
// in velocity; the aspect barely moves.
void InitPixelAxis(Axis& x, double value, double h) { x = Axis{value, 0, (0.1 * h) * (0.1 * h), 0, (2 * h) * (2 * h)}; }

void PredictAxis(Axis& x, double dt, double qp, double qv) {
  x.p += x.v * dt;
  x.pp += (2 * x.pv + x.vv * dt) * dt + qp * dt;
  x.pv += x.vv * dt;
  x.vv += qv * dt;
}

void UpdateAxis(Axis& x, double z, double r) {
  const double s = r * r + x.pp;
  if (!(s > 0)) return;
  const double kp = x.pp / s, kv = x.pv / s;
  const double innovation = z - x.p;
  const double pp = x.pp, pv = x.pv;
  x.p += kp * innovation;
  x.v += kv * innovation;
  x.pp = pp - kp * pp;
  x.pv = pv - kp * pv;
  x.vv -= kv * pv;
}

}  // namespace

BoxMeasure MeasureOf(float x0, float y0, float x1, float y1) {
  const double a0 = x0, b0 = y0, a1 = x1, b1 = y1;
  return {(a0 + a1) / 2, (b0 + b1) / 2, (a1 - a0) / (b1 - b0), b1 - b0};
}

double Kalman::Scale() const { return std::max(h_.p, 1.0); }

// A box keeps a height of at least a pixel and a positive aspect.
void Kalman::Floor() {
  h_.p = std::max(h_.p, 1.0);
  a_.p = std::max(a_.p, 0.001);
}

void Kalman::Init(const BoxMeasure& m) {
  InitPixelAxis(cx_, m.cx, m.h);
  InitPixelAxis(cy_, m.cy, m.h);
  InitPixelAxis(h_, m.h, m.h);
  a_ = Axis{m.a, 0, 0.1 * 0.1, 0, 0.000001};
}

void Kalman::Predict(double dt, bool lost) {
  if (lost) {
    a_.v = 0;
    h_.v = 0;
  }
  if (!(dt > 0)) return;
  // Process noise grows with the box: a quarter height of position and a
  // height a second of velocity per second.
  const double s = Scale();
  const double qp = (0.25 * s) * (0.25 * s), qv = s * s;
  PredictAxis(cx_, dt, qp, qv);
  PredictAxis(cy_, dt, qp, qv);
  PredictAxis(a_, dt, 0.05 * 0.05, 0.000004);
  PredictAxis(h_, dt, qp, qv);
  Floor();
}

void Kalman::Update(const BoxMeasure& m) {
  // Measurements are trusted to 5 % of the box's height.
  const double s = Scale();
  UpdateAxis(cx_, m.cx, 0.05 * s);
  UpdateAxis(cy_, m.cy, 0.05 * s);
  UpdateAxis(a_, m.a, 0.1);
  UpdateAxis(h_, m.h, 0.05 * s);
  Floor();
}

void Kalman::Box(float& x0, float& y0, float& x1, float& y1) const {
  const double hw = a_.p * h_.p / 2, hh = h_.p / 2;
  x0 = static_cast<float>(cx_.p - hw);
  y0 = static_cast<float>(cy_.p - hh);
  x1 = static_cast<float>(cx_.p + hw);
  y1 = static_cast<float>(cy_.p + hh);
}

}  // namespace tavrel::vision::track
