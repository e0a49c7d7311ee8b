#include "vision/skeleton/geometry.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace tavrel::skeleton {

float Round3(float x) { return float(std::round(double(x) * 1000) / 1000); }

void NormalizeInto(std::span<const Point> points, float x0, float y0, float x1, float y1, std::span<Point> out) {
  const float w = x1 - x0, h = y1 - y0;
  for (size_t i = 0; i < points.size() && i < out.size(); ++i) {
    const Point& p = points[i];
    Point q{0, 0, Round3(p.score)};
    if (w > 0 && h > 0) {
      q.x = Round3((p.x - x0) / w);
      q.y = Round3((p.y - y0) / h);
    }
    out[i] = q;
  }
}

std::vector<Point> Normalize(const std::vector<Point>& points, float x0, float y0, float x1, float y1) {
  std::vector<Point> out(points.size());
  NormalizeInto(points, x0, y0, x1, y1, out);
  return out;
}

std::vector<Point> ImagePoints(const Record& r) {
  std::vector<Point> out;
  if (!r.keypoints) return out;
  out.reserve(r.keypoints->size());
  const bool cropped = r.crop.w() > 0 && r.crop.h() > 0;
  for (const Point& p : *r.keypoints) {
    float px = r.box.x0 + p.x * r.box.w();
    float py = r.box.y0 + p.y * r.box.h();
    if (cropped) {
      px = (px - r.crop.x0) / r.crop.w();
      py = (py - r.crop.y0) / r.crop.h();
    }
    out.push_back({Round3(px), Round3(py), p.score});
  }
  return out;
}

float Aspect(const Record& r) {
  const float ch = r.crop.h() * float(r.frame.h);
  if (ch <= 0) return 0;
  return Round3(r.crop.w() * float(r.frame.w) / ch);
}

Overlay OverlayOf(const Record& r) {
  return {r.view, Aspect(r), ImagePoints(r), r.sequence.frames ? int64_t(r.sequence.frames->size()) : 0, r.infrared};
}

void to_json(json::Json& j, const Overlay& o) {
  json::Json points = json::Json::array();
  for (const Point& p : o.points)
    points.push_back(json::Json::array({json::Float32(p.x), json::Float32(p.y), json::Float32(p.score)}));
  j = json::Json{{"view", o.view},
                 {"aspect", json::Float32(o.aspect)},
                 {"points", std::move(points)},
                 {"frames", o.frames},
                 {"infrared", o.infrared}};
}

}  // namespace tavrel::skeleton
