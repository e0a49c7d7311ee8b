// Decoders that turn one audio packet of a camera stream into mono 16-bit
// samples for the detector. A decoder keeps only its tables or the Opus
// decoder's state and is used by one caller at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrel::alarmsound {

// NewDecoder's refusal of a codec it has no decoder for; the error's text is
// this, ": " and the name as the caller spelled it.
inline constexpr Sentinel kErrUnsupportedCodec{"alarmsound: unsupported audio codec"};

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Appends the packet's samples, mixed down to mono, to out. False when the
  // packet does not decode (only Opus can fail); nothing is appended then.
  // Runs on the media path: never throws.
  virtual bool Decode(std::span<const uint8_t> payload, std::vector<int16_t>& out) = 0;
  // Rate in Hz of the samples Decode yields.
  virtual int64_t SampleRate() const = 0;
};

// The decoder for a stream's audio codec, by name in any case: "L16"/"PCM"
// (16-bit big-endian), "PCML" (16-bit little-endian), "PCMA", "PCMU" (G.711,
// codec/g711.h)
// and "OPUS" (decoded at 16 kHz mono whatever the stream declares). A clock
// rate or channel count of 0 or less means 8000 Hz or one channel. Throws
// kErrUnsupportedCodec for any other name, and the Opus library's error when
// its decoder cannot be made.
std::unique_ptr<Decoder> NewDecoder(std::string_view codec, int64_t clock_rate, int channels);

}  // namespace tavrel::alarmsound
