#include "worker/cameras/zone_cameras.h"

#include "base/json.h"

namespace tavrel::worker {

std::vector<std::string> ZoneCameras(const std::string& definition) {
  std::vector<std::string> out;
  try {
    const json::Json d = json::Parse(definition);
    if (!d.is_object() || !d.contains("did_zones") || !d["did_zones"].is_array()) return out;
    for (const auto& b : d["did_zones"]) {
      if (b.is_object() && b.contains("did") && b["did"].is_string()) out.push_back(b["did"].get<std::string>());
    }
  } catch (const std::exception&) {
  }
  return out;
}

}  // namespace tavrel::worker
