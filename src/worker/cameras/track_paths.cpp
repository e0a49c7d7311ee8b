#include "worker/cameras/track_paths.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/json.h"
#include "store/review.h"
#include "store/training.h"
#include "worker/review/labelled_rows.h"

namespace tavrel::worker {

namespace {

// Below this size a coordinate's thousandths fit a double exactly and
// neighbouring thousandths are different doubles, so the shortest text
// that reads back is the thousandths themselves without trailing zeros.
constexpr double kExactThousandths = 1e9;

// The one number formatter of the path: half away from zero on the widened
// value, then the shortest round-trip text in fixed notation (never an
// exponent, which other readers of the column might not expect), with a
// negative zero and a value that is not finite written as 0.
void AppendCoordinate(std::string& out, float coordinate) {
  const double v = coordinate;
  const double k = v >= 0 ? std::trunc(v * 1000 + 0.5) : std::trunc(v * 1000 - 0.5);
  if (k == 0 || !std::isfinite(k)) {
    out += '0';
    return;
  }
  char buf[64];
  if (std::fabs(v) >= kExactThousandths) {
    // Floats this large are whole numbers; the general form is exact.
    out.append(buf, std::to_chars(buf, buf + sizeof buf, k / 1000, std::chars_format::fixed).ptr);
    return;
  }
  // Digits by hand: the general shortest-form search costs several times
  // more, and every stored point has six of these.
  const auto thousandths = static_cast<int64_t>(k);
  const uint64_t u = thousandths < 0 ? uint64_t(-thousandths) : uint64_t(thousandths);
  if (thousandths < 0) out += '-';
  out.append(buf, std::to_chars(buf, buf + sizeof buf, u / 1000).ptr);
  unsigned frac = unsigned(u % 1000);
  if (frac == 0) return;
  out += '.';
  for (int digits = 0; frac != 0 && digits < 3; ++digits) {
    out += char('0' + frac / 100);
    frac = frac % 100 * 10;
  }
}

}  // namespace

EncodedPath EncodePath(std::span<const vision::pipeline::PathPoint> points) {
  EncodedPath path;
  if (points.empty()) return path;
  path.start_ms = points.front().ts_ms;
  path.text.clear();
  path.text.reserve(points.size() * 48);
  path.text += '[';
  char buf[24];
  for (const auto& p : points) {
    if (path.text.size() > 1) path.text += ',';
    path.text += '[';
    // Wrapping subtraction: a clock that went far back gives a negative
    // offset, never undefined behaviour.
    const auto offset = static_cast<int64_t>(static_cast<uint64_t>(p.ts_ms) - static_cast<uint64_t>(path.start_ms));
    path.text.append(buf, std::to_chars(buf, buf + sizeof buf, offset).ptr);
    for (const float v : {p.x, p.y, p.box.x0, p.box.y0, p.box.x1, p.box.y1}) {
      path.text += ',';
      AppendCoordinate(path.text, v);
    }
    path.text += ']';
  }
  path.text += ']';
  return path;
}

namespace {

// JSON's white space.
void SkipSpace(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
}

bool Take(std::string_view s, size_t& i, char c) {
  SkipSpace(s, i);
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

bool Digits(std::string_view s, size_t& i) {
  const size_t from = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i > from;
}

// One finite JSON number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool Number(std::string_view s, size_t& i, double& out) {
  SkipSpace(s, i);
  const size_t from = i;
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!Digits(s, i)) {
    return false;
  }
  if (i < s.size() && s[i] == '.' && !Digits(s, ++i)) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!Digits(s, i)) return false;
  }
  const auto [end, ec] = std::from_chars(s.data() + from, s.data() + i, out);
  return ec == std::errc() && end == s.data() + i && std::isfinite(out);
}

}  // namespace

// A hand reader of the one form EncodePath writes: the sheet of an event
// reads every member's path, and a JSON tree per point cost most of it.
std::vector<PathPoint> DecodePath(std::string_view points, int64_t start_ms) {
  std::vector<PathPoint> out;
  size_t i = 0;
  if (!Take(points, i, '[')) return {};
  if (Take(points, i, ']')) {
    SkipSpace(points, i);
    return i == points.size() ? out : std::vector<PathPoint>{};
  }
  do {
    if (out.size() == kMaxPathPoints || !Take(points, i, '[')) return {};
    double v[7];
    for (size_t k = 0; k < 7; ++k) {
      if ((k > 0 && !Take(points, i, ',')) || !Number(points, i, v[k])) return {};
    }
    // Offsets past what a time can hold make the path unreadable.
    if (!Take(points, i, ']') || std::fabs(v[0]) > 1e15) return {};
    out.push_back({start_ms + static_cast<int64_t>(std::trunc(v[0])), v[1], v[2], v[3], v[4], v[5], v[6]});
  } while (Take(points, i, ','));
  if (!Take(points, i, ']')) return {};
  SkipSpace(points, i);
  if (i != points.size()) return {};
  return out;
}

json::OrderedJson TimelineTracks(store::Store& s, const store::EventClip& clip) {
  json::OrderedJson tracks = json::OrderedJson::array();
  std::vector<store::Event> rows;
  std::vector<store::TrackPath> paths;
  try {
    TaggedRows tagged = LabelledRows(s, store::Members(s, clip.event_id), {});
    rows = std::move(tagged.rows);
    std::erase_if(rows, [&](const store::Event& row) {
      auto tag = tagged.tags.find(row.id);
      return tag != tagged.tags.end() && tag->second.verdict == "not_a_person";
    });
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r.id);
    paths = store::TrackPaths(s, ids);
  } catch (const std::exception&) {
    return tracks;
  }
  for (const store::TrackPath& path : paths) {
    auto row = std::find_if(rows.begin(), rows.end(), [&](const store::Event& e) { return e.id == path.event_id; });
    if (row == rows.end()) continue;
    json::OrderedJson samples = json::OrderedJson::array();
    for (const PathPoint& p : DecodePath(path.points, path.start_ms)) {
      if (p.t_ms < clip.start_ms || p.t_ms > clip.end_ms) continue;
      samples.push_back({{"t", double(p.t_ms - clip.start_ms) / 1000.0},
                         {"x", p.x0},
                         {"y", p.y0},
                         {"w", p.x1 - p.x0},
                         {"h", p.y1 - p.y0},
                         {"fx", p.x},
                         {"fy", p.y}});
    }
    if (samples.empty()) continue;
    tracks.push_back(
        {{"id", row->id},
         {"kind", row->kind},
         {"label", row->label},
         {"person_id", row->person_id.empty() ? json::OrderedJson(nullptr) : json::OrderedJson(row->person_id)},
         {"samples", std::move(samples)}});
  }
  return tracks;
}

}  // namespace tavrel::worker
