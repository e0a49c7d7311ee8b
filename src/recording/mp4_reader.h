// The reader of recording files: an index of every sample (offset, size,
// decode time, keyframe flag, wall time) built from box headers, the moov
// and each moof, never from the sample data. A damaged tail is tolerated: the
// index then holds every complete fragment and says where the good part ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "recording/mp4_writer.h"

namespace tavrel::recording {

inline constexpr uint64_t kMaxMoovBytes = 1 << 20;
inline constexpr uint64_t kMaxMoofBytes = 4 << 20;

// A source read at offsets. ReadAt fills as much of out as the source holds
// there and returns the count (short at the end); it throws tavrel::Error on
// an I/O failure.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual size_t ReadAt(uint64_t offset, std::span<uint8_t> out) = 0;
};

struct BoxHeader {
  std::string type;
  uint64_t offset = 0;
  uint64_t size = 0;  // the whole box
  uint32_t header = 0;
  uint64_t payload() const { return offset + header; }
  uint64_t end() const { return offset + size; }
};

// The box at offset, or nothing when no whole header fits before limit or its
// size is impossible (smaller than its header, past limit). Size 0 runs to
// limit; size 1 takes the 64-bit size that follows.
std::optional<BoxHeader> NextBox(ByteSource& source, uint64_t offset, uint64_t limit);

// The payload of each child box by type (the first of each type); the scan
// stops quietly at a size below 8 or past the end (32-bit sizes only).
std::map<std::string, std::span<const uint8_t>, std::less<>> Children(std::span<const uint8_t> payload);
// Children followed down a list of types; nothing when a level is missing.
std::optional<std::span<const uint8_t>> Path(std::span<const uint8_t> payload,
                                             std::initializer_list<std::string_view> types);

struct SampleRef {
  int64_t off = 0;
  uint32_t size = 0;
  uint64_t dts = 0;  // ticks from the start of the file
  uint32_t dur = 0;
  bool key = false;
  int64_t wall_ms = 0;  // 0 when no prft came before its fragment
  bool operator==(const SampleRef&) const = default;
};

struct FileInfo {
  TrackInfo track;
  int64_t created_ms = 0;  // from mvhd; 0 when absent
  std::vector<SampleRef> samples;
  int64_t valid_size = 0;  // end of the last complete moov or mdat
  bool truncated = false;  // bytes remained after it
};

// Throws kErrNotRecording for every structural fault, and the source's
// errors as they are.
FileInfo ReadMP4(ByteSource& source, uint64_t size);
FileInfo ReadFile(const std::filesystem::path& path);

void ParseMoov(std::span<const uint8_t> payload, FileInfo& info);
std::vector<SampleRef> ParseMoof(std::span<const uint8_t> payload, uint64_t moof_offset);

}  // namespace tavrel::recording
