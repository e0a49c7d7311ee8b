// Reads the encoder's FLV output into H.264 access units as soon as each
// tag's bytes are in: every tag header gives the exact size, the keyframe
// flag and the time, so a unit is complete without waiting for the next.
//
// Each unit comes out as Annex B with the stream's SPS and PPS (sent once,
// in the first video tag) in front of every keyframe. Its index is the tag
// time times the frame rate, rounded: the count of pictures given, under
// pass-through timing.
//
// Not thread-safe: one reader task feeds it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/error.h"

namespace tavrel::live {

// Every malformed stream is this, with the reason after it.
inline constexpr Sentinel kErrBadEncoderOutput{"mosaic: bad encoder output"};

class FlvUnitReader {
 public:
  using Unit = std::function<void(int64_t index, bool key, std::vector<uint8_t> annexb)>;
  FlvUnitReader(int fps, Unit on_unit);

  // Takes the next bytes of the stream; calls on_unit for each unit they
  // complete. Throws kErrBadEncoderOutput: a bad header, a tag whose NAL
  // units or parameter sets overrun it, a unit before the parameter sets, a
  // keyframe without an IDR slice, an index that does not grow. Memory
  // grows only with bytes that really arrived (a tag's 24-bit size keeps it
  // under 16 MiB), never with a size claimed.
  void Feed(std::span<const uint8_t> bytes);
  // At the end of the stream: throws when a tag was cut short.
  void Finish() const;

 private:
  enum class Stage { kFileHeader, kTagHeader, kBody, kTrailer };
  void TagDone();
  void ReadConfig(std::span<const uint8_t> record);
  void ReadUnit(bool key, uint32_t time_ms, std::span<const uint8_t> nalus);

  const int fps_;
  const Unit on_unit_;
  Stage stage_ = Stage::kFileHeader;
  size_t want_ = 13;  // bytes of the current stage
  std::vector<uint8_t> buf_;
  uint8_t tag_type_ = 0;
  uint32_t tag_time_ms_ = 0;
  std::vector<uint8_t> sps_pps_;  // Annex B, empty until the config record
  int length_size_ = 4;
  int64_t last_index_ = -1;
};

}  // namespace tavrel::live
