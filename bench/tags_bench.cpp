// The tag routes on the tags' service kit (a fresh store and gallery with a
// fixed-vector face extractor, no enrolment): BM_TagOnePersonReadyHarvest
// tags the one person of an event whose harvest is ready (6 suggested
// frames with face, body and skeleton) and reports p50/p99 over the runs;
// BM_TagFiftyEventsReadyHarvests tags 50 such events with one request.
// Absolute budgets: 100 ms p99 for one tag, 2 s for the 50 events.
// BM_PutTrackLabelBare is the bare store write of one tag, from the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "store/track_labels.h"
#include "worker/tags/tags_testing.h"

namespace tavrel::worker {
namespace {

struct BenchKit : testing::TagsKit {
  void TestBody() override {}
  // A fresh kit with one gallery person and look learning off.
  std::string Open() {
    SetUp();
    look_on_ = false;
    return NewPerson("Ann");
  }
  // Event n with a ready harvest of 6 suggested frames.
  void ReadyEvent(uint64_t n) {
    const store::Event ev = Row(n, "", false);
    StoreHarvest(ev, ev.id, std::vector<FrameMeta>(6, testing::Meta({"face", "body", "skeleton"})));
  }
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

void BM_TagOnePersonReadyHarvest(benchmark::State& state) {
  BenchKit kit;
  const std::string ann = kit.Open();
  uint64_t n = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    kit.ReadyEvent(++n);
    const std::string body = R"({"tags":[{"track_id":")" + testing::EventID(n) + R"(","person_id":")" + ann + R"("}]})";
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = kit.Call("POST", "/v1/events/" + testing::EventID(n) + "/people/tags", body);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (r.status != 200) state.SkipWithError("tag refused");
  }
  state.counters["p50_ms"] = Percentile(ms, 0.5);
  state.counters["p99_ms"] = Percentile(ms, 0.99);
  kit.TearDown();
}
BENCHMARK(BM_TagOnePersonReadyHarvest)->Iterations(100)->Unit(benchmark::kMillisecond);

void BM_TagFiftyEventsReadyHarvests(benchmark::State& state) {
  BenchKit kit;
  const std::string ann = kit.Open();
  uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string ids;
    for (int i = 0; i < 50; ++i) {
      kit.ReadyEvent(++n);
      ids += std::string(i ? "," : "") + "\"" + testing::EventID(n) + "\"";
    }
    const std::string body = R"({"event_ids":[)" + ids + R"(],"person_id":")" + ann + R"("})";
    state.ResumeTiming();
    const auto r = kit.Call("POST", "/v1/events/tags", body);
    if (r.status != 200) state.SkipWithError("batch refused");
  }
  kit.TearDown();
}
BENCHMARK(BM_TagFiftyEventsReadyHarvests)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_PutTrackLabelBare(benchmark::State& state) {
  BenchKit kit;
  kit.SetUp();
  uint64_t n = 0;
  for (auto _ : state)
    store::PutTrackLabel(kit.Store(), {.track_id = testing::EventID(++n),
                                       .event_id = testing::EventID(n),
                                       .did = "cam1",
                                       .verdict = "unknown",
                                       .by_device = "owner",
                                       .at_ms = int64_t(n)});
  kit.TearDown();
}
BENCHMARK(BM_PutTrackLabelBare)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavrel::worker
