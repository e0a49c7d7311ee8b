// The strict JSON form of shapes and point lists.
#include <array>
#include <cmath>
#include <optional>

#include "base/json.h"
#include "vision/geom/direct_read.h"
#include "vision/geom/error.h"
#include "vision/geom/json_text.h"
#include "vision/geom/number.h"
#include "vision/geom/shape.h"

namespace tavrel::vision::geom {
namespace {

struct NumberKey {
  std::string_view name;
  double Shape::*field;
};

// The keys of each type, in the order messages list them and the writer
// writes them.
struct Kind {
  std::string_view type;
  std::array<NumberKey, 4> numbers;
  size_t number_count;
  std::string_view key_list;
};

constexpr NumberKey kRotation{"rotation", &Shape::rotation};
constexpr std::string_view kPointsKey = "points";

constexpr std::array<Kind, 3> kKinds{{
    {kRect, {{{"x", &Shape::x}, {"y", &Shape::y}, {"w", &Shape::w}, {"h", &Shape::h}}}, 4, "[x y w h]"},
    {kEllipse, {{{"cx", &Shape::cx}, {"cy", &Shape::cy}, {"rx", &Shape::rx}, {"ry", &Shape::ry}}}, 4, "[cx cy rx ry]"},
    {kPolygon, {}, 0, "[points]"},
}};

const Kind* KindOf(std::string_view type) {
  for (const Kind& k : kKinds) {
    if (k.type == type) return &k;
  }
  return nullptr;
}

bool IsKeyOf(const Kind& kind, std::string_view key) {
  if (key == "type") return true;
  if (kind.type == kPolygon) return key == kPointsKey;
  if (key == kRotation.name) return true;
  for (size_t i = 0; i < kind.number_count; ++i) {
    if (kind.numbers[i].name == key) return true;
  }
  return false;
}

void AppendKey(std::string& out, std::string_view key) { out.append(",\"").append(key).append("\":"); }

std::optional<Point> PointOf(const json::Json& p) {
  if (p.size() != 2 || !p[0].is_number() || !p[1].is_number()) return std::nullopt;
  return Point{p[0].get<double>(), p[1].get<double>()};
}

}  // namespace

std::vector<Point> DecodePoints(std::string_view text) { return PointsFromJson(ParseText(text)); }

std::vector<Point> PointsFromJson(const json::Json& value) {
  static const std::string kNotList = "points are [[x, y], \u2026]";
  if (!value.is_array()) throw Error(kNotList);
  std::vector<Point> out;
  out.reserve(value.size());
  for (const auto& p : value) {
    if (!p.is_array()) throw Error(kNotList);
    auto point = PointOf(p);
    if (!point) throw Error("a point is [x, y]");
    out.push_back(*point);
  }
  return out;
}

Shape Shape::Parse(std::string_view text) {
  if (auto direct = ReadShapeDirect(text)) return std::move(*direct);
  return FromJson(ParseText(text));
}

Shape Shape::FromJson(const json::Json& value) {
  if (!value.is_object()) throw Error("a shape is an object with a type");
  auto type_it = value.find("type");
  if (type_it == value.end() || !(type_it->is_string() || type_it->is_null())) {
    throw Error("a shape has a type: rect, ellipse or polygon");
  }
  // A null type reads as the empty text, which is no type.
  std::string type = type_it->is_null() ? "" : type_it->get<std::string>();
  const Kind* kind = KindOf(type);
  if (kind == nullptr) throw Error(kMsgNotAShapeType);
  for (const auto& [key, unused] : value.items()) {
    if (!IsKeyOf(*kind, key)) throw Error("a " + type + " has only the keys type, " + std::string(kind->key_list));
  }
  bool complete = kind->type == kPolygon ? value.contains(kPointsKey) : true;
  for (size_t i = 0; i < kind->number_count; ++i) complete = complete && value.contains(kind->numbers[i].name);
  if (!complete) throw Error("a " + type + " needs " + std::string(kind->key_list));

  Shape out;
  out.type = std::move(type);
  auto read_number = [&](const NumberKey& key) {
    auto it = value.find(key.name);
    if (it == value.end()) return;
    if (!it->is_number()) throw Error(std::string(key.name) + " of a " + out.type + " is a number");
    out.*key.field = it->get<double>();
  };
  for (size_t i = 0; i < kind->number_count; ++i) read_number(kind->numbers[i]);
  if (kind->type == kPolygon) {
    out.points = PointsFromJson(value.at(kPointsKey));
  } else {
    read_number(kRotation);
  }
  return out;
}

std::string Shape::ToJson() const {
  std::string out;
  AppendJson(out);
  return out;
}

void Shape::AppendJson(std::string& out) const {
  if (!NumbersFinite()) throw Error("a shape has finite numbers only");
  const Kind* kind = KindOf(type);
  if (kind == nullptr) throw Error(kMsgNotAShapeType);
  std::string body = "{\"type\":\"" + type + "\"";
  if (kind->type == kPolygon) {
    json::Json list = json::Json::array();
    for (const Point& p : points) {
      if (!IsFinite(p)) throw Error(kMsgPolygonNotFinite);
      list.push_back({p.x, p.y});
    }
    AppendKey(body, kPointsKey);
    body.append(json::Dump(list));
  } else {
    for (size_t i = 0; i < kind->number_count; ++i) {
      AppendKey(body, kind->numbers[i].name);
      AppendG(body, this->*kind->numbers[i].field);
    }
    if (rotation != 0) {
      AppendKey(body, kRotation.name);
      AppendG(body, rotation);
    }
  }
  body.push_back('}');
  // Appended only whole, so a failure leaves out as it was.
  out.append(body);
}

}  // namespace tavrel::vision::geom
