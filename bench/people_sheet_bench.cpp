// The people sheet of a displayed event of 10 person tracks (each with a
// 1280 x 720 picture, a face crop, a path of 100 points; half of them
// tagged) over a real store and picture files, beside the bare store reads
// it starts from (Members, TrackLabels, TrackPaths) in the same run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "store/review.h"
#include "store/store.h"
#include "store/track_labels.h"
#include "store/training.h"
#include "worker/cameras/track_paths.h"
#include "worker/people/event_people.h"
#include "worker/people/people_testing.h"

namespace tavrel::worker {
namespace {

namespace fs = std::filesystem;
using namespace worker::testing;

constexpr int kTracks = 10;
constexpr int64_t kT0 = 1'700'000'000'000;

struct Sheet {
  Sheet() {
    dir = fs::temp_directory_path() / ("tavrel-people-sheet-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    store = store::Store::Open(dir);
    for (int i = 0; i < kTracks; ++i) {
      const uint64_t n = uint64_t(i + 1);
      const store::Event e = PutPerson(*store, dir,
                                       {.n = n,
                                        .start_ms = kT0 + i * 100,
                                        .end_ms = kT0 + 20'000,
                                        .picture_w = 1280,
                                        .picture_h = 720,
                                        .picture_ms = kT0 + 5'000 + i * 100,
                                        .merged_into = i == 0 ? 0u : 1u});
      analysis::WritePrivate(dir, analysis::FacePathOf(e.snapshot), SharpCrop(i));
      // As the engine stores paths: one point each 200 ms.
      std::vector<vision::pipeline::PathPoint> path;
      for (int p = 0; p < 100; ++p) {
        const float x = 0.1f + 0.005f * float(p);
        path.push_back({.ts_ms = kT0 + i * 100 + p * 200, .x = x + 0.05f, .y = 0.8f, .box = {x, 0.2f, x + 0.1f, 0.8f}});
      }
      const EncodedPath text = EncodePath(path);
      store::PutTrackPath(*store, {.event_id = e.id,
                                   .did = e.did,
                                   .track_id = e.track_id,
                                   .kind = e.kind,
                                   .person_id = "",
                                   .points = text.text,
                                   .start_ms = text.start_ms,
                                   .updated_ms = text.start_ms});
      if (i % 2 == 0) PutTag(*store, n, 1, "person", "per_000000000000000" + std::to_string(i));
      ids.push_back(e.id);
    }
    displayed = store::GetEvent(*store, EventID(1));
    context = {.store = store.get(), .data_dir = dir, .clock = &clock, .person_name = [](const std::string&) {
                 return std::string("Ann");
               }};
  }
  ~Sheet() {
    store.reset();
    fs::remove_all(dir);
  }

  fs::path dir;
  base::FakeClock clock{kT0 + 60'000};
  std::unique_ptr<store::Store> store;
  std::vector<std::string> ids;
  store::Event displayed;
  PeopleContext context;
};

Sheet& TheSheet() {
  static Sheet s;
  return s;
}

// The whole sheet as the route answers it: reads, files, JSON text.
void BM_PeopleSheet(benchmark::State& state) {
  Sheet& s = TheSheet();
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = json::Dump(PeopleJSON(s.context, s.displayed));
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["reply_bytes"] = double(bytes);
}
BENCHMARK(BM_PeopleSheet)->Unit(benchmark::kMicrosecond);

// The peer: the three store reads alone.
void BM_BareStoreReads(benchmark::State& state) {
  Sheet& s = TheSheet();
  for (auto _ : state) {
    auto members = store::Members(*s.store, s.displayed.id);
    auto labels = store::TrackLabels(*s.store, s.ids);
    auto paths = store::TrackPaths(*s.store, s.ids);
    benchmark::DoNotOptimize(members.data());
    benchmark::DoNotOptimize(paths.data());
    benchmark::DoNotOptimize(&labels);
  }
}
BENCHMARK(BM_BareStoreReads)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavrel::worker
