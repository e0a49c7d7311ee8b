// Publishing live state to 100 "state" channels the way the worker leaves
// them: half are shared viewers whose filter is a grant view sharing every
// other of 10 cameras with "playback". A grant view caches nothing, so each
// check reads the store's camera rows while the hub's lock is held. Beside
// it, in the same run, the same hub with a filter that reads nothing:
// publishes per second and the time one publish takes (publishing from one
// thread, that is the lock's hold time plus encoding).
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "base/clock.h"
#include "base/json.h"
#include "live/state_hub.h"
#include "store/cameras.h"
#include "store/store.h"
#include "testkit/tempdir.h"
#include "worker/grantview.h"

namespace {

using namespace tavrel;

constexpr int kCameras = 10;

class NullSink : public live::StateSink {
 public:
  size_t BufferedAmount() const override { return 0; }
  bool SendText(std::string_view) override { return true; }
};

class EveryOtherCamera : public live::ViewFilter {
 public:
  bool Camera(std::string_view did) const override { return (did.back() - '0') % 2 == 0; }
  std::optional<std::string> Event(std::string_view event) const override { return std::string(event); }
};

std::string Did(int64_t n) { return "rtsp:cam" + std::to_string(n % kCameras); }

void Publish(benchmark::State& state, const std::shared_ptr<const live::ViewFilter>& filter) {
  live::Hub hub;
  auto sink = std::make_shared<NullSink>();
  std::vector<std::shared_ptr<live::QueuedStateChannel>> channels;
  for (int i = 0; i < 100; ++i) {
    auto c = std::make_shared<live::QueuedStateChannel>(sink, i % 2 ? filter : nullptr);
    hub.Add(c);
    c->Start();
    channels.push_back(c);
  }
  const json::Json event = {{"id", "evt"}, {"did", "rtsp:cam0"}, {"kind", "person"}, {"score", 0.9}};
  int64_t n = 0;
  for (auto _ : state) {
    switch (n % 3) {
      case 0: hub.PublishCamera(Did(n), n % 2 == 0); break;
      case 1: hub.PublishActivity(Did(n), n % 2 ? "motion" : "", n % 5); break;
      default: hub.PublishEvent(event); break;
    }
    ++n;
  }
  for (auto& c : channels) {
    hub.Remove(c.get());
    c->Close();
  }
  state.counters["publishes_per_s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
}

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

void BM_PublishFixedFilter(benchmark::State& state) { Publish(state, std::make_shared<EveryOtherCamera>()); }
BENCHMARK(BM_PublishFixedFilter)->UseRealTime();

}  // namespace
