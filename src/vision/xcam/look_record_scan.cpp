// ScanPackedTrack: the records PackTrack writes, read in one pass over the
// text. Anything else it leaves to UnpackTrack's strict reader, so every
// track it gives is the one that reader would give and every refusal keeps
// that reader's words.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "vision/xcam/json_fields.h"
#include "vision/xcam/look_record.h"
#include "vision/xcam/time_text.h"
#include "vision/xcam/track_json.h"

namespace tavrel::xcam {
namespace {

// Thrown where the text leaves the form PackTrack writes; never escapes.
struct Other {};

class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool AtEnd() const { return p_ == end_; }
  void Expect(char c) {
    if (p_ == end_ || *p_ != c) throw Other{};
    ++p_;
  }
  bool Take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // A text of printable ASCII without escapes: the same bytes as the
  // parser's string.
  std::string_view Text() {
    Expect('"');
    const char* start = p_;
    for (; p_ != end_ && *p_ != '"'; ++p_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c > 0x7e || c == '\\') throw Other{};
    }
    if (p_ == end_) throw Other{};
    std::string_view out(start, size_t(p_ - start));
    ++p_;
    return out;
  }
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
  bool Bool() {
    if (Word("true")) return true;
    if (Word("false")) return false;
    throw Other{};
  }
  // A number as the JSON parser gives it to FloatOf: an integer through
  // int64 (the parser's integers), any other through the correctly rounded
  // double (the parser's strtod); then FloatOf's checks.
  float Float() {
    const char* start = p_;
    Take('-');
    if (Take('0')) {
    } else if (p_ != end_ && *p_ >= '1' && *p_ <= '9') {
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
      if (p_ - start > 18) throw Other{};
      int64_t i = 0;
      std::from_chars(start, p_, i);
      d = double(i);
    } else {
      auto [end, ec] = std::from_chars(start, p_, d);
      if (ec != std::errc() || end != p_) throw Other{};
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

 private:
  bool Word(std::string_view w) {
    if (size_t(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }
  size_t Digits() {
    const char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return size_t(p_ - start);
  }

  const char* p_;
  const char* end_;
};

// Calls member(key) for each member of the object at the scanner; a key
// seen twice is another form (the parser keeps the last).
template <typename Member>
void Object(Scanner& s, Member member) {
  s.Expect('{');
  if (s.Take('}')) return;
  do {
    std::string_view key = s.Text();
    s.Expect(':');
    member(key);
  } while (s.Take(','));
  s.Expect('}');
}

// Marks key as seen in bits, refusing a second time.
void Once(uint32_t& bits, int bit) {
  if (bits & (1u << bit)) throw Other{};
  bits |= 1u << bit;
}

Point ScanPoint(Scanner& s) {
  Point p;
  uint32_t seen = 0;
  Object(s, [&](std::string_view key) {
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
  Object(s, [&](std::string_view key) {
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
  Object(s, [&](std::string_view key) {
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
