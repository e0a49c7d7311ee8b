// Publishing live state to 100 "state" channels, half of them shared
// viewers whose filter admits every other camera, each with its sending
// loop running: publishes per second and the time one publish holds the
// hub's lock (publishing from one thread, so the call is the lock's hold
// time plus encoding), and the batch sizes the loops sent: none above
// 49,152 bytes of messages unless a single message is.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "base/json.h"
#include "live/state_hub.h"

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

void BM_Publish(benchmark::State& state) {
  live::Hub hub;
  auto sink = std::make_shared<CountingSink>();
  auto filter = std::make_shared<EveryOtherCamera>();
  std::vector<std::shared_ptr<live::QueuedStateChannel>> channels;
  for (int i = 0; i < 100; ++i) {
    auto c = std::make_shared<live::QueuedStateChannel>(sink, i % 2 ? filter : nullptr);
    hub.Add(c);
    c->Start();
    channels.push_back(c);
  }
  const json::Json event = {{"id", "evt"}, {"camera", "cam0"}, {"label", "person"}, {"score", 0.9}};
  int64_t n = 0;
  for (auto _ : state) {
    std::string did = "cam" + std::to_string(n % 10);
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
BENCHMARK(BM_Publish)->UseRealTime();

}  // namespace
