// The once-a-second statistics report of a session (JSON on the "state"
// channels, topic "stats") and the viewer's own playback report.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "live/bw_control.h"
#include "live/slot.h"

namespace tavrel::live {

// One tile of the viewer's "stats" message.
struct AppTileStats {
  int64_t received = 0, late = 0, max_gap_ms = 0;
  int64_t buffer_ms = 0;  // kept, used by no rule
};
inline constexpr size_t kMaxAppTiles = 32;
// Bad: a gap over 1 s, or fewer than ten frames received per late one.
bool AppReportBad(const std::map<std::string, AppTileStats>& tiles);

struct PathStats {
  std::string local, remote, protocol;
  bool relay = false;
};
// From a selected path "<local type>/<remote type>/<protocol>".
std::optional<PathStats> ParsePath(const std::string& selected);

std::string StatsMessage(const BwControl& bw, const std::map<std::string, SlotTile>& tiles,
                         const std::optional<PathStats>& path);

}  // namespace tavrel::live
