// People walking up to an object lock: each watched person's recent foot
// path, how fast they close in, whether and when they will reach the near
// range, their state relative to the lock, and lock_approaching once per
// person and lock. Runs on the camera's analysis task; the paths belong to
// the LockState.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vision/lock/lock_state.h"

namespace tavrel::lock {

// Points kept per path: 4 s at 30 frames a second, with room to spare.
// Frames coming faster keep only the newest (a flood of frames within 4 s
// cannot grow a path).
inline constexpr size_t kMaxPathPoints = 128;
// Foot points reported per person.
inline constexpr size_t kMaxReportedPoints = 12;

// One person near one lock, as the pipeline reports it.
struct PersonNear {
  std::string lock_id{};
  uint64_t track_id = 0;
  std::string state{};                          // "touching", "near", "approaching", "leaving", "around"
  double distance = 0;                          // metres, one decimal; 99 when unknown
  double speed = 0;                             // closing speed, m/s, one decimal
  double eta = 0;                               // seconds to the near range, one decimal; 0 when none
  std::vector<std::pair<float, float>> path{};  // foot points of the last 3 s, oldest first
  bool operator==(const PersonNear&) const = default;
};

// The lock's near range in metres (NearMeters when above 0, else 0), and
// the range within which people are reported: max(2 reach, reach + 1.5).
double Reach(const Lock& def);
double GuardRange(const Lock& def);

// One frame of one watched person at dist metres from the lock box (a
// person box with a non-finite foot adds no point). Returns
// lock_approaching when the person is about to arrive (predicted on three
// frames over 0.25 s) or has stayed within range for 2 s; once per path.
std::optional<Event> Approach(LockState& s, const Track& t, const Rect& box, double dist, int64_t now_ms, int64_t w,
                              int64_t h);

// The motion of the last 1.5 s by least squares: foot speed in picture
// fractions per second and closing speed in m/s. Not ok with fewer than 3
// points, a span under 0.5 s, or all points at one time.
struct Trend {
  bool ok = false;
  double vx = 0, vy = 0, v = 0;
};
Trend TrendOf(const PersonPath& p, int64_t now_ms);

// The first of 0.1, 0.2 ... 2.0 s at which the person box, moved at (vx,
// vy), comes within range metres of the lock box; nullopt when none does.
std::optional<double> Predict(int64_t w, int64_t h, const Rect& person, const Rect& lock, double vx, double vy,
                              double range);

// The time of the point before the newest (the newest when alone; 0 when empty).
int64_t PrevAt(const PersonPath& p);

// People seen within the last second within GuardRange, or approaching
// from anywhere (in no particular order).
std::vector<PersonNear> Nearby(const LockState& s, int64_t now_ms);

// Rounded to one decimal, halves away from zero; infinite or NaN gives 99.
double Round1(double x);

}  // namespace tavrel::lock
