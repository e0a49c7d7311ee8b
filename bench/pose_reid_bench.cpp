// The pose estimator's and the re-identification embedder's own work beside
// their sessions' runs of full-size random-weight graphs (RTMPose-t at
// 256 x 192, DINOv2 ViT-S/14 at 224 x 112), in the same run: pose Input
// and Decode, re-id Input and Pool, each against the session's mean run.
// Then Estimate from four tasks through the batchers against four tasks
// calling Session::Run directly on a second session of the same model, in
// three alternating rounds.
// A plain program:
//   build/bench/bench_pose_reid [calls]
// The graphs come from bench/models/random_graphs.py (python3-onnx).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "random_graph.h"
#include "vision/models/catalog.h"
#include "vision/pose/crop.h"
#include "vision/pose/decode.h"
#include "vision/pose/estimator.h"
#include "vision/reid/embedder.h"
#include "vision/reid/input.h"
#include "vision/reid/pool.h"

namespace {

using namespace tavrel;
using namespace tavrel::vision;
using Clock = std::chrono::steady_clock;

// Keeps timed results from being optimised away.
volatile float benchmark_sink = 0;

double Ms(runtime::Nanos d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Mean ms of f over n calls.
double TimeMs(int n, const std::function<void()>& f) {
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / n;
}

// Mean session run between two snapshots, in ms.
double MeanMs(const runtime::Stats& a, const runtime::Stats& b) {
  return b.calls > a.calls ? Ms(b.total - a.total) / double(b.calls - a.calls) : 0;
}

// Calls per second of `tasks` tasks making `each` calls apiece.
double Throughput(int tasks, int each, const std::function<void()>& call) {
  const auto t0 = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < tasks; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < each; ++i) call();
      });
    }
  }
  return tasks * each / std::chrono::duration<double>(Clock::now() - t0).count();
}

// Builds the architecture's random graph under the catalogue's file name.
bool Make(const std::filesystem::path& dir, const std::string& asset) {
  const auto a = models::Lookup(asset);
  if (!bench::MakeRandomGraph(asset, dir / a->file)) return false;
  std::printf("  catalogue download %lld bytes = %lld float32 values\n", (long long)a->size, (long long)a->size / 4);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 40;
  const char* env = std::getenv("TAVREL_ORT_LIB");
  auto& rt = runtime::Load(env && *env ? env : TAVREL_BENCH_ORT_LIB);
  const auto dir = std::filesystem::temp_directory_path() / ("tavrel-bench-pose-reid-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  if (!Make(dir, "rtmpose_t") || !Make(dir, "dinov2_s")) return 1;
  auto est = pose::New(rt, dir.string(), "", "cpu", "");
  auto emb = reid::New(rt, dir.string(), "", "cpu", "");
  // A second session of the pose graph for the direct baseline.
  auto direct = runtime::NewSession(rt, models::Path(dir.string(), "rtmpose_t"), {.provider = "cpu"});
  std::filesystem::remove_all(dir);
  std::printf("provider %s, %u hardware threads, %d calls each\n", est->provider().c_str(),
              std::thread::hardware_concurrency(), calls);

  base::Bytes pix(1920 * 1080 * 3);
  std::mt19937 rng(67);
  for (auto& b : pix) b = uint8_t(rng());
  const img::RGB pic = *img::RGB::FromPixels(1920, 1080, std::move(pix));
  const img::Rect box{800, 300, 1000, 800};
  std::uniform_real_distribution<float> uni(-1, 1);
  std::vector<float> sx(17 * 384), sy(17 * 512), tokens(129 * 384);
  for (auto* v : {&sx, &sy, &tokens})
    for (float& f : *v) f = uni(rng);

  // Pose: one caller.
  est->Estimate(pic, box);  // warm-up
  auto before = est->SessionStats();
  for (int i = 0; i < calls; ++i) benchmark_sink = est->Estimate(pic, box)[0].x;
  const double pose_run = MeanMs(before, est->SessionStats());
  std::vector<float> item(pose::kInputValues);  // Estimate fills a pooled buffer the same way
  const double pose_in = TimeMs(calls, [&] {
    pose::InputInto(pic, box, item);
    benchmark_sink = item[0];
  });
  const double pose_dec = TimeMs(calls, [&] { benchmark_sink = pose::Decode(sx, sy, box)[0].x; });
  std::printf("pose: Input %.3f ms + Decode %.3f ms = %.2f %% of the session's run %.2f ms (goal <= 10 %%)\n", pose_in,
              pose_dec, 100 * (pose_in + pose_dec) / pose_run, pose_run);

  const img::Affine crop = pose::Transform(box);
  const double warp = TimeMs(calls, [&] { benchmark_sink = pic.Warp(crop, 192, 256).pix()[0]; });
  std::printf("  beside it, img::RGB::Warp of the same crop alone (the bytes Input samples): %.3f ms\n", warp);

  // Re-id: one caller.
  emb->Embed(pic, box);
  before = emb->SessionStats();
  for (int i = 0; i < calls; ++i) benchmark_sink = emb->Embed(pic, box)[0];
  const double reid_run = MeanMs(before, emb->SessionStats());
  const double reid_in = TimeMs(calls, [&] { benchmark_sink = reid::Input(pic, box)[0]; });
  const double reid_pool = TimeMs(calls, [&] { benchmark_sink = reid::Pool(tokens, 129, 384)[0]; });
  std::printf("re-id: Input %.3f ms + Pool %.3f ms = %.2f %% of the session's run %.2f ms (goal <= 10 %%)\n", reid_in,
              reid_pool, 100 * (reid_in + reid_pool) / reid_run, reid_run);

  // Four tasks: Estimate through the batcher against direct runs. The
  // direct callers run a ready input, so they do no cropping at all.
  pose::InputInto(pic, box, item);
  const int64_t shape[] = {1, 3, pose::kInputHeight, pose::kInputWidth};
  // Alternating rounds, so a change in the machine's load touches both.
  const int each = std::max(1, calls / 2);
  double direct_sum = 0, batched_sum = 0;
  for (int round = 0; round < 3; ++round) {
    const double direct_rate = Throughput(4, each, [&] {
      auto out = direct->Run({runtime::TensorRef(shape, item)});
      benchmark_sink = out[0].data[0];
      direct->Recycle(std::move(out));
    });
    const double batched_rate = Throughput(4, each, [&] { benchmark_sink = est->Estimate(pic, box)[0].x; });
    std::printf("four tasks, round %d, %d calls: Estimate %.2f/s, direct Session::Run %.2f/s; %.2fx\n", round + 1,
                4 * each, batched_rate, direct_rate, batched_rate / direct_rate);
    direct_sum += direct_rate, batched_sum += batched_rate;
  }
  std::printf("four tasks, all rounds: Estimate %.2fx of direct Session::Run (goal >= 0.9x)\n",
              batched_sum / direct_sum);
  est->Close();
  emb->Close();
  direct->Close();
  return 0;
}
