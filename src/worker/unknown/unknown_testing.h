// Test helpers of the unknown faces: crops that carry their own embedding
// in a JPEG comment segment, and the FaceEmbed hook that reads it back, so
// a test chooses every similarity exactly.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "base/encoding.h"
#include "worker/events/event_faces_testing.h"
#include "worker/unknown/face_embedder.h"

namespace tavrel::worker::testing {

// A real 16 x 16 JPEG with a comment segment right after SOI holding the
// floats' bytes.
inline base::Bytes VecCrop(const std::vector<float>& vec, int shift = 0) {
  base::Bytes jpeg = SharpCrop(shift, 16);
  const size_t payload = vec.size() * 4;
  base::Bytes com = {0xff, 0xfe, uint8_t((payload + 2) >> 8), uint8_t((payload + 2) & 0xff)};
  com.resize(4 + payload);
  if (payload > 0) std::memcpy(com.data() + 4, vec.data(), payload);
  jpeg.insert(jpeg.begin() + 2, com.begin(), com.end());
  return jpeg;
}

// The hook: the vector of VecCrop's segment; throws without one. Counts
// its calls.
struct ComEmbed {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  FaceEmbedHook Hook() const {
    return [calls = calls](const std::vector<uint8_t>& b) {
      ++*calls;
      if (b.size() < 6 || b[2] != 0xff || b[3] != 0xfe) throw std::runtime_error("no vector");
      const size_t len = (size_t(b[4]) << 8 | b[5]) - 2;
      if (b.size() < 6 + len) throw std::runtime_error("short");
      std::vector<float> v(len / 4);
      std::memcpy(v.data(), b.data() + 6, v.size() * 4);
      return v;
    };
  }
};

}  // namespace tavrel::worker::testing
