#include "check.h"

namespace tavrel::host {

json::Json CheckJson(const Check& c) {
  json::Json j = {{"id", c.id}, {"state", c.state}};
  if (!c.reason.empty()) j["reason"] = c.reason;
  if (!c.value.empty()) j["value"] = c.value;
  if (c.number != 0) j["number"] = c.number;
  if (!c.actions.empty()) j["actions"] = c.actions;
  return j;
}

json::Json ChecksJson(const std::vector<Check>& checks) {
  json::Json out = json::Json::array();
  for (const auto& c : checks) out.push_back(CheckJson(c));
  return out;
}

}  // namespace tavrel::host
