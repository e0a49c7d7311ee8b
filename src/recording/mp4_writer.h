// The writer of the hub's recording files: fragmented MP4 with one H.264 or
// H.265 video track. An initialization segment (ftyp, moov) is followed by
// fragments (prft, moof, mdat), each tying its first sample to the wall
// clock. Media times are 90 kHz ticks; samples are in decode order, which
// is also presentation order.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "base/encoding.h"

namespace tavrel::recording {

inline constexpr uint32_t kMediaTimescale = 90000;

// One access unit, its NAL units each behind a 4-byte big-endian length.
struct Sample {
  base::Bytes data;
  uint32_t dur = 0;  // ticks
  bool key = false;
};

struct TrackInfo {
  std::string codec;  // "H264" or "H265"
  int width = 0;
  int height = 0;
  base::Bytes config;  // avcC or hvcC record
  bool operator==(const TrackInfo&) const = default;
};

// Where the three 64-bit movie durations (mvhd, tkhd, mehd) stand in the
// initialization segment; the same for every segment of one track.
struct DurationFields {
  std::array<size_t, 3> movie{};
};

struct InitSegment {
  base::Bytes bytes;
  DurationFields fields;
};

// duration_ticks: the whole file's samples, or 0 to patch later; start_ms:
// the creation time, 0 for none.
InitSegment BuildInitSegment(const TrackInfo& track, uint64_t duration_ticks, int64_t start_ms);

// prft, moof and mdat of one fragment.
base::Bytes BuildFragment(uint32_t sequence, uint64_t base_decode_time, int64_t wall_ms, std::span<const Sample> samples);

// The movie duration written for a number of ticks: whole milliseconds.
inline uint64_t MovieDuration(uint64_t ticks) { return ticks / 90; }

// Destinations of the writer. Both throw tavrel::Error on failure.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void Write(std::span<const uint8_t> bytes) = 0;
};
class PatchTarget {
 public:
  virtual ~PatchTarget() = default;
  virtual void WriteAt(uint64_t offset, std::span<const uint8_t> bytes) = 0;
};

// Appends fragments to one file. Belongs to the one task writing the file;
// never closes its sink.
class Muxer {
 public:
  // Writes the initialization segment in one write (throws the sink's error).
  Muxer(ByteSink& sink, const TrackInfo& track, int64_t start_ms, uint64_t duration_ticks);

  // One fragment in one write; nothing for no samples. On a failed write the
  // sequence number stays used while offset and decode time stay as they were.
  void Write(int64_t wall_ms, std::span<const Sample> samples);

  // The movie durations from the samples written so far, at their offsets.
  void PatchDurations(PatchTarget& target) const;

  int64_t offset() const { return offset_; }
  uint32_t sequence() const { return sequence_; }
  uint64_t decode_time() const { return decode_time_; }

 private:
  ByteSink& sink_;
  int64_t offset_ = 0;
  uint32_t sequence_ = 0;
  uint64_t decode_time_ = 0;
  DurationFields fields_;
};

}  // namespace tavrel::recording
