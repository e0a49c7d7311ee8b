// The four zone templates offered to the app. Each template is a zone
// request body without name and did_zones, which the client adds.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace tavrel::zones {

struct ZonePreset {
  std::string id{};
  bool siren = false;
  json::OrderedJson template_body{};  // JSON "template"
};

std::vector<ZonePreset> ZonePresets();
// {"id", "name_loc_key", "description_loc_key", "siren", "template"}.
json::OrderedJson ZonePresetJson(const ZonePreset& preset);
// The reply of GET /v1/restricted-zones/presets: {"items": [...], "next": null}.
json::OrderedJson ZonePresetsReply();

}  // namespace tavrel::zones
