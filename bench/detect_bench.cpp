// The object detector's own work (letterbox of a 1920 x 1080 picture into
// 640 x 640, decoding and suppression of 8,400 anchors) beside the
// session's run of a full-size YOLOX-s graph with random weights, in the
// same run; then eight concurrent callers against one. A plain program:
//   build/bench/bench_detect [pictures]
// The graph comes from bench/models/random_graphs.py (python3-onnx).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "random_graph.h"
#include "vision/detect/detector.h"
#include "vision/models/catalog.h"

namespace {

using namespace tavrel;
using namespace tavrel::vision;
using Clock = std::chrono::steady_clock;

// Keeps the timed Resize from being optimised away.
const uint8_t* volatile benchmark_sink = nullptr;

double Ms(runtime::Nanos d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Mean duration of the calls between two snapshots, in ms.
double MeanMs(const runtime::Stats& a, const runtime::Stats& b) {
  return b.calls > a.calls ? Ms(b.total - a.total) / double(b.calls - a.calls) : 0;
}

// Seconds for `callers` tasks to run `each` Detects apiece.
double Run(detect::Detector& d, const img::RGB& pic, int callers, int each) {
  const auto t0 = Clock::now();
  std::vector<std::jthread> threads;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&] {
      for (int i = 0; i < each; ++i) d.Detect({}, pic);
    });
  }
  threads.clear();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int pictures = argc > 1 ? std::atoi(argv[1]) : 24;
  const char* env = std::getenv("TAVREL_ORT_LIB");
  auto& rt = runtime::Load(env && *env ? env : TAVREL_BENCH_ORT_LIB);

  // The random-weight graph under the catalogue's file name.
  const auto dir = std::filesystem::temp_directory_path() / ("tavrel-bench-detect-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto asset = models::Lookup("yolox_s");
  if (!bench::MakeRandomGraph("yolox_s", dir / asset->file)) return 1;
  std::printf("catalogue file %lld bytes = %lld float32 values\n", (long long)asset->size, (long long)asset->size / 4);

  auto d = detect::New(rt, models::Path(dir.string(), "yolox_s"));
  std::filesystem::remove_all(dir);
  std::printf("provider %s, side %lld, %u hardware threads\n", d->provider().c_str(), (long long)d->side(),
              std::thread::hardware_concurrency());

  base::Bytes pix(1920 * 1080 * 3);
  std::mt19937 rng(54);
  for (auto& b : pix) b = uint8_t(rng());
  const img::RGB pic = *img::RGB::FromPixels(1920, 1080, std::move(pix));

  Run(*d, pic, 1, 3);  // warm-up
  auto before = d->Stats();
  const double one = Run(*d, pic, 1, pictures);
  auto after = d->Stats();
  const double pre = MeanMs(before[0], after[0]), session = MeanMs(before[1], after[1]),
               post = MeanMs(before[3], after[3]);
  std::printf(
      "one caller, %d pictures: letterbox %.3f ms + decode/suppress %.3f ms = %.2f %% of the session's run "
      "%.2f ms (goal <= 5 %%); %.2f pictures/s\n",
      pictures, pre, post, 100 * (pre + post) / session, session, pictures / one);

  // The share of the letterbox that is the picture library's Resize.
  const auto r0 = Clock::now();
  for (int i = 0; i < pictures; ++i) benchmark_sink = pic.Resize(640, 360).pix().data();
  std::printf("  of the letterbox, img::RGB::Resize 1920x1080 -> 640x360: %.3f ms\n",
              std::chrono::duration<double, std::milli>(Clock::now() - r0).count() / pictures);

  before = d->Stats();
  const int each = std::max(1, pictures / 2);
  const double eight = Run(*d, pic, 8, each);
  after = d->Stats();
  const auto groups = after[2].items - before[2].items, calls = after[2].calls - before[2].calls;
  std::printf(
      "eight callers, %d pictures: %.2f pictures/s, mean batch %.2f, session run %.2f ms; %.2fx one caller "
      "(goal >= 1.5x)\n",
      8 * each, 8 * each / eight, calls ? double(groups) / double(calls) : 0, MeanMs(before[1], after[1]),
      (8 * each / eight) / (pictures / one));
  d->Close();
  return 0;
}
