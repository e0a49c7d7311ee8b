// Test helpers of salvage and pruning: segment files built with the muxer
// from a real stream, written where a test wants them.
#pragma once

#include <filesystem>
#include <fstream>

#include "recording/mp4_testing.h"
#include "recording/mp4_writer.h"

namespace tavrel::recording::testing {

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
