// Zone point tests per point beside boost::geometry::within on the same
// shapes (rects and ellipses as Boost polygons of their outline, an ellipse
// with the 32 samples the app draws), and the cost of reading, validating
// and compiling a zone and of outlining one.
#include <numbers>
#include <random>
#include <string>
#include <vector>

#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <benchmark/benchmark.h>
#include <boost/geometry.hpp>
#include <boost/geometry/geometries/multi_point.hpp>
#include <boost/geometry/geometries/point_xy.hpp>
#include <boost/geometry/geometries/polygon.hpp>

#include "base/json.h"
#include "vision/geom/geom_testing.h"
#include "vision/geom/outline.h"
#include "vision/geom/region.h"

namespace {

using namespace tavrel::vision::geom;
namespace bg = boost::geometry;
using BPoint = bg::model::d2::point_xy<double>;
using BPolygon = bg::model::polygon<BPoint>;

Shape RectShape() { return testing::Rect(0.2, 0.2, 0.5, 0.5, 20); }

using testing::Ellipse;

Shape Polygon32() {
  std::vector<Point> pts;
  for (int i = 0; i < 32; ++i) {
    double t = 2 * std::numbers::pi * i / 32;
    double r = i % 2 == 0 ? 0.3 : 0.2;  // a concave star
    // Six decimals, as outlines and the app's shapes carry them.
    pts.push_back({RoundMicro(0.5 + r * std::cos(t)), RoundMicro(0.5 + r * std::sin(t))});
  }
  return Polygon(pts);
}

Shape ShapeNumber(int64_t n) {
  if (n == 0) return RectShape();
  if (n == 1) return Ellipse(0.5, 0.5, 0.25, 0.3, 35);
  return Polygon32();
}

const char* kShapeNames[] = {"rect", "rotated_ellipse", "polygon32"};

Zone ZoneFor(int64_t shape, bool excludes) {
  Zone z;
  z.include.push_back(ShapeNumber(shape));
  if (excludes) z.exclude.push_back(Ellipse(0.5, 0.5, 0.05, 0.05, 0));
  return z;
}

BPolygon ToBoost(const Shape& s, double aspect) {
  BPolygon out;
  for (const Point& p : s.Outline(32, aspect)) bg::append(out.outer(), BPoint(p.x, p.y));
  bg::correct(out);
  return out;
}

// Points spread over the zone's bounds, so every one reaches the shapes.
std::vector<Point> PointsIn(const Box& b) {
  std::mt19937_64 rng(57);
  std::uniform_real_distribution<double> ux(b.x0, b.x1), uy(b.y0, b.y1);
  std::vector<Point> pts(4096);
  for (Point& p : pts) p = {ux(rng), uy(rng)};
  return pts;
}

// Contains over the points in turn, one point per iteration.
void TestPoints(benchmark::State& state, const Region& region, const std::vector<Point>& pts) {
  size_t i = 0;
  int64_t inside = 0;
  for (auto _ : state) {
    const Point& p = pts[i++ & 4095];
    inside += region.Contains(p.x, p.y);
  }
  benchmark::DoNotOptimize(inside);
}

void BM_Contains(benchmark::State& state) {
  RegionPtr region = ZoneFor(state.range(0), state.range(1) != 0).Compile();
  TestPoints(state, *region, PointsIn(region->bounds()));
  state.SetLabel(std::string(kShapeNames[state.range(0)]) + (state.range(1) ? "+exclude" : ""));
}
BENCHMARK(BM_Contains)->ArgsProduct({{0, 1, 2}, {0, 1}});

void BM_BoostWithin(benchmark::State& state) {
  Zone z = ZoneFor(state.range(0), state.range(1) != 0);
  BPolygon include = ToBoost(z.include[0], z.AspectOr());
  std::vector<BPolygon> exclude;
  for (const Shape& s : z.exclude) exclude.push_back(ToBoost(s, z.AspectOr()));
  auto pts = PointsIn(z.Compile()->bounds());
  size_t i = 0;
  int64_t inside = 0;
  for (auto _ : state) {
    const Point& p = pts[i++ & 4095];
    BPoint bp(p.x, p.y);
    bool in = bg::within(bp, include);
    for (const BPolygon& e : exclude) in = in && !bg::within(bp, e);
    inside += in;
  }
  benchmark::DoNotOptimize(inside);
  state.SetLabel(std::string(kShapeNames[state.range(0)]) + (state.range(1) ? "+exclude" : ""));
}
BENCHMARK(BM_BoostWithin)->ArgsProduct({{0, 1, 2}, {0, 1}});

// Points outside the zone's box, answered by its four comparisons.
void BM_ContainsRejectedByBox(benchmark::State& state) {
  RegionPtr region = ZoneFor(2, true).Compile();
  TestPoints(state, *region, PointsIn(Box{0, 0, 1, 0.15}));
}
BENCHMARK(BM_ContainsRejectedByBox);

// The loop alone, taking the same points and one comparison each: the
// harness's floor under the two lines above.
void BM_PointLoopFloor(benchmark::State& state) {
  std::vector<Point> pts = PointsIn(Box{0, 0, 1, 0.15});
  size_t i = 0;
  int64_t inside = 0;
  for (auto _ : state) {
    const Point& p = pts[i++ & 4095];
    benchmark::DoNotOptimize(p);
    inside += p.y > 0.5;
  }
  benchmark::DoNotOptimize(inside);
}
BENCHMARK(BM_PointLoopFloor);

std::string EightShapeZone() {
  Zone z;
  z.aspect = 4.0 / 3;
  for (int i = 0; i < 3; ++i) z.include.push_back(Ellipse(0.2 + 0.25 * i, 0.3, 0.08, 0.1, 15.0 * i));
  Shape r = RectShape();
  z.include.push_back(r);
  z.include.push_back(Polygon32());
  for (int i = 0; i < 3; ++i) z.exclude.push_back(Ellipse(0.3 + 0.2 * i, 0.6, 0.03, 0.03, 0));
  return z.ToJson();
}

void BM_ReadValidateCompileEightShapes(benchmark::State& state) {
  const std::string text = EightShapeZone();
  for (auto _ : state) {
    Zone z = Zone::Parse(text);
    z.Validate();
    benchmark::DoNotOptimize(z.Compile());
  }
  state.SetLabel(std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_ReadValidateCompileEightShapes)->Unit(benchmark::kMicrosecond);

// The general path that reading took before the direct reader: the JSON
// reader's tree, then the zone read from it. The baseline of the line above.
void BM_ReadValidateCompileEightShapesGeneral(benchmark::State& state) {
  const std::string text = EightShapeZone();
  for (auto _ : state) {
    Zone z = Zone::FromJson(tavrel::json::Parse(text));
    z.Validate();
    benchmark::DoNotOptimize(z.Compile());
  }
}
BENCHMARK(BM_ReadValidateCompileEightShapesGeneral)->Unit(benchmark::kMicrosecond);

// The same from the value the JSON reader gives: this package's own part.
void BM_ReadParsedValidateCompileEightShapes(benchmark::State& state) {
  const tavrel::json::Json value = tavrel::json::Parse(EightShapeZone());
  for (auto _ : state) {
    Zone z = Zone::FromJson(value);
    z.Validate();
    benchmark::DoNotOptimize(z.Compile());
  }
}
BENCHMARK(BM_ReadParsedValidateCompileEightShapes)->Unit(benchmark::kMicrosecond);

// The JSON reader alone on the same text: the floor under the first line.
void BM_JsonParseOnly(benchmark::State& state) {
  const std::string text = EightShapeZone();
  for (auto _ : state) benchmark::DoNotOptimize(tavrel::json::Parse(text));
}
BENCHMARK(BM_JsonParseOnly)->Unit(benchmark::kMicrosecond);

Zone EightEllipses() {
  Zone z;
  for (int i = 0; i < 8; ++i) z.include.push_back(Ellipse(0.1 + 0.1 * i, 0.2 + 0.08 * i, 0.05, 0.1, 10.0 * i));
  return z;
}

void BM_OutlineEightEllipses(benchmark::State& state) {
  Zone z = EightEllipses();
  for (auto _ : state) benchmark::DoNotOptimize(z.Outline());
}
BENCHMARK(BM_OutlineEightEllipses)->Unit(benchmark::kMicrosecond);

// Boost's convex hull of the same 256 gathered samples, without our
// sampling, clipping and rounding around it.
void BM_BoostHullEightEllipses(benchmark::State& state) {
  Zone z = EightEllipses();
  bg::model::multi_point<BPoint> gathered;
  for (const Shape& s : z.include) {
    for (const Point& p : s.Outline(kOutlinePoints, z.aspect)) gathered.emplace_back(p.x, p.y);
  }
  for (auto _ : state) {
    BPolygon hull;
    bg::convex_hull(gathered, hull);
    benchmark::DoNotOptimize(hull);
  }
}
BENCHMARK(BM_BoostHullEightEllipses)->Unit(benchmark::kMicrosecond);

}  // namespace
