#include "worker/cameras/track_paths.h"

#include <algorithm>
#include <cmath>

#include "base/json.h"
#include "store/review.h"
#include "store/training.h"
#include "worker/review/labelled_rows.h"

namespace tavrel::worker {

std::vector<PathPoint> DecodePath(std::string_view points, int64_t start_ms) {
  std::vector<PathPoint> out;
  try {
    const json::Json list = json::Parse(points);
    if (!list.is_array() || list.size() > kMaxPathPoints) return {};
    for (const json::Json& p : list) {
      if (!p.is_array() || p.size() != 7) return {};
      double v[7];
      for (size_t i = 0; i < 7; ++i) {
        if (!p[i].is_number() || !std::isfinite(p[i].get<double>())) return {};
        v[i] = p[i].get<double>();
      }
      // Offsets past what a time can hold make the path unreadable.
      if (std::fabs(v[0]) > 1e15) return {};
      out.push_back({start_ms + static_cast<int64_t>(std::floor(v[0] + 0.5)), v[1], v[2], v[3], v[4], v[5], v[6]});
    }
  } catch (const std::exception&) {
    return {};
  }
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
    tracks.push_back({{"id", row->id},
                      {"kind", row->kind},
                      {"label", row->label},
                      {"person_id", row->person_id.empty() ? json::OrderedJson(nullptr) : json::OrderedJson(row->person_id)},
                      {"samples", std::move(samples)}});
  }
  return tracks;
}

}  // namespace tavrel::worker
