// Publishing live state to 100 "state" channels, half of them shared
// viewers whose filter admits every other camera, each with its sending
// loop running: publishes per second and the time one publish holds the
// hub's lock (publishing from one thread, so the call is the lock's hold
// time plus encoding), and the batch sizes the loops sent: none above
// 49,152 bytes of messages unless a single message is. The same again with
// the worker's grant views as the shared viewers' filters, sharing every
// other camera with "playback": a grant view caches nothing, so each check
// reads the store while the hub's lock is held.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "base/clock.h"
#include "base/json.h"
#include "live/state_hub.h"
#include "store/cameras.h"
#include "store/store.h"
#include "testkit/tempdir.h"
#include "worker/shares/grantview.h"

namespace {

using namespace tavrel;

class CountingSink : public live::StateSink {
 public:
  size_t BufferedAmount() const override { return 0; }
  bool SendText(std::string_view text) override {
    batches.fetch_add(1, std::memory_order_relaxed);
    size_t seen = largest.load(std::memory_order_relaxed);
    while (text.size() > seen && !largest.compare_exchange_weak(seen, text.size())) {
    }
    return true;
  }
  std::atomic<int64_t> batches{0};
  std::atomic<size_t> largest{0};
};

class EveryOtherCamera : public live::ViewFilter {
 public:
  bool Camera(std::string_view did) const override { return (did.back() - '0') % 2 == 0; }
  std::optional<std::string> Event(std::string_view event) const override { return std::string(event); }
};

constexpr int kCameras = 10;

std::string Did(int64_t n) { return "cam" + std::to_string(n % kCameras); }

void Publish(benchmark::State& state, const std::shared_ptr<const live::ViewFilter>& filter) {
  live::Hub hub;
  auto sink = std::make_shared<CountingSink>();
  std::vector<std::shared_ptr<live::QueuedStateChannel>> channels;
  for (int i = 0; i < 100; ++i) {
    auto c = std::make_shared<live::QueuedStateChannel>(sink, i % 2 ? filter : nullptr);
    hub.Add(c);
    c->Start();
    channels.push_back(c);
  }
  const json::Json event = {{"id", "evt"}, {"did", "cam0"}, {"label", "person"}, {"score", 0.9}};
  int64_t n = 0;
  for (auto _ : state) {
    std::string did = Did(n);
    switch (n % 3) {
      case 0: hub.PublishCamera(did, n % 2 == 0); break;
      case 1: hub.PublishActivity(did, n % 2 ? "motion" : "", n % 5); break;
      default: hub.PublishEvent(event); break;
    }
    ++n;
  }
  for (auto& c : channels) {
    hub.Remove(c.get());
    c->Close();
  }
  state.counters["publishes_per_s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
  state.counters["batches"] = double(sink->batches.load());
  state.counters["largest_batch_bytes"] = double(sink->largest.load());
}

void BM_Publish(benchmark::State& state) { Publish(state, std::make_shared<EveryOtherCamera>()); }
BENCHMARK(BM_Publish)->UseRealTime();

void BM_PublishGrantViews(benchmark::State& state) {
  testkit::TempDir dir;
  auto store = store::Store::Open(dir / "data");
  base::FakeClock clock(1'700'000'000'000);
  sharing::Grant grant;
  for (int i = 0; i < kCameras; ++i) {
    const std::string did = Did(i);
    store::SyncCameras(*store, {store::Camera{.did = did, .name = did, .provider = "rtsp", .enabled = true}}, 1);
    store::UpdateCamera(*store, did, {.enabled = true}, 1);
    if (i % 2 == 0) grant.cameras.push_back(did);
  }
  grant.perms = {"live", "playback"};
  Publish(state, std::make_shared<const worker::GrantView>(worker::ViewerContext{store.get(), {}, &clock}, grant,
                                                           "bench", 0));
}
BENCHMARK(BM_PublishGrantViews)->UseRealTime();

}  // namespace
