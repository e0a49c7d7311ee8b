#include "zones/zone_shapes.h"

#include <exception>
#include <utility>

#include "base/json_type_error.h"
#include "base/text.h"
#include "vision/geom/error.h"
#include "vision/geom/json_text.h"
#include "vision/geom/outline.h"

namespace tavrel::zones {
namespace geom = vision::geom;
namespace {

using json::Json;

constexpr char kMsgBothForms[] = "send shapes or include / exclude, not both";
constexpr char kMsgShapeItem[] = "shapes are objects with type and mode";
constexpr char kMsgShapeMode[] = "a shape's mode is include or exclude";
constexpr char kMsgShapeType[] = "a shape is rect, ellipse or polygon";
constexpr char kMsgPolygonPoints[] = "polygon is [[x, y], \u2026]";
constexpr char kMsgAspectZero[] = "aspect is left out or 0.25 to 4";
constexpr char kMsgOutline[] = "polygon, when sent with include, is the zone's outline as the worker returns it";
constexpr char kMsgExcludeAlone[] = "exclude and aspect go with include";
constexpr char kMsgNoZone[] = "a zone is a polygon or include shapes";
constexpr std::string_view kFirstInclude = "include[0]: ";

std::vector<geom::Shape> ShapeList(const Json& value, std::string_view key) {
  if (!value.is_array()) throw json::TypeError(std::string(key));
  std::vector<geom::Shape> out;
  out.reserve(value.size());
  // The shape reader's own faults are geometry errors, answered as they are.
  for (const Json& item : value) out.push_back(geom::Shape::FromJson(item));
  return out;
}

double NumberOf(const Json& value, const std::string& path) {
  // A number too large for a double arrives as a string from ParseText.
  if (!value.is_number()) throw json::TypeError(path);
  return value.get<double>();
}

// Reads one member of the zone body into zone; false for a key that is not
// a zone member.
bool ReadZoneMember(const std::string& key, const Json& value, ZoneIn& zone) {
  if (key == "polygon") {
    if (!value.is_null()) zone.polygon = value;
  } else if (key == "include" || key == "exclude") {
    if (!value.is_null()) (key == "include" ? zone.include : zone.exclude) = ShapeList(value, key);
  } else if (key == "shapes") {
    if (value.is_null()) return true;
    if (!value.is_array()) throw json::TypeError(key);
    zone.shapes.emplace(value.begin(), value.end());
  } else if (key == "aspect") {
    if (!value.is_null()) zone.aspect = NumberOf(value, key);
  } else {
    return false;
  }
  return true;
}

ShapeBox ReadBox(const Json& value) {
  if (!value.is_object()) throw json::TypeError("box");
  ShapeBox box;
  for (const auto& [key, member] : value.items()) {
    // Box members are matched without regard to case, as clients send them.
    std::string lower = base::Lower(key);
    double* field = lower == "x"   ? &box.x
                    : lower == "y" ? &box.y
                    : lower == "w" ? &box.w
                    : lower == "h" ? &box.h
                                   : nullptr;
    if (field == nullptr) throw json::DecodeError("json: unknown field \"" + key + "\"");
    if (member.is_null()) continue;
    *field = NumberOf(member, "box." + lower);
  }
  return box;
}

// A type error inside one of the zone members is the zone's own refusal.
bool IsZonePath(const std::string& path) {
  for (std::string_view key : {"polygon", "include", "exclude", "shapes", "aspect", "box"}) {
    if (path == key) return true;
    if (path.size() > key.size() && path.starts_with(key) && (path[key.size()] == '.' || path[key.size()] == '[')) {
      return true;
    }
  }
  return false;
}

// Runs the reader and translates its faults as DecodeZoneIn promises.
template <class F>
void Translated(F&& read) {
  try {
    read();
  } catch (const geom::Error& e) {
    throw ShapeError(e.Msg());
  } catch (const json::TypeError& e) {
    if (IsZonePath(e.path())) throw ShapeError(kMsgZoneTypes);
    throw;
  }
}

void RequireObject(const Json& body) {
  if (!body.is_object())
    throw json::DecodeError("json: a zone body is an object, not " + std::string(body.type_name()));
}

std::string TextMember(const Json& value, const std::string& key) {
  if (value.is_null()) return "";
  if (!value.is_string()) throw json::TypeError(key);
  return value.get<std::string>();
}

// Text that is not JSON is a fault of the body, not of its shapes.
Json ParsedBody(std::string_view body) {
  try {
    return geom::ParseText(body);
  } catch (const geom::Error& e) {
    throw json::DecodeError(e.Msg());
  }
}

Json PointsJson(const std::vector<geom::Point>& points) {
  Json out = Json::array();
  for (const geom::Point& p : points) out.push_back(Json::array({p.x, p.y}));
  return out;
}

}  // namespace

geom::Zone ResolvedZone::AsZone() const { return IsPolygon() ? geom::PolygonZone(polygon) : shapes; }

void ZoneIn::FromShapes() {
  if (!shapes) return;
  if (include || exclude) throw ShapeError(kMsgBothForms);
  std::vector<Json> items = std::move(*shapes);
  shapes.reset();
  include.emplace();
  for (Json& item : items) {
    if (!item.is_object()) throw ShapeError(kMsgShapeItem);
    auto mode = item.find("mode");
    if (mode == item.end() || !mode->is_string() || (*mode != "include" && *mode != "exclude")) {
      throw ShapeError(kMsgShapeMode);
    }
    bool is_include = *mode == "include";
    item.erase(mode);
    geom::Shape shape;
    try {
      shape = geom::Shape::FromJson(item);
    } catch (const geom::Error& e) {
      throw ShapeError(e.Msg());
    } catch (const std::exception&) {
      throw ShapeError(kMsgShapeType);
    }
    if (is_include) {
      include->push_back(std::move(shape));
    } else {
      if (!exclude) exclude.emplace();
      exclude->push_back(std::move(shape));
    }
  }
}

ResolvedZone ZoneIn::Resolve(const std::optional<geom::Zone>& previous) {
  FromShapes();
  std::optional<std::vector<geom::Point>> points;
  if (polygon) {
    try {
      points = geom::PointsFromJson(*polygon);
    } catch (const std::exception&) {
      throw ShapeError(kMsgPolygonPoints);
    }
  }
  ResolvedZone out;
  if (include) {
    if (aspect && *aspect == 0) throw ShapeError(kMsgAspectZero);
    geom::Zone zone{*include, exclude.value_or(std::vector<geom::Shape>{}), aspect.value_or(0)};
    try {
      zone.Validate();
    } catch (const geom::Error& e) {
      throw ShapeError(e.Msg());
    }
    if (points && !geom::SameOutline(zone.Outline(), *points)) throw ShapeError(kMsgOutline);
    out.shapes = std::move(zone);
    return out;
  }
  if (!points) throw ShapeError(kMsgNoZone);
  if (exclude || aspect) throw ShapeError(kMsgExcludeAlone);
  if (previous && !previous->IsPolygon()) {
    // A client that knows only polygons sends back the outline it was
    // shown: the stored shapes stay.
    bool same = false;
    try {
      same = geom::SameOutline(previous->Outline(), *points);
    } catch (const std::exception&) {
      same = false;  // a stored zone without an outline matches nothing
    }
    if (same) {
      out.shapes = *previous;
      return out;
    }
  }
  try {
    geom::PolygonZone(*points).Validate();
  } catch (const geom::Error& e) {
    std::string msg = e.Msg();
    if (std::string_view(msg).starts_with(kFirstInclude)) msg.erase(0, kFirstInclude.size());
    throw ShapeError(msg);
  }
  out.polygon = std::move(*points);
  return out;
}

std::optional<geom::Zone> LockShape::Geometry() const {
  if (zone.include && !zone.include->empty()) {
    return geom::Zone{*zone.include, zone.exclude.value_or(std::vector<geom::Shape>{}), zone.aspect.value_or(0)};
  }
  if (!zone.polygon) return std::nullopt;
  try {
    return geom::PolygonZone(geom::PointsFromJson(*zone.polygon));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void DecodeZoneIn(const Json& body, LockShape& out) {
  RequireObject(body);
  LockShape shape;
  Translated([&] {
    for (const auto& [key, value] : body.items()) {
      if (ReadZoneMember(key, value, shape.zone)) continue;
      if (key != "box") throw json::DecodeError("json: unknown field \"" + key + "\"");
      if (!value.is_null()) shape.box = ReadBox(value);
    }
  });
  out = std::move(shape);
}

void DecodeZoneIn(std::string_view body, LockShape& out) { DecodeZoneIn(ParsedBody(body), out); }

void DecodeZoneIn(const Json& body, TrackZoneIn& out) {
  RequireObject(body);
  TrackZoneIn zone;
  Translated([&] {
    for (const auto& [key, value] : body.items()) {
      if (ReadZoneMember(key, value, zone.zone)) continue;
      if (key == "id") {
        zone.id = TextMember(value, key);
      } else if (key == "name") {
        zone.name = TextMember(value, key);
      } else if (key == "color") {
        zone.color = TextMember(value, key);
      } else {
        throw json::DecodeError("json: unknown field \"" + key + "\"");
      }
    }
  });
  out = std::move(zone);
}

void DecodeZoneIn(std::string_view body, TrackZoneIn& out) { DecodeZoneIn(ParsedBody(body), out); }

std::optional<LockShape> StoredLockShape(const Json& stored) {
  if (!stored.is_object()) return std::nullopt;
  Json known = Json::object();
  for (const char* key : {"box", "polygon", "include", "exclude", "shapes", "aspect"}) {
    if (auto it = stored.find(key); it != stored.end()) known[key] = *it;
  }
  try {
    LockShape shape;
    DecodeZoneIn(known, shape);
    return shape;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void WithShapes(Json& view, const std::vector<geom::Shape>& include, const std::vector<geom::Shape>& exclude,
                double /*aspect: the shapes' own JSON needs none*/) {
  if (!view.is_object() || view.contains("shapes")) return;
  Json list = Json::array();
  try {
    for (const auto* group : {&include, &exclude}) {
      for (const geom::Shape& s : *group) {
        Json item = json::Parse(s.ToJson());
        item["mode"] = group == &include ? "include" : "exclude";
        list.push_back(std::move(item));
      }
    }
  } catch (const std::exception&) {
    return;  // a shape that cannot be written leaves the view as it was
  }
  view["shapes"] = std::move(list);
}

void WithOutline(Json& view) {
  if (!view.is_object()) return;
  if (view.contains("include")) {
    geom::Zone zone;
    std::vector<geom::Point> outline;
    try {
      Json members = Json::object();
      for (const char* key : {"include", "exclude", "aspect"}) {
        if (auto it = view.find(key); it != view.end()) members[key] = *it;
      }
      zone = geom::Zone::FromJson(members);
      if (zone.include.empty()) return;
      if (!view.contains("polygon")) outline = zone.Outline();
    } catch (const std::exception&) {
      return;
    }
    if (!view.contains("polygon")) view["polygon"] = PointsJson(outline);
    WithShapes(view, zone.include, zone.exclude, zone.aspect);
    return;
  }
  auto polygon = view.find("polygon");
  if (polygon == view.end()) return;
  std::vector<geom::Point> points;
  try {
    points = geom::PointsFromJson(*polygon);
  } catch (const std::exception&) {
    return;
  }
  if (points.empty()) return;
  WithShapes(view, {geom::Polygon(std::move(points))}, {}, 0);
}

Json LockShapeView(const Json& stored) {
  if (!stored.is_object() || !stored.contains("include")) return stored;
  Json view = stored;
  WithOutline(view);
  return view;
}

}  // namespace tavrel::zones
