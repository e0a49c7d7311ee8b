#include "worker/stats/stats_query.h"

#include <algorithm>
#include <array>

#include "camid/camid.h"
#include "worker/events/event_query.h"

namespace tavrel::worker {
namespace {

constexpr std::array<std::string_view, 4> kNames = {"from_ms", "to_ms", "tz", "cameras"};

constexpr char kRange[] = "from_ms and to_ms are Unix milliseconds, from_ms ≤ to_ms";

bool ZoneChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '+' || c == '-';
}

}  // namespace

bool ZoneNameShape(std::string_view name) {
  if (name.empty() || name.size() > kMaxZoneNameChars || name == "Local") return false;
  // Every part between slashes holds at least one allowed character, so
  // "", "/x", "x/" and "x//y" are refused along with any dot.
  bool part_empty = true;
  for (char c : name) {
    if (c == '/') {
      if (part_empty) return false;
      part_empty = true;
    } else if (ZoneChar(c)) {
      part_empty = false;
    } else {
      return false;
    }
  }
  return !part_empty;
}

std::string CheckStatsQuery(const httpserver::QueryValues& query, StatsQuery& out) {
  std::array<const std::string*, kNames.size()> given{};
  for (const auto& [k, v] : query) {
    const auto it = std::find(kNames.begin(), kNames.end(), k);
    if (it == kNames.end() || given[it - kNames.begin()] != nullptr) return "unknown or repeated query parameter";
    given[it - kNames.begin()] = &v;
  }
  const auto [from_text, to_text, tz_text, cameras_text] = given;

  const auto from = from_text ? httpserver::QueryDecimal(*from_text, 1, kMaxTimeMs) : std::nullopt;
  const auto to = from && to_text ? httpserver::QueryDecimal(*to_text, *from, kMaxTimeMs) : std::nullopt;
  if (!to) return kRange;
  if (*to - *from >= kMaxStatsSpanMs) return "the range is at most 366 days";
  out.from_ms = *from;
  out.to_ms = *to;

  out.zone.reset();
  out.zone_name.clear();
  if (tz_text != nullptr) {
    // The shape is checked first: the database reads a file named after it.
    if (!ZoneNameShape(*tz_text)) return "tz is an IANA time zone name";
    try {
      out.zone = base::Zone::Named(*tz_text);
    } catch (const std::exception&) {
      return "tz is an IANA time zone name";
    }
    out.zone_name = *tz_text;
  }

  const auto normal = [](std::string_view did) {
    auto [id, ok] = camid::Normalize(did);
    return ok && id == did;
  };
  if (!List(cameras_text ? std::string_view(*cameras_text) : std::string_view(), normal, out.cameras)) {
    return "cameras are camera ids, comma separated";
  }
  std::sort(out.cameras.begin(), out.cameras.end());
  out.cameras.erase(std::unique(out.cameras.begin(), out.cameras.end()), out.cameras.end());
  return "";
}

}  // namespace tavrel::worker
