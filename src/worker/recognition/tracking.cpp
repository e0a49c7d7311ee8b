#include "worker/recognition/tracking.h"

#include <exception>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "store/locks.h"
#include "worker/recognition/animals.h"
#include "zones/track_zones.h"

namespace tavrel::worker {
namespace {

// Members read leniently: absent or null keep the zero value; another type
// throws, so the document counts as undecodable.
template <typename T>
T Read(const json::Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return T{};
  return json::Convert<T>(*it, key);
}

}  // namespace

std::pair<analysis::Tracking, bool> TrackingOf(store::Store& s, const std::string& did, std::string_view text) {
  analysis::Tracking t;
  std::vector<std::string> own;
  try {
    const json::Json doc = json::Parse(text.empty() ? zones::kDefaultTracking : text);
    if (!doc.is_object()) return {};
    t.enabled = Read<bool>(doc, "enabled");
    t.sensitivity = Read<double>(doc, "sensitivity");
    if (auto detect = doc.find("detect"); detect != doc.end() && !detect->is_null()) {
      if (!detect->is_object()) return {};
      t.person = Read<bool>(*detect, "person");
      t.vehicle = Read<bool>(*detect, "vehicle");
      own = Read<std::vector<std::string>>(*detect, "animals");
    }
  } catch (const std::exception&) {
    return {};
  }
  for (const zones::TrackZone& z : zones::StoredTrackZones(text)) t.zones.push_back({z.id, zones::Region(z)});
  t.animals = EffectiveAnimals(s, did, own);
  return {std::move(t), true};
}

std::pair<analysis::Tracking, bool> AnalysisTracking(store::Store& s, const std::string& did) {
  std::string text;
  try {
    text = store::GetTracking(s, did);
  } catch (const std::exception&) {
    return {};
  }
  return TrackingOf(s, did, text);
}

}  // namespace tavrel::worker
