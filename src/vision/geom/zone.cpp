#include "vision/geom/zone.h"

#include <algorithm>
#include <cmath>

#include "base/json.h"
#include "vision/geom/direct_read.h"
#include "vision/geom/error.h"
#include "vision/geom/json_text.h"
#include "vision/geom/number.h"

namespace tavrel::vision::geom {
namespace {

Error BadAspect() {
  return Error("aspect (width / height of the camera picture) is " + FormatG(kMinAspect) + " to " +
               FormatG(kMaxAspect));
}

void ValidateShapes(const std::vector<Shape>& shapes, std::string_view what, double aspect, double least_area) {
  for (size_t i = 0; i < shapes.size(); ++i) {
    try {
      shapes[i].Validate(aspect, least_area);
    } catch (const Error& e) {
      throw Error(std::string(what) + "[" + std::to_string(i) + "]: " + e.Msg());
    }
  }
}

void AppendShapes(std::string& out, std::string_view key, const std::vector<Shape>& shapes) {
  if (shapes.empty()) return;
  if (out.size() > 1) out.push_back(',');
  out.append("\"").append(key).append("\":[");
  for (size_t i = 0; i < shapes.size(); ++i) {
    if (i > 0) out.push_back(',');
    shapes[i].AppendJson(out);
  }
  out.push_back(']');
}

}  // namespace

bool Zone::IsPolygon() const { return include.size() == 1 && include[0].type == kPolygon && exclude.empty(); }

void Zone::Validate() const {
  if (aspect != 0 && !(std::isfinite(aspect) && aspect >= kMinAspect && aspect <= kMaxAspect)) {
    throw BadAspect();
  }
  if (include.empty() || include.size() > kMaxIncludeShapes) {
    throw Error("a zone has 1 to " + std::to_string(kMaxIncludeShapes) + " include shapes");
  }
  if (exclude.size() > kMaxExcludeShapes) {
    throw Error("a zone has at most " + std::to_string(kMaxExcludeShapes) + " exclude shapes");
  }
  ValidateShapes(include, "include", aspect, kIncludeLeastArea);
  ValidateShapes(exclude, "exclude", aspect, kExcludeLeastArea);
}

Box Zone::Bounds() const {
  if (include.empty()) return {};
  Box out = include[0].Bounds(aspect);
  for (const Shape& s : include) {
    Box b = s.Bounds(aspect);
    out = {std::min(out.x0, b.x0), std::min(out.y0, b.y0), std::max(out.x1, b.x1), std::max(out.y1, b.y1)};
  }
  auto clamp = [](double v) { return std::clamp(v, 0.0, 1.0); };
  return {clamp(out.x0), clamp(out.y0), clamp(out.x1), clamp(out.y1)};
}

std::string Zone::ToJson() const {
  if (!std::isfinite(aspect)) {
    throw BadAspect();
  }
  std::string out = "{";
  AppendShapes(out, "include", include);
  AppendShapes(out, "exclude", exclude);
  if (aspect != 0) {
    if (out.size() > 1) out.push_back(',');
    out.append("\"aspect\":").append(json::Dump(json::Json(aspect)));
  }
  out.push_back('}');
  return out;
}

Zone Zone::Parse(std::string_view text) {
  if (auto direct = ReadZoneDirect(text)) return std::move(*direct);
  return FromJson(ParseText(text));
}

Zone Zone::FromJson(const json::Json& value) {
  // Read in place (a zone's JSON is never copied): shapes in their own
  // form, the aspect a number, nothing else.
  if (!value.is_object()) throw Error("json: expected an object, got " + std::string(value.type_name()));
  Zone out;
  for (const auto& [key, member] : value.items()) {
    if (key == "include" || key == "exclude") {
      if (member.is_null()) continue;
      if (!member.is_array()) throw Error("json: \"" + key + "\" is not a list");
      auto& shapes = key == "include" ? out.include : out.exclude;
      for (const auto& item : member) shapes.push_back(Shape::FromJson(item));
    } else if (key == "aspect") {
      if (member.is_null()) continue;
      if (!member.is_number()) throw Error("json: \"aspect\" is not a number");
      out.aspect = member.get<double>();
    } else {
      throw Error("json: unknown field \"" + key + "\"");
    }
  }
  return out;
}

Zone PolygonZone(std::vector<Point> points) {
  Zone z;
  z.include.push_back(Polygon(std::move(points)));
  return z;
}

}  // namespace tavrel::vision::geom
