// The look describer's own work (pose and re-id crops, colour histograms,
// shape, the view reading, the gray test) beside its two model runs, in the
// same run: Describe of a person box in a 1920 x 1080 picture over
// random-weight RTMPose-t and DINOv2 ViT-S/14 graphs
// (bench/models/random_graphs.py). Goal: own work <= 10 % of the runs.
// A plain program:
//   build/bench/bench_look_describe [calls]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "random_graph.h"
#include "vision/look/describer.h"
#include "vision/models/catalog.h"
#include "vision/pose/estimator.h"
#include "vision/reid/embedder.h"

namespace {

using namespace tavrel;
using namespace tavrel::vision;
using Clock = std::chrono::steady_clock;

volatile size_t benchmark_sink = 0;

double Ms(runtime::Nanos d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool Make(const std::filesystem::path& dir, const std::string& asset) {
  return bench::MakeRandomGraph(asset, dir / models::Lookup(asset)->file);
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 40;
  const char* env = std::getenv("TAVREL_ORT_LIB");
  auto& rt = runtime::Load(env && *env ? env : TAVREL_BENCH_ORT_LIB);
  const auto dir = std::filesystem::temp_directory_path() / ("tavrel-bench-look-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  if (!Make(dir, "rtmpose_t") || !Make(dir, "dinov2_s")) return 1;
  auto est = pose::New(rt, dir.string(), "", "cpu", "");
  auto emb = reid::New(rt, dir.string(), "", "cpu", "");
  std::filesystem::remove_all(dir);

  base::Bytes pix(1920 * 1080 * 3);
  std::mt19937 rng(67);
  for (auto& b : pix) b = uint8_t(rng());
  const img::RGB pic = *img::RGB::FromPixels(1920, 1080, std::move(pix));
  const img::Rect box{800, 300, 1000, 800};
  const look::Describer d{emb.get(), est.get()};
  benchmark_sink = d.Describe(pic, 0, box).sample.deep.size();  // warm-up

  const auto pose0 = est->SessionStats(), reid0 = emb->SessionStats();
  const auto t0 = Clock::now();
  for (int i = 0; i < calls; ++i) benchmark_sink = d.Describe(pic, i, box).sample.colour.size();
  const double total = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / calls;
  const double pose_run = Ms(est->SessionStats().total - pose0.total) / calls;
  const double reid_run = Ms(emb->SessionStats().total - reid0.total) / calls;
  const double own = total - pose_run - reid_run;
  std::printf("provider %s, %d calls\n", est->provider().c_str(), calls);
  std::printf(
      "Describe %.3f ms: pose run %.3f ms + re-id run %.3f ms + own work %.3f ms = %.2f %% of the two runs "
      "(goal <= 10 %%)\n",
      total, pose_run, reid_run, own, 100 * own / (pose_run + reid_run));
  return 0;
}
