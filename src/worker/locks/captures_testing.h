// Test helper (header only, linked by tests and benchmarks alone): an
// ffmpeg-made clip's access units as a camera's stream hands them out.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "live/frame.h"
#include "live/frames_testing.h"

namespace tavrel::worker::testing {

// The clip's units in Annex B form (each length prefix becomes a start code
// of the same size), the first a keyframe, received step_ms apart from
// first_ms.
inline std::vector<live::Frame> FramesOf(const live::testing::Clip& clip, int64_t first_ms, int64_t step_ms) {
  std::vector<live::Frame> out;
  for (size_t i = 0; i < clip.units.size(); ++i) {
    std::vector<uint8_t> au = clip.units[i];
    for (size_t at = 0; at + 4 <= au.size();) {
      const size_t len = size_t(au[at]) << 24 | size_t(au[at + 1]) << 16 | size_t(au[at + 2]) << 8 | au[at + 3];
      au[at] = au[at + 1] = au[at + 2] = 0;
      au[at + 3] = 1;
      at += 4 + len;
    }
    live::Frame f;
    f.codec = clip.codec;
    f.data = std::make_shared<const std::vector<uint8_t>>(std::move(au));
    f.keyframe = i == 0;
    f.received_ms = first_ms + int64_t(i) * step_ms;
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace tavrel::worker::testing
