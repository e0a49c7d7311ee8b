#include "worker/tracking/tracking_settings.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <set>
#include <utility>

#include "base/coco.h"
#include "base/names.h"
#include "rules/schedule.h"
#include "vision/geom/number.h"
#include "zones/track_zones.h"
#include "zones/zone_shapes.h"

namespace tavrel::worker {
namespace {

using json::Json;

constexpr char kMsgLimits[] = "sensitivity 0..1, night from/to HH:MM, at most 8 zones";
constexpr char kMsgZoneBody[] = "a zone is {id, name, polygon} or {id, name, include, exclude?, aspect?}";
constexpr char kMsgAnimals[] = "detect.animals holds an unknown or repeated label";
constexpr char kMsgZoneIds[] = "zones need distinct ids and names of 1 to 64 characters";

std::string ColorMessage() {
  std::string out = "color is one of ";
  for (size_t i = 0; i < zones::kZoneColors.size(); ++i) {
    if (i > 0) out += ", ";
    out += zones::kZoneColors[i];
  }
  return out;
}

TrackingBody::Detect ReadDetect(const Json& value) {
  json::ObjectReader r(value);
  TrackingBody::Detect d;
  d.person = r.Optional<bool>("person").value_or(false);
  d.vehicle = r.Optional<bool>("vehicle").value_or(false);
  d.motion = r.Optional<bool>("motion").value_or(false);
  d.animals = r.Optional<std::vector<std::string>>("animals");
  // The reply's derived lists: a client may send its copy back; never kept.
  r.Optional<std::vector<std::string>>("animals_auto");
  r.Optional<std::vector<std::string>>("animals_tracked");
  r.Finish();
  return d;
}

TrackingBody::Night ReadNight(const Json& value) {
  json::ObjectReader r(value);
  TrackingBody::Night n;
  n.stranger_alert = r.Optional<bool>("stranger_alert").value_or(false);
  n.from = r.Optional<std::string>("from").value_or("");
  n.to = r.Optional<std::string>("to").value_or("");
  r.Finish();
  return n;
}

bool KnownAnimal(std::string_view label) {
  return std::find(base::kAnimalLabels.begin(), base::kAnimalLabels.end(), label) != base::kAnimalLabels.end();
}

std::string Quoted(const std::string& text) { return json::Dump(Json(text)); }

const char* Bool(bool v) { return v ? "true" : "false"; }

// The one encoding of the document, members in the stored order.
std::string Encode(const TrackingBody& body, const std::vector<std::string>& animals,
                   const std::vector<zones::TrackZone>& kept) {
  std::string out = "{\"enabled\":";
  out += Bool(body.enabled);
  out += ",\"detect\":{\"person\":";
  out += Bool(body.detect.person);
  out += ",\"vehicle\":";
  out += Bool(body.detect.vehicle);
  out += ",\"motion\":";
  out += Bool(body.detect.motion);
  out += ",\"animals\":[";
  for (size_t i = 0; i < animals.size(); ++i) {
    if (i > 0) out += ',';
    out += Quoted(animals[i]);
  }
  out += "]},\"sensitivity\":";
  vision::geom::AppendG(out, body.sensitivity);  // finite: checked in 0..1
  out += ",\"night\":";
  if (body.night) {
    out += "{\"stranger_alert\":";
    out += Bool(body.night->stranger_alert);
    out += ",\"from\":" + Quoted(body.night->from) + ",\"to\":" + Quoted(body.night->to) + "}";
  } else {
    out += "null";
  }
  out += ",\"zones\":";
  if (kept.empty()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < kept.size(); ++i) {
      if (i > 0) out += ',';
      out += zones::TrackZoneJson(kept[i]);
    }
    out += ']';
  }
  out += '}';
  return out;
}

}  // namespace

TrackingBody DecodeTrackingBody(const Json& value) {
  json::ObjectReader r(value);
  TrackingBody b;
  b.enabled = r.Optional<bool>("enabled").value_or(false);
  if (auto detect = r.Raw("detect")) b.detect = ReadDetect(*detect);
  b.sensitivity = r.Optional<double>("sensitivity").value_or(0);
  if (auto night = r.Raw("night")) b.night = ReadNight(*night);
  b.zones = r.Items("zones");
  r.Finish();
  return b;
}

std::variant<std::string, TrackingRefusal> UpdatedTracking(const TrackingBody& body, std::string_view stored) {
  if (body.zones.size() > kMaxTrackingZones) return TrackingRefusal{"invalid_request", kMsgLimits};

  std::map<std::string, vision::geom::Zone> previous;
  for (const zones::TrackZone& z : zones::StoredTrackZones(stored)) previous.insert_or_assign(z.id, zones::ShapesOf(z));

  std::vector<zones::TrackZone> kept;
  for (const Json& value : body.zones) {
    zones::TrackZoneIn in;
    try {
      zones::DecodeZoneIn(value, in);
    } catch (const zones::ShapeError& e) {
      return TrackingRefusal{"invalid_shape", e.Msg()};
    } catch (const std::exception&) {
      return TrackingRefusal{"invalid_request", kMsgZoneBody};
    }
    zones::ResolvedZone resolved;
    try {
      auto before = previous.find(in.id);
      resolved = in.zone.Resolve(before == previous.end() ? std::nullopt : std::optional(before->second));
    } catch (const zones::ShapeError& e) {
      return TrackingRefusal{"invalid_shape", e.Msg()};
    }
    std::optional<std::string> color = zones::ZoneColor(in.color);
    if (!color) return TrackingRefusal{"invalid_request", ColorMessage()};
    kept.push_back(zones::TrackZone{std::move(in.id), std::move(in.name), std::move(*color),
                                    std::move(resolved.polygon), std::move(resolved.shapes)});
  }

  const bool sensitivity_ok = body.sensitivity >= 0 && body.sensitivity <= 1;
  const bool night_ok =
      !body.night || (rules::ParseClock(body.night->from).has_value() && rules::ParseClock(body.night->to).has_value());
  if (!sensitivity_ok || !night_ok) return TrackingRefusal{"invalid_request", kMsgLimits};

  const std::vector<std::string> animals = body.detect.animals.value_or(std::vector<std::string>{});
  std::set<std::string_view> seen_labels;
  for (const std::string& label : animals) {
    if (!KnownAnimal(label) || !seen_labels.insert(label).second)
      return TrackingRefusal{"invalid_request", kMsgAnimals};
  }

  std::set<std::string_view> seen_ids;
  for (const zones::TrackZone& z : kept) {
    if (!zones::ValidTrackZoneID(z.id) || !seen_ids.insert(z.id).second || !base::ValidUserName(z.name)) {
      return TrackingRefusal{"invalid_request", kMsgZoneIds};
    }
  }
  return Encode(body, animals, kept);
}

Json TrackingView(std::string_view text, const std::vector<std::string>& animals_auto) {
  Json view = json::Parse(text.empty() ? zones::kDefaultTracking : text);
  if (!view.is_object()) throw json::DecodeError("tracking: the stored settings are not an object");
  if (auto detect = view.find("detect"); detect != view.end() && detect->is_object()) {
    auto animals = detect->find("animals");
    if (animals == detect->end() || animals->is_null()) {
      (*detect)["animals"] = Json::array();
      animals = detect->find("animals");
    }
    std::set<std::string> wanted(animals_auto.begin(), animals_auto.end());
    if (animals->is_array()) {
      for (const Json& item : *animals) {
        if (item.is_string()) wanted.insert(item.get<std::string>());
      }
    }
    Json tracked = Json::array();
    for (std::string_view label : base::kAnimalLabels) {
      if (wanted.contains(std::string(label))) tracked.push_back(std::string(label));
    }
    (*detect)["animals_auto"] = animals_auto;
    (*detect)["animals_tracked"] = std::move(tracked);
  }
  if (auto list = view.find("zones"); list != view.end() && list->is_array()) {
    for (Json& zone : *list) zones::WithOutline(zone);
  }
  return view;
}

}  // namespace tavrel::worker
