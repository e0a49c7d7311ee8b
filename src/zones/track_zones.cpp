#include "zones/track_zones.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "vision/geom/error.h"
#include "vision/geom/json_text.h"
#include "vision/geom/number.h"

namespace tavrel::zones {
namespace geom = vision::geom;
namespace {

// A text member; null and absent read as empty. Throws for another type.
std::string TextOf(const json::Json& zone, const char* key) {
  auto it = zone.find(key);
  if (it == zone.end() || it->is_null()) return "";
  return json::AsString(*it, key);
}

// One stored zone; none when a member it reads has the wrong type.
std::optional<TrackZone> Decode(const json::Json& value) {
  if (!value.is_object()) return std::nullopt;
  try {
    auto id = value.find("id");
    if (id == value.end() || !id->is_string()) return std::nullopt;
    TrackZone z;
    z.id = id->get<std::string>();
    z.name = TextOf(value, "name");
    z.color = TextOf(value, "color");
    if (auto p = value.find("polygon"); p != value.end() && !p->is_null()) z.polygon = geom::PointsFromJson(*p);
    // The shape members go to the zone reader, which knows their form.
    json::Json shapes = json::Json::object();
    for (const char* key : {"include", "exclude", "aspect"}) {
      if (auto m = value.find(key); m != value.end()) shapes[key] = *m;
    }
    z.shapes = geom::Zone::FromJson(shapes);
    return z;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void AppendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) throw geom::Error("a zone has finite numbers only");
  geom::AppendG(out, v);
}

void AppendShapes(std::string& out, std::string_view key, const std::vector<geom::Shape>& shapes) {
  if (shapes.empty()) return;
  out += ",\"";
  out += key;
  out += "\":[";
  for (size_t i = 0; i < shapes.size(); ++i) {
    if (i > 0) out += ',';
    out += shapes[i].ToJson();
  }
  out += ']';
}

}  // namespace

bool ValidTrackZoneID(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::optional<std::string> ZoneColor(std::string_view color) {
  if (color.empty()) return std::string();
  for (std::string_view c : kZoneColors) {
    if (base::EqualFold(color, c)) return std::string(c);
  }
  return std::nullopt;
}

std::string TrackZoneJson(const TrackZone& zone) {
  std::string out = "{\"id\":" + json::Dump(json::Json(zone.id)) + ",\"name\":" + json::Dump(json::Json(zone.name));
  if (!zone.color.empty()) out += ",\"color\":" + json::Dump(json::Json(zone.color));
  if (!zone.polygon.empty()) {
    out += ",\"polygon\":[";
    for (size_t i = 0; i < zone.polygon.size(); ++i) {
      if (i > 0) out += ',';
      out += '[';
      AppendNumber(out, zone.polygon[i].x);
      out += ',';
      AppendNumber(out, zone.polygon[i].y);
      out += ']';
    }
    out += ']';
  }
  AppendShapes(out, "include", zone.shapes.include);
  AppendShapes(out, "exclude", zone.shapes.exclude);
  if (zone.shapes.aspect != 0) {
    out += ",\"aspect\":";
    AppendNumber(out, zone.shapes.aspect);
  }
  out += '}';
  return out;
}

std::vector<TrackZone> StoredTrackZones(std::string_view tracking) {
  std::vector<TrackZone> out;
  if (tracking.empty()) return out;
  json::Json doc;
  try {
    // The geometry's reader: a number too large for a double spoils only
    // the zone that holds it, not the whole document.
    doc = geom::ParseText(tracking);
  } catch (const std::exception&) {
    return out;
  }
  if (!doc.is_object()) return out;
  auto zones = doc.find("zones");
  if (zones == doc.end() || !zones->is_array()) return out;
  for (const auto& value : *zones) {
    if (auto z = Decode(value)) out.push_back(std::move(*z));
  }
  return out;
}

geom::Zone ShapesOf(const TrackZone& zone) {
  if (zone.shapes.include.empty() && !zone.polygon.empty()) return geom::PolygonZone(zone.polygon);
  return zone.shapes;
}

geom::RegionPtr Region(const TrackZone& zone) {
  geom::Zone shapes = ShapesOf(zone);
  if (shapes.include.empty()) return nullptr;
  try {
    return shapes.Compile();
  } catch (const std::exception&) {
    return nullptr;  // a stored zone the geometry cannot use contains nothing
  }
}

Regions ZoneRegions(std::string_view tracking) {
  Regions out;
  for (const TrackZone& z : StoredTrackZones(tracking)) out.insert_or_assign(z.id, Region(z));
  return out;
}

}  // namespace tavrel::zones
