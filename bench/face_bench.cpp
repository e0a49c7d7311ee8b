// The face package's own work per call beside the session runs it serves,
// in the same run, on full-size random-weight graphs of SCRFD-10g's,
// YuNet's and IR-101's layer shapes (bench/models/random_graphs.py):
// canvas painting (beside its floor: the picture read and the planes
// written once), decoding and suppression, Align, Assess and the
// embedder's input and normalising; then embeddings per second with eight
// callers against one, and Extract of a 1920 x 1080 JPEG. A plain program:
//   build/bench/bench_face [rounds]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "random_graph.h"
#include "testkit/alloc_count.h"
#include "vision/face/align.h"
#include "vision/face/analyzer.h"
#include "vision/face/planes.h"
#include "vision/face/quality.h"
#include "vision/face/scrfd.h"
#include "vision/face/suppress.h"
#include "vision/face/yunet.h"
#include "vision/img/jpeg_encode.h"
#include "vision/models/catalog.h"

namespace {

using namespace tavrel;
using namespace tavrel::vision;
using Clock = std::chrono::steady_clock;

// Keeps timed results from being optimised away.
volatile size_t benchmark_sink = 0;

// Mean ms of f over n calls.
double TimeMs(int n, const std::function<void()>& f) {
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / n;
}

// The fastest of n calls of f in ms: the cost itself, without what the
// machine's other load adds to some calls.
double MinMs(int n, const std::function<void()>& f) {
  double best = std::numeric_limits<double>::infinity();
  for (int i = 0; i < n; ++i) best = std::min(best, TimeMs(1, f));
  return best;
}

img::RGB RandomPicture(int64_t w, int64_t h, uint32_t seed) {
  base::Bytes pix(size_t(w * h * 3));
  std::mt19937 rng(seed);
  for (auto& b : pix) b = uint8_t(rng());
  return *img::RGB::FromPixels(w, h, std::move(pix));
}

struct Detected {
  double session = 0, canvas = 0, decode = 0;
  double resize = 0, paint = 0;  // the canvas's two parts
  double floor = 0;              // reading the picture once and writing the canvas once
  double allocs = 0;             // per canvas, once the first has been painted
};

// What any canvas costs at least: every cache line of the picture read
// once and every value of the planes written once.
void TouchOnce(const img::RGB& pic, std::vector<float>& planes) {
  const auto pix = pic.pix();
  uint8_t any = 0;
  for (size_t i = 0; i < pix.size(); i += 64) any |= pix[i];
  std::fill(planes.begin(), planes.end(), float(any & 1));
}

// One detector family: the session's run of the canvas, and our canvas and
// decoding (with suppression) of the same outputs, each the fastest of its
// calls.
Detected TimeDetector(runtime::Runtime& rt, const std::string& path, int64_t side, const face::PlaneFormat& fmt,
                      bool scrfd, const img::RGB& pic, int rounds) {
  runtime::SessionOptions so;
  if (scrfd) so.free_dims = {{"?", side}};
  auto s = runtime::NewSession(rt, path, so);
  std::vector<float> input(size_t(3 * side * side));
  const face::Fit fit = face::FitInto(pic.w(), pic.h(), side);
  Detected d;
  // As a detector paints: on its kept planes, where only the picture is
  // written once the padding is black.
  face::CanvasPlanes canvas(side, fmt);
  d.canvas = MinMs(rounds, [&] { canvas.Paint(pic, fit); });
  const img::RGB fitted = pic.Resize(fit.w, fit.h);
  d.resize = MinMs(rounds, [&] { benchmark_sink = pic.Resize(fit.w, fit.h).pix().size(); });
  d.paint = MinMs(rounds, [&] { face::Paint(fitted, side, fmt, input); });
  d.floor = MinMs(rounds, [&] { TouchOnce(pic, input); });
  testkit::thread_allocs = 0;
  testkit::alloc_counting = true;
  for (int i = 0; i < rounds; ++i) canvas.Paint(pic, fit);
  testkit::alloc_counting = false;
  d.allocs = double(testkit::thread_allocs) / rounds;
  const int64_t shape[] = {1, 3, side, side};
  std::vector<runtime::Tensor> out = s->Run({runtime::TensorRef(shape, canvas.planes())});  // warm-up
  d.session = MinMs(rounds, [&] {
    s->Recycle(std::move(out));
    out = s->Run({runtime::TensorRef(shape, canvas.planes())});
  });
  d.decode = MinMs(rounds * 10, [&] {
    auto found = scrfd ? face::DecodeScrfd(out, side, fit.scale, 0.5f) : face::DecodeYuNet(out, fit.scale, 0.6f);
    benchmark_sink = face::Suppress(std::move(found), 0.4f).size();
  });
  s->Close();
  return d;
}

void Report(const char* name, const Detected& d) {
  std::printf("%s: canvas %.3f ms + decode/suppress %.3f ms = %.2f %% of the session's run %.2f ms (goal <= 5 %%)\n",
              name, d.canvas, d.decode, 100 * (d.canvas + d.decode) / d.session, d.session);
  std::printf("  of the canvas: img::RGB::Resize %.3f ms, painting the planes %.3f ms (%.2f %% of the run)\n", d.resize,
              d.paint, 100 * d.paint / d.session);
  std::printf("  its floor, the picture read and the planes written once: %.3f ms (%.2f %% of the run)\n", d.floor,
              100 * d.floor / d.session);
  std::printf("  allocations per canvas: %.2f\n", d.allocs);
}

// Seconds for `callers` tasks to embed `each` crops apiece, one per call.
double EmbedRun(face::Embedder& e, const img::RGB& crop, int callers, int each) {
  const auto t0 = Clock::now();
  std::vector<std::jthread> threads;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&] {
      for (int i = 0; i < each; ++i) benchmark_sink = e.Embed(std::vector<const img::RGB*>{&crop}).size();
    });
  }
  threads.clear();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  const char* env = std::getenv("TAVREL_ORT_LIB");
  auto& rt = runtime::Load(env && *env ? env : TAVREL_BENCH_ORT_LIB);
  std::printf("%u hardware threads\n", std::thread::hardware_concurrency());

  const auto dir = std::filesystem::temp_directory_path() / ("tavrel-bench-face-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  struct Graph {
    const char* arch;
    const char* asset;
  };
  for (const Graph& g : {Graph{"scrfd_10g", "scrfd_10g"}, Graph{"yunet", "yunet"}, Graph{"ir101", "adaface_ir101"}}) {
    const auto asset = models::Lookup(g.asset);
    std::printf("  (catalogue %s: %lld bytes) ", g.asset, (long long)asset->size);
    if (!bench::MakeRandomGraph(g.arch, dir / asset->file)) return 1;
  }
  const std::string models_dir = dir.string();
  const img::RGB frame = RandomPicture(1920, 1080, 63);

  // Detectors: a 1920 x 1080 frame on the 640 canvas.
  Report("SCRFD-10g 640", TimeDetector(rt, models::Path(models_dir, "scrfd_10g"), 640, {{0, 1, 2}, 127.5f, 0.0078125f},
                                       true, frame, rounds));
  Report("SCRFD-10g 320 (a 400 x 300 crop)",
         TimeDetector(rt, models::Path(models_dir, "scrfd_10g"), 320, {{0, 1, 2}, 127.5f, 0.0078125f}, true,
                      RandomPicture(400, 300, 7), rounds));
  Report("YuNet 640",
         TimeDetector(rt, models::Path(models_dir, "yunet"), 640, {{2, 1, 0}, 0, 1}, false, frame, rounds));

  // Embedder: one crop per call.
  auto emb = face::NewEmbedder(rt, models_dir, "cpu", "", false, false, face::SpecByName(""));
  face::Landmarks lm;
  for (size_t i = 0; i < 5; ++i) lm.p[i] = {face::kTemplate[i].x * 2 + 800, face::kTemplate[i].y * 2 + 300};
  face::Detection det{{800, 300, 1024, 524}, 0.9f, lm, &face::kScrfdPose};
  const img::RGB crop = face::Align(frame, lm);
  const double align = TimeMs(rounds * 20, [&] { benchmark_sink = face::Align(frame, lm).pix().size(); });
  const double assess =
      TimeMs(rounds * 20, [&] { benchmark_sink = face::Assess(crop, face::kDefaultLimits, det).reason.size(); });
  const double mask = TimeMs(rounds * 20, [&] { benchmark_sink = face::CanonicalMask(crop).pix().size(); });
  EmbedRun(*emb, crop, 1, 2);  // warm-up
  const auto s0 = emb->session().GetStats();
  const double one = EmbedRun(*emb, crop, 1, rounds);
  const auto s1 = emb->session().GetStats();
  const double session = std::chrono::duration<double, std::milli>(s1.total - s0.total).count() / (s1.calls - s0.calls);
  const double embed_call = one * 1000 / rounds;
  std::printf(
      "IR-101 embedder: Align %.3f ms, Assess %.3f ms, CanonicalMask %.3f ms; Embed's own work (input, batcher, "
      "normalising) %.3f ms = %.2f %% of the session's run %.2f ms (goal <= 5 %% each: Align %.2f %%, Assess %.2f "
      "%%, mask %.2f %%)\n",
      align, assess, mask, embed_call - session, 100 * (embed_call - session) / session, session, 100 * align / session,
      100 * assess / session, 100 * mask / session);
  const int each = std::max(1, rounds / 2);
  const auto g0 = emb->batcher().GroupStats();
  const double eight = EmbedRun(*emb, crop, 8, each);
  const auto g1 = emb->batcher().GroupStats();
  std::printf("embeddings/s: one caller %.2f, eight callers %.2f (mean batch %.2f): %.2fx\n", rounds / one,
              8 * each / eight, double(g1.items - g0.items) / double(std::max<uint64_t>(1, g1.calls - g0.calls)),
              (8 * each / eight) / (rounds / one));

  // Extract of a 1920 x 1080 JPEG sample from the phone (no person gate).
  auto scrfd = face::OpenDetector(rt, models_dir, "scrfd_10g");
  face::Analyzer analyzer(*scrfd, *emb);
  const base::Bytes jpeg = *img::EncodeJpeg(frame, 90);
  const double extract = TimeMs(rounds, [&] { benchmark_sink = analyzer.Extract({}, "face", jpeg).reason.size(); });
  const auto st = scrfd->Stats();
  std::printf("Extract of a 1920x1080 JPEG (%zu bytes): %.2f ms per call; SCRFD session run %.2f ms of it\n",
              jpeg.size(), extract, std::chrono::duration<double, std::milli>(st.total).count() / double(st.calls));
  scrfd->Close();
  emb->Close();
  std::filesystem::remove_all(dir);
  return 0;
}
