#include "vision/geom/line.h"

#include <cmath>

#include "base/json.h"
#include "vision/geom/error.h"
#include "vision/geom/json_text.h"

namespace tavrel::vision::geom {
namespace {

const char kBadDirection[] = "a line's direction is a_to_b, b_to_a or both";
const char kNotFinite[] = "a line has finite numbers only";

void ValidateEnd(const Point& p) {
  if (!IsFinite(p)) throw Error(kNotFinite);
  if (!(p.x >= 0 && p.x <= 1 && p.y >= 0 && p.y <= 1)) throw Error("line points are within the picture (0..1)");
}

// One end: the value read as the only item of a point list.
Point EndOf(const json::Json& value) {
  try {
    auto pts = PointsFromJson(json::Json::array({value}));
    if (pts.size() == 1) return pts[0];
  } catch (const Error&) {
  }
  throw Error("a and b of a line are [x, y]");
}

}  // namespace

void Line::Validate() const {
  ValidateEnd(a);
  ValidateEnd(b);
  if (a == b) throw Error("a line has two different points");
  if (direction != kAToB && direction != kBToA && direction != kBoth) throw Error(kBadDirection);
}

int Line::Side(double x, double y) const {
  double d = (y - a.y) * (b.x - a.x) - (x - a.x) * (b.y - a.y);
  return d > 0 ? 1 : d < 0 ? -1 : 0;
}

bool Line::Keeps(int before, int after) const {
  if (direction == kAToB) return before == -1 && after == 1;
  if (direction == kBToA) return before == 1 && after == -1;
  return before != 0 && after != 0 && before != after;
}

LegacyLine Line::Legacy() const {
  std::string side = direction == kAToB ? "right" : direction == kBToA ? "left" : "";
  return {{a, b}, side};
}

std::string Line::ToJson() const {
  if (!IsFinite(a) || !IsFinite(b)) throw Error(kNotFinite);
  json::OrderedJson out{{"a", {a.x, a.y}}, {"b", {b.x, b.y}}, {"direction", direction}};
  return json::Dump(out);
}

Line Line::Parse(std::string_view text) { return FromJson(ParseText(text)); }

Line Line::FromJson(const json::Json& value) {
  if (!value.is_object()) throw Error("a line is {a, b, direction}");
  for (const auto& [key, unused] : value.items()) {
    if (key != "a" && key != "b" && key != "direction") throw Error("a line has only the keys a, b, direction");
  }
  if (!value.contains("a") || !value.contains("b")) throw Error("a line needs a and b");
  Line out;
  out.a = EndOf(value.at("a"));
  out.b = EndOf(value.at("b"));
  if (auto it = value.find("direction"); it != value.end()) {
    if (!it->is_string() && !it->is_null()) throw Error(kBadDirection);
    out.direction = it->is_null() ? "" : it->get<std::string>();
  }
  return out;
}

}  // namespace tavrel::vision::geom
