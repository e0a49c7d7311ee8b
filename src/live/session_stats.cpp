#include "live/session_stats.h"

#include <nlohmann/json.hpp>

namespace tavrel::live {

bool AppReportBad(const std::map<std::string, AppTileStats>& tiles) {
  for (const auto& [id, t] : tiles) {
    if (t.max_gap_ms > 1000) return true;
    // 128 bits: a viewer may send any number.
    if (t.received > 0 && static_cast<__int128>(t.received) < 10 * static_cast<__int128>(t.late)) return true;
  }
  return false;
}

std::optional<PathStats> ParsePath(const std::string& selected) {
  size_t a = selected.find('/');
  size_t b = a == std::string::npos ? a : selected.find('/', a + 1);
  if (b == std::string::npos) return std::nullopt;
  PathStats p{selected.substr(0, a), selected.substr(a + 1, b - a - 1), selected.substr(b + 1), false};
  if (p.local.empty() || p.remote.empty()) return std::nullopt;
  p.relay = p.local == "relay" || p.remote == "relay";
  return p;
}

std::string StatsMessage(const BwControl& bw, const std::map<std::string, SlotTile>& tiles,
                         const std::optional<PathStats>& path) {
  nlohmann::ordered_json j;
  j["type"] = "stats";
  j["queue_ms"] = bw.delay().count();
  if (auto est = static_cast<int64_t>(bw.estimate()); est != 0) j["bandwidth"] = est;
  if (bw.rtt().count() != 0) j["rtt_ms"] = bw.rtt().count();
  j["network"] = bw.weak() ? "weak" : "ok";
  if (path) {
    j["path"] = {{"local", path->local}, {"remote", path->remote}, {"protocol", path->protocol}};
    if (path->relay) j["path"]["relay"] = true;
  }
  auto& out = j["tiles"] = nlohmann::ordered_json::object();
  for (const auto& [id, t] : tiles) {
    nlohmann::ordered_json tile;
    tile["bitrate"] = t.bitrate;
    tile["sent"] = t.sent;
    tile["dropped"] = t.dropped;
    tile["skipped"] = t.skipped;
    tile["queue_ms"] = t.queue_ms;
    if (t.start) tile["start"] = SlotStartJson(*t.start);
    out[id] = std::move(tile);
  }
  return j.dump();
}

}  // namespace tavrel::live
