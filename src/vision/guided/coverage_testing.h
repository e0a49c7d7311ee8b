// Test helpers of the coverage engine: frames of one person built from a
// few figures (box, face yaw and eye distance, a posed stick figure), and a
// runner that plays a table of frames and ticks and checks the status after
// each row. Included by tests, the fuzz entry point and the benchmark only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vision/guided/coverage.h"
#include "vision/pose/skeleton_testing.h"

namespace tavrel::guided::testing {

inline constexpr int64_t kT0 = 1'766'000'000'000;  // a session start, Unix ms

// A stick figure turned by yaw degrees (0 faces the camera, 90 shows its
// left side, 180 its back), standing upright, 640 px tall in a 1280 x 720
// crop.
inline Keypoints Body(double yaw) {
  vision::pose::testing::Figure f;
  f.yaw = yaw;
  return vision::pose::testing::Project(f);
}

// A face at yaw with the eye distance, acceptable unless reason is given;
// its embedding is emb (none: no embedding operation).
inline FaceObs Face(float yaw, float eye = 50, std::optional<std::vector<float>> emb = std::nullopt,
                    std::string reason = "", float score = 0.8f) {
  FaceObs f;
  f.yaw = yaw;
  f.eye_distance = eye;
  f.score = score;
  f.reason = std::move(reason);
  if (emb) f.embed = [e = *emb] { return e; };
  return f;
}

// The followed person (track 1) well placed in the frame.
inline FrameObs Person(int64_t at, std::optional<FaceObs> face, std::optional<Keypoints> pose = std::nullopt) {
  FrameObs o;
  o.at_ms = at;
  o.persons = 1;
  o.track_id = 1;
  o.box = {0.3f, 0.05f, 0.7f, 0.95f};
  o.box_px = 900;
  o.luma = 120;
  o.face = std::move(face);
  o.pose = pose;
  o.jpeg = [] { return std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xD9}); };
  o.lighting = "day";
  o.frame_w = 1920;
  o.frame_h = 1080;
  o.crop = {0.2f, 0.0f, 0.8f, 1.0f};
  o.box_in_crop = {500, 40, 780, 700};
  o.target = true;
  return o;
}

// Nobody measured.
inline FrameObs Nobody(int64_t at) {
  FrameObs o;
  o.at_ms = at;
  o.seen.emplace();
  return o;
}

// A unit vector along axis i (of 8), or between two axes.
inline std::vector<float> Unit(size_t i) {
  std::vector<float> v(8, 0.0f);
  v[i % 8] = 1;
  return v;
}

inline CoverageConfig Followed(CoverageConfig c = {}) {
  c.target = 1;
  return c;
}

// A 512-value embedding near the others.
inline std::vector<float> Embedding(size_t i) {
  std::vector<float> v(512, 0.04f);
  v[i % 512] = 0.3f;
  return v;
}

// A running session whose every bucket holds 2 x Need candidates except the
// front face (3 of 4): no step is skipped while the front face is missing,
// and giving up waits for it, so it runs as long as its time limit.
inline Coverage FilledSession(int64_t& t) {
  Coverage c(t, Followed({.time_limit_ms = int64_t{1} << 50}));
  for (int i = 0; i < 3; ++i) c.Observe(Person(t += 500, Face(0, 50, Embedding(i), "", 0.5f + 0.01f * i), Body(0)));
  for (int i = 0; i < 4; ++i) c.Observe(Person(t += 500, Face(30, 50, Embedding(i)), Body(0)));
  for (int i = 0; i < 4; ++i) c.Observe(Person(t += 500, Face(-30, 50, Embedding(i)), Body(0)));
  for (double yaw : {90.0, 180.0, 0.0}) {
    for (int i = 0; i < 4; ++i) c.Observe(Person(t += 500, std::nullopt, Body(yaw)));
  }
  return c;
}

inline bool SessionIsFull(const Coverage& c) {
  for (size_t i = 0; i < kSteps.size(); ++i) {
    const size_t want = kSteps[i].key == "face_front" ? 3 : size_t(2 * kSteps[i].need);
    if (c.Kept(i) != want) return false;
  }
  return true;
}

// The followed person turned left (face_left is full) among four others.
inline FrameObs CrowdedFrame(int64_t t) {
  FrameObs obs = Person(t, Face(30, 50, Embedding(7)), Body(0));
  obs.persons = 5;
  obs.seen.emplace();
  for (int i = 0; i < 5; ++i) {
    Seen p;
    p.det = i;
    p.track_id = uint64_t(i + 1);
    p.box = {0.05f + 0.18f * float(i), 0.3f, 0.2f + 0.18f * float(i), 0.7f};
    p.score = 0.9f;
    obs.seen->push_back(p);
  }
  obs.seen->front().box = obs.box;
  return obs;
}

}  // namespace tavrel::guided::testing
