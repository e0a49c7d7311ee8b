// The sample check of a 4000 x 3000 JPEG upload beside the face analyser's
// Extract alone on the same bytes, in the same run, on random-weight graphs
// of SCRFD-10g's and IR-101's layer shapes (bench/models/random_graphs.py):
// the check adds one face search for the geometry and, with the analyser as
// its extractor, no second decoding (the same check through an extractor
// that is not the analyser decodes twice, shown beside it). A plain program:
//   build/bench/bench_sample_check [rounds]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "random_graph.h"
#include "vision/face/analyzer.h"
#include "vision/face/embedder.h"
#include "vision/gallery/source.h"
#include "vision/gallery/store.h"
#include "vision/guided/faces.h"
#include "vision/img/jpeg_encode.h"
#include "vision/img/still.h"
#include "vision/models/catalog.h"
#include "vision/runtime/runtime.h"
#include "worker/people/sample_check.h"
#include "worker/people/sample_check_testing.h"

namespace {

using namespace tavrel;
using Clock = std::chrono::steady_clock;

volatile size_t benchmark_sink = 0;

double TimeMs(int n, const std::function<void()>& f) {
  f();  // warm-up
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / n;
}

// A photo-like picture: smooth gradients with a little noise, so that its
// JPEG stays within the upload's 10 MiB as a camera's would.
img::RGB Photo(int64_t w, int64_t h) {
  base::Bytes pix(size_t(w * h * 3));
  std::mt19937 rng(5);
  size_t i = 0;
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      const int n = int(rng() % 9) - 4;
      pix[i++] = uint8_t(std::clamp<int64_t>(x * 255 / w + n, 0, 255));
      pix[i++] = uint8_t(std::clamp<int64_t>(y * 255 / h + n, 0, 255));
      pix[i++] = uint8_t(std::clamp<int64_t>(128 + ((x / 97 + y / 89) % 2) * 60 + n, 0, 255));
    }
  }
  return *img::RGB::FromPixels(w, h, std::move(pix));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  const char* env = std::getenv("TAVREL_ORT_LIB");
  auto& rt = vision::runtime::Load(env && *env ? env : TAVREL_BENCH_ORT_LIB);
  const auto dir = std::filesystem::temp_directory_path() / ("tavrel-bench-check-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  for (const auto& [arch, asset] : {std::pair{"scrfd_10g", "scrfd_10g"}, std::pair{"ir101", "adaface_ir101"}}) {
    if (!bench::MakeRandomGraph(arch, dir / vision::models::Lookup(asset)->file)) return 1;
  }
  auto det = vision::face::OpenDetector(rt, dir.string(), "scrfd_10g");
  auto emb = vision::face::NewEmbedder(rt, dir.string(), "cpu", "", false, false, vision::face::SpecByName(""));
  vision::face::Analyzer analyzer(*det, *emb);
  guided::AnalyzerFaces finder(analyzer);
  worker::testing::Forwarding forwarding(analyzer);
  auto g = gallery::Store::Open(dir / "gallery", base::Bytes(32, 7));
  const std::string pid = g->CreatePerson("Bench", true).id;

  const base::Bytes jpeg = *img::EncodeJpeg(Photo(4000, 3000), 90);
  std::printf("a 4000x3000 JPEG of %zu bytes (the upload's limit is 10485760)\n", jpeg.size());
  const double extract = TimeMs(rounds, [&] {
    const gallery::WithSource source(worker::kCheckUpload);
    benchmark_sink = analyzer.Extract({}, "face", jpeg).reason.size();
  });
  const double decode =
      TimeMs(rounds, [&] { benchmark_sink = img::FromImage(jpeg, vision::face::kMaxExtractPixels)->pix().size(); });
  const img::RGB pic = *img::FromImage(jpeg, vision::face::kMaxExtractPixels);
  const double find = TimeMs(rounds, [&] { benchmark_sink = finder.Find(pic).size(); });
  const worker::CheckModels shared{.extractor = &analyzer, .analyzer = &analyzer, .finder = &finder};
  const worker::CheckModels apart{.extractor = &forwarding, .analyzer = &analyzer, .finder = &finder};
  const double check = TimeMs(rounds, [&] {
    benchmark_sink = worker::CheckSample({}, *g, shared, pid, worker::kCheckUpload, jpeg).verdict.size();
  });
  const double twice = TimeMs(rounds, [&] {
    benchmark_sink = worker::CheckSample({}, *g, apart, pid, worker::kCheckUpload, jpeg).verdict.size();
  });
  std::printf("Extract alone %.1f ms (of it: decoding %.1f ms); the guided face search %.1f ms\n", extract, decode,
              find);
  std::printf("sample check, one decoding: %.1f ms = %.2fx Extract (goal <= 1.6x)\n", check, check / extract);
  std::printf("sample check, decoding twice: %.1f ms = %.2fx Extract\n", twice, twice / extract);
  g->Close();
  det->Close();
  emb->Close();
  std::filesystem::remove_all(dir);
  return 0;
}
