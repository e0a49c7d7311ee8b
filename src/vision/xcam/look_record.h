// The sealed form of a track in the look store, before sealing: the track's
// JSON with its samples as "q", each sample's deep and colour vectors
// quantised to one byte per value plus one scale ("dq"/"ds", "cq"/"cs",
// standard base64). Gait, shape and every other field stay as they are.
//
// PackTrack throws tavrel::Error for a value JSON cannot hold (a NaN in a
// shape or gait) and for anything UnpackTrack would refuse (a text over
// kMaxText bytes, a vector of another length, more than kMaxSamples
// samples), so what it writes reads back; a deep or colour vector with a
// NaN or infinite entry is stored empty instead. UnpackTrack reads what PackTrack writes and plain
// "samples" too; it trusts nothing and throws "xcam: track: ..." or
// "xcam: sample: ..." for anything else (the refusals of ReadTrack, plus
// bytes that are not base64, vectors of other lengths than 768 deep or 144
// colour values, a negative scale, bytes a scale of their kind never gives).
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "vision/xcam/track.h"

namespace tavrel::xcam {

// A vector as bytes: 128 stands for 0, 255 for +scale and 1 for -scale; an
// all-zero vector is zero bytes with scale 0.
struct Quantised {
  base::Bytes bytes;
  float scale = 0;
};

// Nothing for an empty vector or one with a NaN or infinite entry.
Quantised Quant(std::span<const float> v);
// Each byte b as (b - 128) / 127 * scale; nothing for no bytes.
std::vector<float> Dequant(std::span<const uint8_t> bytes, float scale);

// At most n samples, spread evenly over the list in their order: the ones
// at len * i / n for i < n.
std::vector<Sample> Spread(std::vector<Sample> samples, size_t n);

std::string PackTrack(Track t);
Track UnpackTrack(std::string_view text);

// UnpackTrack's track for a text in the form PackTrack writes (compact,
// each key once, texts of printable ASCII without escapes, no null, no
// plain "samples"), read in one pass without a JSON tree; none for any
// other text, which UnpackTrack then reads the strict way (and refuses as
// it refuses it). Throws nothing but std::bad_alloc.
std::optional<Track> ScanPackedTrack(std::string_view text);

// A sample's deep or colour vector from its base64 bytes (none: the key is
// missing) and scale, refused with "xcam: sample: ..." as UnpackTrack
// refuses it.
std::vector<float> ReadQuantised(std::optional<std::string_view> text, float scale, const char* bytes_key,
                                 const char* scale_key, size_t size);

}  // namespace tavrel::xcam
