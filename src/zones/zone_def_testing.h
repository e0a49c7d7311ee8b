// Test helpers for restricted-zone definitions: lookups answered from
// sets, and a small valid body to change one member of.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/json.h"
#include "zones/zone_validate.h"

namespace tavrel::zones::testing {

// Cameras with their tracking zone ids, groups and check-in points.
class FakeLookups : public ZoneLookups {
 public:
  std::map<std::string, std::set<std::string>> cameras{{"cam1", {"door", "yard"}}, {"cam2", {"door"}}};
  std::set<std::string> groups{"grp_0000000000000001", "grp_0000000000000002"};
  std::set<std::string> points{"cpt_00000000000000aa"};

  bool HasCamera(std::string_view did) override { return cameras.count(std::string(did)) != 0; }
  Regions TrackingZones(std::string_view did) override {
    Regions out;
    auto it = cameras.find(std::string(did));
    if (it != cameras.end()) {
      for (const auto& z : it->second) out[z] = nullptr;
    }
    return out;
  }
  bool HasGroup(std::string_view id) override { return groups.count(std::string(id)) != 0; }
  bool HasPoint(std::string_view id) override { return points.count(std::string(id)) != 0; }
};

// {"name": "Pool", "did_zones": [{"did": "cam1", "zone_id": "door"}]}.
inline json::Json MinimalBody() {
  return json::Json{{"name", "Pool"}, {"did_zones", json::Json::array({{{"did", "cam1"}, {"zone_id", "door"}}})}};
}

}  // namespace tavrel::zones::testing
