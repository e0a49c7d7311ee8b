// The tracker's motion model: four independent constant-velocity Kalman
// filters over a box's centre x, centre y, aspect (width / height) and
// height, all in double precision. A value type owned by one track.
#pragma once

namespace tavrel::vision::track {

// One coordinate: position, velocity per second and their covariance.
struct Axis {
  double p = 0, v = 0;
  double pp = 0, pv = 0, vv = 0;
};

// A box measurement or estimate in the filter's terms.
struct BoxMeasure {
  double cx = 0, cy = 0, a = 0, h = 0;
};

class Kalman {
 public:
  // Starts at the box with no velocity (see the .cpp for the variances).
  void Init(const BoxMeasure& m);
  // Moves the estimate dt seconds on. A lost track's aspect and height stop
  // changing (so a coasting box keeps its size), also when dt is 0.
  void Predict(double dt, bool lost);
  // Corrects the estimate with a measured box.
  void Update(const BoxMeasure& m);

  // The estimated box as (x0, y0, x1, y1) in single precision.
  void Box(float& x0, float& y0, float& x1, float& y1) const;
  float VelocityX() const { return static_cast<float>(cx_.v); }
  float VelocityY() const { return static_cast<float>(cy_.v); }

  const Axis& cx() const { return cx_; }
  const Axis& cy() const { return cy_; }
  const Axis& a() const { return a_; }
  const Axis& h() const { return h_; }

 private:
  double Scale() const;
  void Floor();

  Axis cx_, cy_, a_, h_;
};

// The measurement of a box given in single precision: centre, aspect and
// height, computed in double precision.
BoxMeasure MeasureOf(float x0, float y0, float x1, float y1);

}  // namespace tavrel::vision::track
