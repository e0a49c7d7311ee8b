// Test helpers: a small JPEG-shaped byte string and a full record.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "vision/skeleton/record.h"

namespace tavrel::skeleton::testing {

// FF D8, the given segments as raw bytes, then a start of scan and FF D9.
inline std::vector<uint8_t> JpegOf(std::initializer_list<std::vector<uint8_t>> segments = {}) {
  std::vector<uint8_t> out = {0xFF, 0xD8};
  for (const auto& s : segments) out.insert(out.end(), s.begin(), s.end());
  out.insert(out.end(), {0xFF, 0xDA, 0x00, 0x02, 0x12, 0x34, 0xFF, 0xD9});
  return out;
}

// A segment of marker with the payload, its length field included.
inline std::vector<uint8_t> Segment(uint8_t marker, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> s = {0xFF, marker, uint8_t((payload.size() + 2) >> 8), uint8_t(payload.size() + 2)};
  s.insert(s.end(), payload.begin(), payload.end());
  return s;
}

inline std::vector<Point> SeventeenPoints(float shift = 0) {
  std::vector<Point> pts;
  for (int i = 0; i < 17; ++i) pts.push_back({0.031f * i + shift, 0.9f - 0.05f * i, 0.5f + 0.01f * i});
  return pts;
}

inline Record FullRecord(int frames = 3) {
  Record r;
  r.format = std::string(kFormat);
  r.layout = std::string(kLayout);
  r.view = "side";
  r.facing = "front_left";
  r.camera = "cam_1";
  r.session = "gse_0123456789abcdef";
  r.captured_at_ms = 1766000000123;
  r.frame = {1920, 1080};
  r.crop = {0.25f, 0.1f, 0.75f, 0.9f};
  r.box = {0.3f, 0.15f, 0.7f, 0.85f};
  r.lighting = "infrared";
  r.infrared = true;
  r.luma = 87.4f;
  r.body_yaw = -42.5f;
  r.lean = 3.1f;
  r.score = 0.812f;
  r.joints_seen = 12;
  r.keypoints = SeventeenPoints();
  r.sequence.fps = 7.5f;
  if (frames > 0) {
    r.sequence.frames.emplace();
    for (int i = 0; i < frames; ++i) {
      Frame f{int64_t(i - frames / 2) * 133, {0.3f, 0.15f, 0.7f, 0.85f}, SeventeenPoints(0.001f * i), std::nullopt};
      if (i % 2 == 0) f.body_yaw = -40.f + i;
      r.sequence.frames->push_back(std::move(f));
    }
  }
  r.view_angle = "level";
  r.elevation = 12.5f;
  r.scene_elevation = 20.1f;
  return r;
}

}  // namespace tavrel::skeleton::testing
