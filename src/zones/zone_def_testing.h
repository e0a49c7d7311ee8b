// Test helpers for restricted-zone definitions: lookups answered from
// sets, and a small valid body to change one member of.
#pragma once

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

// n distinct consecutive dates from 2024-01-01, as "YYYY-MM-DD".
inline std::vector<std::string> Dates(size_t n) {
  std::vector<std::string> out;
  int y = 2024, m = 1, d = 1;
  while (out.size() < n) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", y, m, d);
    out.emplace_back(text);
    const int len = m == 2 ? (y % 4 == 0 ? 29 : 28) : (m == 4 || m == 6 || m == 9 || m == 11) ? 30 : 31;
    if (++d > len) {
      d = 1;
      if (++m > 12) m = 1, ++y;
    }
  }
  return out;
}

// An HTTP action whose headers hold secrets.
inline json::Json SecretPost(const std::string& url, const std::string& token) {
  return json::Json{
      {"kind", "http_post"},
      {"url", url},
      {"headers", {{"Authorization", "Bearer " + token}, {"X-Api-Key", token}, {"Accept", "text/plain"}}}};
}

// A body at every limit: 8 bindings (cam1..cam8, zone "door"; see
// LimitLookups), 14 windows, 366 exceptions, 8 rules of 8 HTTP actions with
// secret headers.
inline json::Json LimitBody() {
  json::Json bindings = json::Json::array(), windows = json::Json::array(), exceptions = json::Json::array();
  for (int i = 1; i <= 8; ++i) bindings.push_back({{"did", "cam" + std::to_string(i)}, {"zone_id", "door"}});
  for (int i = 0; i < 14; ++i) windows.push_back({{"days", {i % 7 + 1}}, {"from", "08:00"}, {"to", "18:00"}});
  for (const auto& date : Dates(366)) exceptions.push_back({{"date", date}, {"state", "supervised"}});
  json::Json rules = json::Json::array();
  for (int r = 0; r < 8; ++r) {
    json::Json actions = json::Json::array();
    for (int a = 0; a < 8; ++a) {
      actions.push_back(SecretPost("https://hooks.example.com/r" + std::to_string(r) + "/a" + std::to_string(a),
                                   "tok" + std::to_string(r * 8 + a)));
    }
    rules.push_back({{"name", "rule " + std::to_string(r)},
                     {"objects", {{"people", {{"who", "any"}}}, {"vehicles", json::Json::object()}}},
                     {"condition", {{"kind", "present"}, {"seconds", 30}}},
                     {"actions", std::move(actions)},
                     {"recipients", {"acc_1", "acc_2"}},
                     {"escalate", {{{"after_minutes", 5}, {"accounts", {"acc_3"}}}}}});
  }
  return json::Json{{"name", "Everything"},
                    {"did_zones", std::move(bindings)},
                    {"schedule", {{"open", std::move(windows)}, {"exceptions", std::move(exceptions)}}},
                    {"actions", json::Json::array({SecretPost("https://hooks.example.com/own", "own")})},
                    {"rules", std::move(rules)}};
}

// Lookups that know cam1..cam8, each with the zone "door".
inline FakeLookups LimitLookups() {
  FakeLookups l;
  for (int i = 1; i <= 8; ++i) l.cameras["cam" + std::to_string(i)] = {"door"};
  return l;
}

// {"name": "Pool", "did_zones": [{"did": "cam1", "zone_id": "door"}]}.
inline json::Json MinimalBody() {
  return json::Json{{"name", "Pool"}, {"did_zones", json::Json::array({{{"did", "cam1"}, {"zone_id", "door"}}})}};
}

}  // namespace tavrel::zones::testing
