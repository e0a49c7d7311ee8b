// The face suggestions over 200 event crops with an embedder that takes
// 5 ms a crop, cold (the embedding cache dropped before each request) beside
// warm (every embedding cached): goal warm at most 5 % of cold. The cold
// run's floor is the embedder's own 200 x 5 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "analysis/pictures.h"
#include "base/clock.h"
#include "httpserver/recorder.h"
#include "store/events.h"
#include "store/store.h"
#include "testkit/tempdir.h"
#include "vision/gallery/store.h"
#include "worker/people/sample_testing.h"
#include "worker/people/suggestions.h"

namespace tavrel::worker {
namespace {

struct Fixture {
  testkit::TempDir dir;
  std::unique_ptr<store::Store> store = store::Store::Open(dir.path() / "data");
  std::shared_ptr<gallery::Store> gallery =
      gallery::Store::Open(dir.path() / "gallery", base::Bytes(32, 7), gallery::StoreOptions{});
  std::string pid = gallery->CreatePerson("Bench", true).id;
  std::unique_ptr<SuggestRoutes> routes;

  Fixture() {
    const int64_t now = base::SystemClock().NowMs();
    for (int i = 0; i < 200; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "evt_%016x", i + 1);
      store::Event e{.id = id, .kind = "person", .did = "rtsp:porch", .start_ms = now - 60'000 - i, .end_ms = now - i};
      e.snapshot = std::string("events/2026/01/01/") + id + ".jpg";
      store::PutEvent(*store, e);
      analysis::WritePrivate(dir.path() / "data", analysis::FacePathOf(e.snapshot),
                             testing::ScriptedJpeg("vec=p5-" + std::to_string(i)));
    }
    routes = std::make_unique<SuggestRoutes>(SuggestRoutesOptions{.clock = &base::SystemClock(),
                                                                  .store = store.get(),
                                                                  .data_dir = dir.path() / "data",
                                                                  .gallery = [this] { return gallery; },
                                                                  .vision_why = {},
                                                                  .embed =
                                                                      [] {
                                                                        return FaceEmbed([](std::span<const uint8_t>) {
                                                                          std::this_thread::sleep_for(
                                                                              std::chrono::milliseconds(5));
                                                                          return std::vector<float>(512, 0.01f);
                                                                        });
                                                                      },
                                                                  .model = [] { return std::string("bench/1"); },
                                                                  .extractor = {},
                                                                  .analyzer = {},
                                                                  .enrolment = nullptr,
                                                                  .start = {}});
  }
  void Ask() {
    httpserver::Request r;
    r.method = "GET";
    r.path = "/v1/people/" + pid + "/suggestions";
    r.query = "limit=100&days=30";
    r.SetPathValue("pid", pid);
    httpserver::ResponseRecorder w;
    routes->HandleSuggestions(w, r);
    if (w.status() != 200) std::abort();
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_SuggestionsCold(benchmark::State& state) {
  for (auto _ : state) {
    F().routes->DropCache();
    F().Ask();
  }
}
BENCHMARK(BM_SuggestionsCold)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SuggestionsWarm(benchmark::State& state) {
  F().Ask();
  for (auto _ : state) F().Ask();
}
BENCHMARK(BM_SuggestionsWarm)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrel::worker
