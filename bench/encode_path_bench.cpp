// The stored text of a full track path (1200 points, seven numbers each):
// EncodePath beside nlohmann's dump of the same rounded numbers, already
// built as a JSON array (the bare formatter) and built then dumped (what a
// JSON-based writer would do), in the same run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "base/json.h"
#include "worker/cameras/track_paths.h"

namespace tavrel::worker {
namespace {

using vision::pipeline::PathPoint;

std::vector<PathPoint> Points() {
  std::vector<PathPoint> pts;
  for (int i = 0; i < 1200; ++i) {
    // Irregular values, as a walking figure's boxes are.
    const float f = float(std::fmod(i * 0.61803398875, 1.0));
    pts.push_back({1'700'000'000'000 + i * 83, f, 1 - f / 3, {f / 2, f / 4, f / 2 + 0.2f, 1 - f / 5}});
  }
  return pts;
}

double Round3(float v) {
  const double d = v;
  return (d >= 0 ? std::trunc(d * 1000 + 0.5) : std::trunc(d * 1000 - 0.5)) / 1000;
}

json::Json AsJson(const std::vector<PathPoint>& pts) {
  json::Json list = json::Json::array();
  for (const auto& p : pts) {
    list.push_back({p.ts_ms - pts.front().ts_ms, Round3(p.x), Round3(p.y), Round3(p.box.x0), Round3(p.box.y0),
                    Round3(p.box.x1), Round3(p.box.y1)});
  }
  return list;
}

void BM_EncodePath(benchmark::State& state) {
  const auto pts = Points();
  size_t bytes = 0;
  for (auto _ : state) {
    const EncodedPath path = EncodePath(pts);
    bytes = path.text.size();
    benchmark::DoNotOptimize(path.text.data());
  }
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_EncodePath);

void BM_NlohmannDump(benchmark::State& state) {
  const json::Json list = AsJson(Points());
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = list.dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_NlohmannDump);

void BM_NlohmannBuildAndDump(benchmark::State& state) {
  const auto pts = Points();
  for (auto _ : state) {
    const std::string text = AsJson(pts).dump();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_NlohmannBuildAndDump);

}  // namespace
}  // namespace tavrel::worker
