#include "vision/xcam/look_record.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/json.h"
#include "vision/xcam/json_fields.h"
#include "vision/xcam/track_json.h"

namespace tavrel::xcam {
namespace {

[[noreturn]] void Bad(const char* key, const std::string& why) {
  throw Error("xcam: sample: \"" + std::string(key) + "\" " + why);
}

void PutQuantised(json::OrderedJson& o, const char* bytes_key, const char* scale_key, std::span<const float> v,
                  size_t size) {
  if (!v.empty() && v.size() != size) Bad(bytes_key, "has " + std::to_string(v.size()) + " values");
  Quantised q = Quant(v);
  if (!q.bytes.empty()) o[bytes_key] = base::Base64Encode(q.bytes);
  if (q.scale != 0) o[scale_key] = FloatJson(q.scale, "sample", scale_key);
}

// Moves the member out of the object; null when missing.
json::Json Take(json::Json& o, const char* key) {
  json::Json out;
  if (auto it = o.find(key); it != o.end()) {
    out = std::move(*it);
    o.erase(it);
  }
  return out;
}

}  // namespace

std::vector<float> ReadQuantised(std::optional<std::string_view> text, float s, const char* bytes_key,
                                 const char* scale_key, size_t size) {
  if (s < 0) Bad(scale_key, "is negative");
  if (!text) {
    if (s != 0) Bad(scale_key, "has no values");
    return {};
  }
  auto b = base::Base64Decode(*text);
  if (!b) Bad(bytes_key, "is not base64");
  if (!b->empty() && b->size() != size) Bad(bytes_key, "has " + std::to_string(b->size()) + " values");
  // Quant gives zero bytes only with scale 0 and never byte 0 beside a
  // scale; anything else did not come from it.
  bool fits = s == 0 ? std::all_of(b->begin(), b->end(), [](uint8_t x) { return x == 0; })
                     : std::none_of(b->begin(), b->end(), [](uint8_t x) { return x == 0; });
  if (!fits) Bad(bytes_key, "does not match its scale");
  return Dequant(*b, s);
}

namespace {

std::vector<float> ReadQuantisedJson(const json::Json& bytes, const json::Json& scale, const char* bytes_key,
                                     const char* scale_key, size_t size) {
  const float s = scale.is_null() ? 0 : FloatOf(scale, "sample", scale_key);
  if (bytes.is_null()) return ReadQuantised(std::nullopt, s, bytes_key, scale_key, size);
  if (!bytes.is_string()) Bad(bytes_key, "is not a text");
  return ReadQuantised(bytes.get_ref<const std::string&>(), s, bytes_key, scale_key, size);
}

json::OrderedJson QSampleJson(Sample s) {
  Floats deep = std::move(s.deep), colour = std::move(s.colour);
  s.deep.clear();
  s.colour.clear();
  json::OrderedJson o = SampleJson(s);
  PutQuantised(o, "dq", "ds", deep, kDeepValues);
  PutQuantised(o, "cq", "cs", colour, kColourValues);
  return o;
}

Sample QSampleFromJson(json::Json v) {
  if (!v.is_object()) throw Error("xcam: sample: not an object");
  json::Json dq = Take(v, "dq"), ds = Take(v, "ds"), cq = Take(v, "cq"), cs = Take(v, "cs");
  Sample s = SampleFromJson(v);
  if (!dq.is_null() || !ds.is_null()) s.deep = ReadQuantisedJson(dq, ds, "dq", "ds", kDeepValues);
  if (!cq.is_null() || !cs.is_null()) s.colour = ReadQuantisedJson(cq, cs, "cq", "cs", kColourValues);
  return s;
}

}  // namespace

Quantised Quant(std::span<const float> v) {
  Quantised q;
  float m = 0;
  for (float x : v) {
    // Casting a NaN or infinite value to a byte is undefined: such a vector
    // carries nothing worth keeping.
    if (!std::isfinite(x)) return {};
    m = std::max(m, std::fabs(x));
  }
  q.bytes.assign(v.size(), 0);
  if (m == 0) return q;
  q.scale = m;
  for (size_t i = 0; i < v.size(); ++i) {
    // Single precision throughout, clamped before the cast: rounding at
    // +-m can step just outside 1..255.
    float f = v[i] / m * 127.0f + 128.5f;
    q.bytes[i] = uint8_t(std::clamp(f, 1.0f, 255.0f));
  }
  return q;
}

std::vector<float> Dequant(std::span<const uint8_t> bytes, float scale) {
  // Each byte's quotient (b - 128) / 127, rounded to a float as the
  // division is: a lookup and one product a value, the same bits.
  static constexpr std::array<float, 256> kStep = [] {
    std::array<float, 256> step{};
    for (int b = 0; b < 256; ++b) step[size_t(b)] = float(b - 128) / 127.0f;
    return step;
  }();
  std::vector<float> out(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) out[i] = kStep[bytes[i]] * scale;
  return out;
}

std::vector<Sample> Spread(std::vector<Sample> samples, size_t n) {
  if (samples.size() <= n) return samples;
  std::vector<Sample> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(std::move(samples[samples.size() * i / n]));
  return out;
}

std::string PackTrack(Track t) {
  std::vector<Sample> samples = std::move(t.samples);
  t.samples.clear();
  json::OrderedJson o = TrackJson(t);
  if (!samples.empty()) {
    if (samples.size() > kMaxSamples) throw Error("xcam: track: \"q\" has too many samples");
    json::OrderedJson q = json::OrderedJson::array();
    for (Sample& s : samples) q.push_back(QSampleJson(std::move(s)));
    o["q"] = std::move(q);
  }
  return json::Dump(o);
}

Track UnpackTrack(std::string_view text) {
  if (std::optional<Track> t = ScanPackedTrack(text)) return std::move(*t);
  json::Json v = ParseRecord("track", text, kMaxTrackText);
  if (!v.is_object()) throw Error("xcam: track: not an object");
  json::Json q = Take(v, "q");
  Track t = TrackFromJson(std::move(v));
  if (!q.is_null()) {
    if (!q.is_array()) throw Error("xcam: track: \"q\" is not a list");
    if (q.size() > kMaxSamples) throw Error("xcam: track: \"q\" has too many samples");
    t.samples.clear();
    for (json::Json& s : q) t.samples.push_back(QSampleFromJson(std::move(s)));
  }
  return t;
}

}  // namespace tavrel::xcam
