// Test helper: a seeded household of people walking between cameras over
// days, as stored tracks.
//
// Each person has a unit 768-value identity, seen through a per-camera bias
// and noise; clothes (the 144 colour values) change per day; body shape and
// gait are the person's own. Every visit is a walk along a route, from one
// camera to the next in 20 to 30 s, leaving the first picture through cell 5
// (middle right) and entering the second through cell 3 (middle left). Some
// tracks are named (tagged), the rest unnamed; strangers walk too, and every
// person has enrolled tracks. Days are UTC dates. The same options give the
// same tracks.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "vision/xcam/describe.h"
#include "vision/xcam/random.h"
#include "vision/xcam/track.h"

namespace tavrel::xcam {

struct HouseholdOptions {
  int people = 6;
  int days = 30;
  int cameras = 8;
  int visits = 8;                                // walks per person and day
  int samples = 3;                               // looks per track
  double named = 0.6;                            // share of the household's tracks that name the person
  int strangers = 1;                             // stranger walks per day, marked as strangers
  int enrolled = 2;                              // enrolled tracks per person
  double camera_bias = 0.8;                      // norm of each camera's deep bias
  double deep_noise = 0.7;                       // norm of each look's deep noise
  int palette = 72;                              // colour bins clothes are drawn from (fewer: more alike)
  int64_t start_ns = 1'767'571'200'000'000'000;  // 2026-01-05T00:00:00Z
  uint64_t seed = 1;
};

// Walks go from camera i to camera i + 1 (mod the count), in 20 to 30 s.
inline constexpr int64_t kRouteMinNs = 20'000'000'000, kRouteMaxNs = 30'000'000'000;
inline constexpr int kRouteExitCell = 5, kRouteEntryCell = 3;

struct Household {
  std::vector<Track> tracks;
  std::vector<std::string> cameras;  // "cam0", "cam1", ...
};

namespace household_detail {

inline std::vector<float> Gaussian(Random& rng, size_t n, double norm) {
  std::vector<float> v(n);
  for (float& x : v) x = float(rng.Normal());
  Normalize(v);
  for (float& x : v) x = float(x * norm);
  return v;
}

inline std::vector<float> Sum(std::vector<float> a, const std::vector<float>& b) {
  for (size_t i = 0; i < a.size(); ++i) a[i] += b[i];
  return a;
}

// Clothes: a few hue bins of torso and thighs with weights.
inline std::vector<float> Clothes(Random& rng, int palette) {
  std::vector<float> c(144);
  for (int half = 0; half < 2; ++half)
    for (int k = 0; k < 3; ++k) c[half * 72 + rng.Next() % std::clamp(palette, 1, 72)] += float(0.2 + rng.Uniform());
  return c;
}

// A point inside the cell's third of the picture.
inline Point InCell(Random& rng, int cell) {
  return {float((cell % 3 + 0.1 + 0.8 * rng.Uniform()) / 3), float((cell / 3 + 0.1 + 0.8 * rng.Uniform()) / 3)};
}

struct Look {
  std::vector<float> identity, shape, gait;
};

inline Track Walk(Random& rng, const HouseholdOptions& o, const Look& who, const std::vector<float>& clothes,
                  const std::vector<std::vector<float>>& bias, int cam, int64_t start_ns, int64_t dur_ns) {
  Track t;
  t.camera = "cam" + std::to_string(cam);
  t.start_ns = start_ns;
  t.end_ns = start_ns + dur_ns;
  t.has_entry = t.has_exit = true;
  t.entry = InCell(rng, kRouteEntryCell);
  t.exit = InCell(rng, kRouteExitCell);
  static const char* kFacings[] = {"front", "side", "back"};
  static const char* kViews[] = {"level", "high"};
  for (int s = 0; s < o.samples; ++s) {
    Sample x;
    x.at_ns = start_ns + dur_ns * s / std::max(1, o.samples);
    std::vector<float> deep = Sum(Sum(who.identity, bias[cam]), Gaussian(rng, 768, o.deep_noise));
    Normalize(deep);
    x.deep = std::move(deep);
    std::vector<float> colour = Sum(clothes, Gaussian(rng, 144, 0.15));
    for (float& v : colour) v = std::fabs(v);
    Normalize(colour);
    x.colour = std::move(colour);
    x.shape = who.shape;
    for (size_t i = 0; i + 1 < x.shape.size(); ++i) x.shape[i] += float(0.03 * rng.Normal());
    x.facing = kFacings[rng.Next() % 3];
    x.view = kViews[cam % 2];
    x.box_h = 200;
    t.samples.push_back(std::move(x));
  }
  t.gait = who.gait;
  for (float& g : t.gait) g += float(0.05 * rng.Normal());
  return t;
}

inline Look Person(Random& rng) {
  Look l;
  l.identity = Gaussian(rng, 768, 1);
  l.shape = {float(0.3 + 0.3 * rng.Uniform()), float(0.8 + 0.4 * rng.Uniform()), float(0.8 + 0.4 * rng.Uniform()),
             float(0.5 + 0.3 * rng.Uniform()), float(1.0 + 0.6 * rng.Uniform()), -1};
  l.gait = {float(1 + rng.Uniform()), float(0.5 + rng.Uniform()), float(0.2 + rng.Uniform()),
            float(0.6 + rng.Uniform())};
  return l;
}

}  // namespace household_detail

inline Household SimulateHousehold(const HouseholdOptions& o = {}) {
  using namespace household_detail;
  constexpr int64_t kSecond = 1'000'000'000;
  Random rng(o.seed);
  Household h;
  for (int c = 0; c < o.cameras; ++c) h.cameras.push_back("cam" + std::to_string(c));
  std::vector<std::vector<float>> bias;
  for (int c = 0; c < o.cameras; ++c) bias.push_back(Gaussian(rng, 768, o.camera_bias));
  std::vector<Look> people;
  for (int p = 0; p < o.people; ++p) people.push_back(Person(rng));
  int id = 0;
  auto add = [&](Track t, const std::string& person, bool named) {
    t.id = "t" + std::to_string(id++);
    if (named) {
      t.person = person;
      t.tagged = true;
      t.by = "tag";
    }
    h.tracks.push_back(std::move(t));
  };
  for (int p = 0; p < o.people; ++p)
    for (int e = 0; e < o.enrolled; ++e) {
      Track t =
          Walk(rng, o, people[p], Clothes(rng, o.palette), bias, 0, o.start_ns + 12 * 3600 * kSecond, 2 * kSecond);
      t.camera = "enrolled";
      t.enrolled = true;
      t.has_entry = t.has_exit = false;
      t.entry = t.exit = {};
      add(std::move(t), "p" + std::to_string(p), true);
    }
  for (int d = 0; d < o.days; ++d) {
    int64_t day_ns = o.start_ns + d * 86400 * kSecond;
    std::vector<std::vector<float>> clothes;
    for (int p = 0; p < o.people; ++p) clothes.push_back(Clothes(rng, o.palette));
    // Walks start from 07:00 for 15 hours, each person's in slots of their
    // own at least 20 minutes apart, so no two walks of one person look like
    // one walk between cameras; each person's slots start at a phase of
    // their own, so people do not walk in step.
    int64_t slot_ns = 15 * 3600 * kSecond / std::max(1, o.visits);
    int64_t slack_ns = std::max<int64_t>(slot_ns - 20 * 60 * kSecond, 0);
    auto walk = [&](const Look& who, const std::vector<float>& wear, const std::string& person, bool named,
                    bool stranger, int64_t phase_ns, int slot) {
      int from = int(rng.Next() % o.cameras), to = (from + 1) % o.cameras;
      int64_t start =
          day_ns + 7 * 3600 * kSecond + phase_ns + slot * slot_ns + int64_t(rng.Uniform() * double(slack_ns));
      int64_t first_ns = (4 + int64_t(rng.Next() % 8)) * kSecond;
      int64_t gap = kRouteMinNs + int64_t(rng.Uniform() * double(kRouteMaxNs - kRouteMinNs));
      int64_t second_ns = (4 + int64_t(rng.Next() % 8)) * kSecond;
      for (int leg = 0; leg < 2; ++leg) {
        Track t = leg == 0 ? Walk(rng, o, who, wear, bias, from, start, first_ns)
                           : Walk(rng, o, who, wear, bias, to, start + first_ns + gap, second_ns);
        t.stranger = stranger;
        add(std::move(t), person, named && rng.Uniform() < o.named);
      }
    };
    for (int p = 0; p < o.people; ++p) {
      int64_t phase = int64_t(rng.Uniform() * double(slot_ns));
      for (int v = 0; v < o.visits; ++v) walk(people[p], clothes[p], "p" + std::to_string(p), true, false, phase, v);
    }
    for (int s = 0; s < o.strangers; ++s)
      walk(Person(rng), Clothes(rng, o.palette), "", false, true, int64_t(rng.Uniform() * double(slot_ns)),
           int(rng.Next() % std::max(1, o.visits)));
  }
  return h;
}

}  // namespace tavrel::xcam
