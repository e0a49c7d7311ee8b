// ScanPackedTrack: the records PackTrack writes, read in one pass over the
// text. Anything else it leaves to UnpackTrack's strict reader, so every
// track it gives is the one that reader would give and every refusal keeps
// that reader's words.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/json_scan.h"
#include "vision/xcam/json_fields.h"
#include "vision/xcam/look_record.h"
#include "vision/xcam/time_text.h"
#include "vision/xcam/track_json.h"

namespace tavrel::xcam {
namespace {

using Other = json::OtherForm;

// The shared compact scanner with the fields of a packed track.
class Scanner : public json::Scanner {
 public:
  using json::Scanner::Scanner;

  // A field text: at most kMaxText bytes.
  std::string Field() {
    std::string_view v = Text();
    if (v.size() > kMaxText) throw Other{};
    return std::string(v);
  }
  int64_t Time() {
    std::optional<int64_t> t = ParseTime(Text());
    if (!t) throw Other{};
    return *t;
  }
  // A number as the JSON parser gives it to FloatOf: an integer through
  // int64 (the parser's integers), any other through the correctly rounded
  // double (the parser's strtod); then FloatOf's checks.
  float Float() {
    const char* start = Here();
    Take('-');
    if (Take('0')) {
    } else if (!AtEnd() && *Here() >= '1' && *Here() <= '9') {
      Digits();
    } else {
      throw Other{};
    }
    bool integer = true;
    if (Take('.')) {
      integer = false;
      if (Digits() == 0) throw Other{};
    }
    if (Take('e') || Take('E')) {
      integer = false;
      if (!Take('+')) Take('-');
      if (Digits() == 0) throw Other{};
    }
    double d = 0;
    if (integer) {
      // Longer integers overflow into the parser's other number types.
      if (Here() - start > 18) throw Other{};
      int64_t i = 0;
      std::from_chars(start, Here(), i);
      d = double(i);
    } else {
      auto [end, ec] = std::from_chars(start, Here(), d);
      if (ec != std::errc() || end != Here()) throw Other{};
    }
    if (!std::isfinite(d) || std::fabs(d) > std::numeric_limits<float>::max()) throw Other{};
    return float(d);
  }
  // A list of floats of no value or exactly size values.
  std::vector<float> Floats(size_t size) {
    std::vector<float> out;
    Expect('[');
    if (Take(']')) return out;
    out.reserve(size);
    do {
      if (out.size() == size) throw Other{};
      out.push_back(Float());
    } while (Take(','));
    Expect(']');
    if (out.size() != size) throw Other{};
    return out;
  }
};

// Marks key as seen in bits, refusing a second time: a key seen twice is
// another form (the parser keeps the last).
void Once(uint32_t& bits, int bit) {
  if (bits & (1u << bit)) throw Other{};
  bits |= 1u << bit;
}

Point ScanPoint(Scanner& s) {
  Point p;
  uint32_t seen = 0;
  json::ScanObject(s, [&](std::string_view key) {
    if (key == "x") {
      Once(seen, 0);
      p.x = s.Float();
    } else if (key == "y") {
      Once(seen, 1);
      p.y = s.Float();
    } else {
      throw Other{};
    }
  });
  return p;
}

std::vector<float> Quantised(std::optional<std::string_view> bytes, float scale, const char* bytes_key,
                             const char* scale_key, size_t size) {
  try {
    return ReadQuantised(bytes, scale, bytes_key, scale_key, size);
  } catch (const Error&) {
    throw Other{};
  }
}

Sample ScanSample(Scanner& s) {
  Sample out;
  uint32_t seen = 0;
  std::optional<std::string_view> dq, cq;
  float ds = 0, cs = 0;
  json::ScanObject(s, [&](std::string_view key) {
    if (key == "at") {
      Once(seen, 0);
      out.at_ns = s.Time();
    } else if (key == "shape") {
      Once(seen, 1);
      out.shape = s.Floats(kShapeValues);
    } else if (key == "facing") {
      Once(seen, 2);
      out.facing = s.Field();
    } else if (key == "box_h") {
      Once(seen, 3);
      out.box_h = s.Float();
    } else if (key == "gray") {
      Once(seen, 4);
      out.gray = s.Bool();
    } else if (key == "view") {
      Once(seen, 5);
      out.view = s.Field();
    } else if (key == "elev") {
      Once(seen, 6);
      out.elev = s.Float();
    } else if (key == "scene") {
      Once(seen, 7);
      out.scene = s.Float();
    } else if (key == "sh_torso") {
      Once(seen, 8);
      out.shoulder_torso = s.Float();
    } else if (key == "dq") {
      Once(seen, 9);
      dq = s.Text();
    } else if (key == "ds") {
      Once(seen, 10);
      ds = s.Float();
    } else if (key == "cq") {
      Once(seen, 11);
      cq = s.Text();
    } else if (key == "cs") {
      Once(seen, 12);
      cs = s.Float();
    } else {
      throw Other{};  // plain "deep" and "colour" among them
    }
  });
  if (!(seen & 1u)) throw Other{};  // "at" is required
  if (seen & (3u << 9)) out.deep = Quantised(dq, ds, "dq", "ds", kDeepValues);
  if (seen & (3u << 11)) out.colour = Quantised(cq, cs, "cq", "cs", kColourValues);
  return out;
}

Track Scan(std::string_view text) {
  Scanner s(text);
  Track t;
  uint32_t seen = 0;
  const auto flag = [&](int bit, bool& v) {
    Once(seen, bit);
    v = s.Bool();
  };
  json::ScanObject(s, [&](std::string_view key) {
    if (key == "id") {
      Once(seen, 0);
      t.id = s.Field();
    } else if (key == "camera") {
      Once(seen, 1);
      t.camera = s.Field();
    } else if (key == "start") {
      Once(seen, 2);
      t.start_ns = s.Time();
    } else if (key == "end") {
      Once(seen, 3);
      t.end_ns = s.Time();
    } else if (key == "entry") {
      Once(seen, 4);
      t.entry = ScanPoint(s);
    } else if (key == "exit") {
      Once(seen, 5);
      t.exit = ScanPoint(s);
    } else if (key == "has_entry") {
      flag(6, t.has_entry);
    } else if (key == "has_exit") {
      flag(7, t.has_exit);
    } else if (key == "person") {
      Once(seen, 8);
      t.person = s.Field();
    } else if (key == "stranger") {
      flag(9, t.stranger);
    } else if (key == "tagged") {
      flag(10, t.tagged);
    } else if (key == "by") {
      Once(seen, 11);
      t.by = s.Field();
    } else if (key == "gait") {
      Once(seen, 12);
      t.gait = s.Floats(kGaitValues);
    } else if (key == "enrolled") {
      flag(13, t.enrolled);
    } else if (key == "open") {
      flag(14, t.open);
    } else if (key == "q") {
      Once(seen, 15);
      s.Expect('[');
      if (!s.Take(']')) {
        do {
          if (t.samples.size() == kMaxSamples) throw Other{};
          t.samples.push_back(ScanSample(s));
        } while (s.Take(','));
        s.Expect(']');
      }
    } else {
      throw Other{};  // plain "samples" among them
    }
  });
  if (!s.AtEnd()) throw Other{};
  // "start" and "end" are required, and the end never comes first.
  if ((seen & 0b1100) != 0b1100 || t.end_ns < t.start_ns) throw Other{};
  return t;
}

}  // namespace

std::optional<Track> ScanPackedTrack(std::string_view text) {
  if (text.size() > kMaxTrackText) return std::nullopt;
  try {
    return Scan(text);
  } catch (const Other&) {
    return std::nullopt;
  }
}

}  // namespace tavrel::xcam
