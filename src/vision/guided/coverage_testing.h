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

}  // namespace tavrel::guided::testing
