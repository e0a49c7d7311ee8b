#include "worker/harvest/harvest_view.h"

#include <cstdio>

#include "base/json.h"
#include "vision/models/sha256.h"
#include "worker/frames/frame_meta_json.h"
#include "worker/harvest/walks.h"

namespace tavrel::worker {
namespace {

const char* Bool(bool b) { return b ? "true" : "false"; }

json::OrderedJson CountsJson(const std::map<std::string, int64_t>& m) {
  json::OrderedJson o = json::OrderedJson::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

std::map<std::string, int64_t> CountsOf(const json::Json& v) {
  if (!v.is_object()) throw json::DecodeError("json: counts are not an object");
  std::map<std::string, int64_t> out;
  for (const auto& [k, n] : v.items()) out[k] = json::AsInt64(n, "count");
  return out;
}

}  // namespace

std::string FrameID(std::string_view track_id, int64_t ms) {
  return "frm_" + vision::models::Sha256::Of(std::string(track_id) + "|" + std::to_string(ms)).substr(0, 16);
}

std::string HarvestSig(bool pose, bool gate, std::span<const ClipPart> parts, std::span<const PersonTrack> tracks) {
  std::string text = std::string("v1 pose=") + Bool(pose) + " gate=" + Bool(gate);
  for (const auto& p : parts) text += " clip=" + std::to_string(p.start_ms) + "-" + std::to_string(p.end_ms);
  for (const auto& t : tracks) {
    text += " " + t.track_id + ":" + std::to_string(t.end_ms) + ":" + std::to_string(t.path.size()) + ":" +
            Bool(t.face.has_value());
    if (t.picture) text += ":" + std::to_string(t.picture->ts_ms);
  }
  return vision::models::Sha256::Of(text).substr(0, 24);
}

std::string HarvestMetaText(const std::map<std::string, Walk>& walks, const HarvestStats& st) {
  json::OrderedJson o = json::OrderedJson::object();
  if (!walks.empty()) {
    json::OrderedJson w = json::OrderedJson::object();
    for (const auto& [id, walk] : walks) w[id] = WalkJson(walk);
    o["walks"] = std::move(w);
  }
  o["stats"] = {
      {"decoded", st.decoded},         {"looked", st.looked}, {"kept", st.kept}, {"dropped", CountsJson(st.dropped)},
      {"views", CountsJson(st.views)}, {"ms", st.ms}};
  return json::Dump(o);
}

std::optional<HarvestMeta> ParseHarvestMeta(std::string_view text) {
  try {
    const json::Json v = json::Parse(text);
    if (!v.is_object()) return std::nullopt;
    HarvestMeta out;
    const auto& st = v.at("stats");
    if (!st.is_object()) return std::nullopt;
    out.stats.decoded = json::AsInt64(st.at("decoded"), "decoded");
    out.stats.looked = json::AsInt64(st.at("looked"), "looked");
    out.stats.kept = json::AsInt64(st.at("kept"), "kept");
    out.stats.dropped = CountsOf(st.at("dropped"));
    out.stats.views = CountsOf(st.at("views"));
    out.stats.ms = json::AsInt64(st.at("ms"), "ms");
    if (v.contains("walks")) {
      const auto& ws = v.at("walks");
      if (!ws.is_object()) return std::nullopt;
      for (const auto& [id, jw] : ws.items()) {
        auto w = ParseWalk(jw);
        if (!w) return std::nullopt;
        out.walks.emplace(id, std::move(*w));
      }
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

HarvestView LoadHarvest(store::Store& s, std::string_view event_id, const store::Harvest& row) {
  const auto frames = store::EventFrames(s, event_id);
  HarvestView v;
  v.state = row.state;
  if (auto meta = ParseHarvestMeta(row.meta)) {
    v.stats = std::move(meta->stats);
    v.walks = std::move(meta->walks);
  }
  for (const auto& f : frames) {
    auto m = ParseFrameMeta(f.meta);
    if (!m) continue;
    v.tracks[f.track_id].push_back({f.id, f.track_id, f.ts_ms, std::move(*m)});
  }
  return v;
}

}  // namespace tavrel::worker
