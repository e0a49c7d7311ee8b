// The sample routes' costs beside a bare peer in the same run:
// - an upload of a 10 MiB 4000x3000 JPEG from the body to the gallery call
//   (form parts read in place, the sniff, the header read), beside djpeg
//   decoding the same file (goal: at most 0.01 of it);
// - the sample list of a person with 500 samples (review, views, 100
//   skeleton records from the warm cache) through its handler, beside the
//   gallery's bare ListSamples (goal: at most 1.5 times), also both in
//   turn within each iteration;
// - the drawn thumbnail of a 4000x3000 JPEG beside ffmpeg -vf scale=320:-1
//   (goal: at most 0.5 of it).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/clock.h"
#include "beside.h"
#include "httpserver/multipart.h"
#include "httpserver/recorder.h"
#include "store/store.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"
#include "vision/gallery/store.h"
#include "vision/img/picture_testing.h"
#include "vision/img/still.h"
#include "vision/img/still_testing.h"
#include "vision/skeleton/carrier.h"
#include "vision/skeleton/skeleton_testing.h"
#include "worker/hub/bucket.h"
#include "worker/people/sample_routes.h"
#include "worker/people/sample_testing.h"
#include "worker/people/sample_thumbs.h"
#include "worker/people/view_service.h"

namespace tavrel::worker {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBoundary = "------------------------ce7d8e241035d711";

const testkit::TempDir& Dir() {
  static testkit::TempDir dir;
  return dir;
}

// A 4000 x 3000 JPEG of noise, padded to exactly 10 MiB, kept on disk for
// the peers.
const base::Bytes& BigJpeg() {
  static const base::Bytes jpeg = [] {
    base::Bytes b = img::testing::MakeJpeg(img::testing::NoiseRgb(4000, 3000), TJSAMP_420, 75);
    if (b.size() < kMaxUploadBytes) b = testing::PaddedJpeg(b, kMaxUploadBytes);
    std::ofstream(Dir().path() / "big.jpg", std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    return b;
  }();
  return jpeg;
}

std::string FormOf(const base::Bytes& file) {
  std::string s;
  const std::string d = "--" + std::string(kBoundary);
  s += d + "\r\nContent-Disposition: form-data; name=\"type\"\r\n\r\nface\r\n";
  s += d + "\r\nContent-Disposition: form-data; name=\"source\"\r\n\r\nphone\r\n";
  s +=
      d + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.jpg\"\r\nContent-Type: image/jpeg\r\n\r\n";
  s.append(file.begin(), file.end());
  return s + "\r\n" + d + "--\r\n";
}

void BM_UploadBodyToGalleryCall(benchmark::State& state) {
  const std::string body = FormOf(BigJpeg());
  for (auto _ : state) {
    httpserver::FormReader reader(body, kBoundary, false);
    httpserver::FormPart part, file;
    while (reader.Next(part) == httpserver::FormStatus::kPart) {
      if (part.name == "file") file = part;
    }
    // The sniff looks at three bytes; the header reader reads the markers.
    const auto* b = reinterpret_cast<const uint8_t*>(file.body.data());
    const bool jpeg = file.body.size() >= 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff;
    const auto header = img::ReadStillHeader({b, file.body.size()});
    if (!jpeg || !header || header->w != 4000) state.SkipWithError("not read");
    benchmark::DoNotOptimize(header);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_UploadBodyToGalleryCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DjpegDecodesTheSameFile(benchmark::State& state) {
  (void)BigJpeg();
  const std::string path = (Dir().path() / "big.jpg").string();
  for (auto _ : state) {
    const auto r = testkit::Run({"djpeg", "-outfile", "/dev/null", path});
    if (r.exit_code != 0) state.SkipWithError("djpeg failed");
  }
}
BENCHMARK(BM_DjpegDecodesTheSameFile)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// A gallery with one person of 500 samples: 400 face, 100 skeleton with a
// record.
struct ListFixture {
  ListFixture() {
    g = std::shared_ptr<gallery::Store>(
        gallery::Store::Open(Dir().path() / "gallery", base::Bytes(32, 7), gallery::StoreOptions{}));
    pid = g->CreatePerson("Ann", true).id;
    const base::Bytes face = img::testing::MakeJpeg(img::testing::NoiseRgb(64, 64), TJSAMP_420);
    const auto skel = skeleton::Embed(face, skeleton::testing::FullRecord(0));
    for (int i = 0; i < 500; ++i) {
      if (i % 5 == 4) {
        g->AddSample(pid, "skeleton", skel, "camera", "user");
      } else {
        g->AddSample(pid, "face", testing::WithComment(face, std::to_string(i)), "phone", "user");
      }
    }
  }
  std::shared_ptr<gallery::Store> g;
  std::string pid;
  base::FakeClock clock;
  Bucket uploads{30, std::chrono::seconds(2)};
  SampleThumbs thumbs{[this] { return g; }, [] { return PoseEstimate{}; }};
  std::unique_ptr<store::Store> store = store::Store::Open(Dir().path() / "data");
  ViewService views{ViewServiceOptions{.store = store.get(), .clock = &clock, .gallery = [this] { return g; }}};
  SampleRoutes routes{SampleRoutesOptions{.clock = &clock,
                                          .gallery = [this] { return g; },
                                          .vision_why = {},
                                          .uploads = &uploads,
                                          .thumbs = &thumbs,
                                          .views = &views}};
};

ListFixture& List() {
  static ListFixture f;
  return f;
}

// One sample list through its handler.
void ListOnce(ListFixture& f, benchmark::State& state) {
  httpserver::Request r;
  r.method = "GET";
  r.path = r.target = "/v1/people/" + f.pid + "/samples";
  r.SetPathValue("pid", f.pid);
  httpserver::ResponseRecorder w;
  f.routes.HandleSamples(w, r);
  if (w.status() != 200) state.SkipWithError("list failed");
  benchmark::DoNotOptimize(w.body().size());
}

// The gallery's bare ListSamples of the same person.
void BareOnce(ListFixture& f, benchmark::State& state) {
  auto samples = f.g->ListSamples(f.pid);
  if (samples.size() != 500) state.SkipWithError("list failed");
  benchmark::DoNotOptimize(samples.data());
}

void BM_SampleListOf500(benchmark::State& state) {
  ListFixture& f = List();
  for (auto _ : state) ListOnce(f, state);
}
BENCHMARK(BM_SampleListOf500)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareListSamplesOf500(benchmark::State& state) {
  ListFixture& f = List();
  for (auto _ : state) BareOnce(f, state);
}
BENCHMARK(BM_BareListSamplesOf500)->Unit(benchmark::kMillisecond)->UseRealTime();

// The list and the bare ListSamples in turn within each iteration (see
// beside.h). The time is the list's; bare_ms is the bare list's mean and
// ratio the list's over it.
void BM_SampleListBesideBareList(benchmark::State& state) {
  ListFixture& f = List();
  bench::TimeBeside(
      state, [&] { ListOnce(f, state); }, [&] { BareOnce(f, state); });
}
BENCHMARK(BM_SampleListBesideBareList)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_ThumbOf4000x3000(benchmark::State& state) {
  const base::Bytes& jpeg = BigJpeg();
  for (auto _ : state) {
    const auto thumb = RenderSampleThumb(jpeg, {});
    if (!thumb) state.SkipWithError("no thumbnail");
    benchmark::DoNotOptimize(thumb->data());
  }
}
BENCHMARK(BM_ThumbOf4000x3000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FfmpegScalesTheSameFile(benchmark::State& state) {
  (void)BigJpeg();
  const std::string in = (Dir().path() / "big.jpg").string(), out = (Dir().path() / "small.jpg").string();
  for (auto _ : state) {
    const auto r = testkit::Run({"ffmpeg", "-v", "error", "-nostdin", "-y", "-i", in, "-vf", "scale=320:-1", out});
    if (r.exit_code != 0) state.SkipWithError("ffmpeg failed");
  }
}
BENCHMARK(BM_FfmpegScalesTheSameFile)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace
}  // namespace tavrel::worker
