// Test helpers of the recording files: in-memory sinks and sources, and
// real encoder output cut into samples.
#pragma once

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "base/error.h"
#include "codec/test_streams.h"
#include "recording/mp4_reader.h"
#include "recording/track.h"

namespace tavrel::recording::testing {

// A file in memory: sink, patch target and source at once.
class MemoryFile : public ByteSink, public PatchTarget, public ByteSource {
 public:
  void Write(std::span<const uint8_t> b) override {
    if (fail_writes) throw Error("recording: disk full");
    bytes.insert(bytes.end(), b.begin(), b.end());
  }
  void WriteAt(uint64_t offset, std::span<const uint8_t> b) override {
    std::copy(b.begin(), b.end(), bytes.begin() + static_cast<long>(offset));
  }
  size_t ReadAt(uint64_t offset, std::span<uint8_t> out) override {
    if (offset >= bytes.size()) return 0;
    size_t n = std::min<size_t>(out.size(), bytes.size() - offset);
    std::copy_n(bytes.begin() + static_cast<long>(offset), n, out.begin());
    return n;
  }
  base::Bytes bytes;
  bool fail_writes = false;
};

inline base::Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(in), {});
}

struct Stream {
  TrackInfo track;
  std::vector<Sample> samples;  // 1/30 s each
};

// An Annex B elementary stream cut into samples, the track from its first
// access unit.
inline Stream StreamOf(codec::Codec codec, const base::Bytes& annexb) {
  Stream s;
  std::string name = codec == codec::Codec::kH264 ? "H264" : "H265";
  for (const auto& au : codec::testing::AccessUnits(codec, annexb)) {
    base::Bytes annexb_au;
    for (auto u : au) {
      const uint8_t start[] = {0, 0, 0, 1};
      annexb_au.insert(annexb_au.end(), start, start + 4);
      annexb_au.insert(annexb_au.end(), u.begin(), u.end());
    }
    if (s.samples.empty()) s.track = TrackOf(name, annexb_au).value_or(TrackInfo{});
    s.samples.push_back({ToAVCC(annexb_au), 3000, codec::IsKeyframe(codec, codec::testing::LengthPrefixed(au))});
  }
  return s;
}

}  // namespace tavrel::recording::testing
