// A person's export through the people route: 200 originals of 1 MiB
// streamed to a client that discards the bytes, beside the gallery's bare
// export copied into a file, in the same run. Figures: MB/s of each and the
// growth of peak resident memory over the run's start (goal <= 8 MiB for the
// route). A plain program: build/bench/bench_people_export.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "base/clock.h"
#include "base/ids.h"
#include "discard_writer.h"
#include "httpserver/response.h"
#include "peak_memory.h"
#include "store/store.h"
#include "testkit/tempdir.h"
#include "vision/gallery/store.h"
#include "worker/people/people_routes.h"

namespace {

namespace fs = std::filesystem;
namespace gallery = tavrel::gallery;
using Clock = std::chrono::steady_clock;

constexpr int kSamples = 200;
constexpr size_t kSampleBytes = 1 << 20;

using tavrel::bench::Discard;

struct Figure {
  double seconds = 0;
  uint64_t bytes = 0;
  double growth_mb = 0;
};

template <typename F>
Figure Measure(F&& f) {
  tavrel::bench::ResetPeak();
  const double base = tavrel::bench::ResidentMb("VmHWM:");
  const auto t0 = Clock::now();
  Figure fig;
  fig.bytes = f();
  fig.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  fig.growth_mb = tavrel::bench::ResidentMb("VmHWM:") - base;
  return fig;
}

void Print(const char* what, const Figure& f) {
  std::printf("%-34s %8.1f MB/s  %6.1f MiB peak growth  (%.0f MB in %.2f s)\n", what, double(f.bytes) / 1e6 / f.seconds,
              f.growth_mb, double(f.bytes) / 1e6, f.seconds);
}

}  // namespace

int main() {
  tavrel::testkit::TempDir dir;
  auto store = tavrel::store::Store::Open(dir.path() / "data");
  std::shared_ptr<gallery::Store> g = gallery::Store::Open(dir.path() / "data" / "gallery", store->GalleryKey());
  const std::string person = g->CreatePerson("Ann", true).id;
  for (int i = 0; i < kSamples; ++i)
    g->AddSample(person, "face", tavrel::base::RandomBytes(kSampleBytes), "phone", "user");

  tavrel::worker::PeopleRoutes routes(
      {.store = store.get(), .clock = &tavrel::base::SystemClock(), .data_dir = dir.path() / "data", .gallery = [g] {
         return g;
       }});
  for (int round = 0; round < 2; ++round) {
    const Figure bare = Measure([&] {
      gallery::ExportFile file = g->Export(person, dir.path() / "data");
      const int out = ::open((dir.path() / "bare.zip").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      std::string piece(512 * 1024, '\0');
      uint64_t total = 0;
      for (ssize_t n; (n = ::read(file.fd(), piece.data(), piece.size())) > 0;) {
        if (::write(out, piece.data(), size_t(n)) != n) break;
        total += uint64_t(n);
      }
      ::close(out);
      return total;
    });
    const Figure route = Measure([&] {
      Discard w;
      tavrel::httpserver::Request r;
      r.method = "GET";
      r.SetPathValue("pid", person);
      routes.HandlePersonExport(w, r);
      return w.bytes;
    });
    if (round == 0) continue;  // the first round warms the page cache
    // The meter itself: 16 MiB touched must show as 16 MiB of growth.
    const Figure control = Measure([] {
      std::string touched(16 << 20, 'x');
      return uint64_t(touched.size() - size_t(touched[touched.size() / 2] != 'x'));
    });
    Print("control: 16 MiB touched", control);
    Print("gallery Export into a file", bare);
    Print("GET /v1/people/{pid}/export", route);
    std::printf("route / bare time: %.2fx\n", route.seconds / bare.seconds);
  }
  return 0;
}
