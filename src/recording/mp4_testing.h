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

// A segment as a ring writes it: the header with no duration, then
// fragments of 10 samples of a real stream a second apart from wall_ms;
// ends[i] is where fragment i ends.
struct Built {
  base::Bytes bytes;
  std::vector<size_t> ends;
  uint64_t ticks_per_fragment = 0;
};

inline Built BuildSegment(int fragments, int64_t wall_ms) {
  static const Stream stream = StreamOf(codec::Codec::kH264, ReadAll(TAVREL_TESTDATA "/../../codec/testdata/small.h264"));
  MemoryFile file;
  Muxer mux(file, stream.track, wall_ms, 0);
  Built b;
  for (int f = 0; f < fragments; ++f) {
    std::vector<Sample> samples;
    for (int i = 0; i < 10; ++i) samples.push_back(stream.samples[i % stream.samples.size()]);
    samples[0].key = true;
    mux.Write(wall_ms + f * 1000, samples);
    b.ends.push_back(file.bytes.size());
  }
  b.ticks_per_fragment = 10 * 3000;
  b.bytes = file.bytes;
  return b;
}

// Writes bytes to a new file, making its folders.
inline std::filesystem::path WriteFile(const std::filesystem::path& p, const base::Bytes& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return p;
}

}  // namespace tavrel::recording::testing
