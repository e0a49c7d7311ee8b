// The JSON form of Track and Sample, the form the look store seals.
//
// Writers leave out every key whose value is empty, false or zero except
// "id", "camera", "start", "end", "entry", "exit" and "at", and refuse (throw
// tavrel::Error) whatever the readers would refuse rather than store it: a
// non-finite float, a vector of another length, a text over kMaxText bytes,
// more than kMaxSamples samples. Readers take
// missing keys as zero values and refuse, with "xcam: track: ..." or
// "xcam: sample: ...": unknown keys, wrong types, non-finite numbers, vectors
// of other lengths than the describer makes (deep 768, colour 144, shape 6,
// gait 4), more than kMaxSamples samples, bad times and an end before the
// start. Pure functions; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/json_fwd.h"
#include "vision/xcam/track.h"

namespace tavrel::xcam {

// More samples than the pipeline ever takes of one track (16) or the
// gallery of one person, far below what would exhaust memory.
inline constexpr size_t kMaxSamples = 1024;
// The text of one track: kMaxSamples full samples with room to spare.
inline constexpr size_t kMaxTrackText = 32 << 20;

// The lengths of the describer's vectors; the JSON form holds no others.
inline constexpr size_t kDeepValues = 768, kColourValues = 144, kShapeValues = 6, kGaitValues = 4;

// Whether the JSON form holds s and reads it back: finite floats, vectors
// empty or of the describer's lengths, texts within kMaxText. SampleJson
// throws exactly when this is false.
bool Storable(const Sample& s);
// Whether a track's gait is storable: empty, or kGaitValues finite values.
bool StorableGait(std::span<const float> gait);

json::OrderedJson SampleJson(const Sample& s);
json::OrderedJson TrackJson(const Track& t);
std::string WriteTrack(const Track& t);

Sample SampleFromJson(const json::Json& v);
Track TrackFromJson(const json::Json& v);
// Parses the text first (strict JSON, bounded depth).
Track ReadTrack(std::string_view text);

}  // namespace tavrel::xcam
