// A guided session's work per analysed frame: the frame callback, the
// one-frame queue and the wake of the session task, the HD wait and the
// pacing, the engine's Pick and Observe, the status log step and the
// status published to 8 subscribers that never read. The vision adapter
// runs over fake models (a face in every head region, a stick-figure
// pose) on a small SD picture, so its own pixel work stays small;
// BM_AdapterOnly is its People and ObserveFor on the same frame, to be
// taken off the session's figure. The person follows every cue (head and
// body turns), and a session whose engine is done starts afresh, so every
// frame is analysed. Goal: session minus adapter <= 1 ms. BM_Memory240s plays 240 s of frames (1,200 at 200 ms) and
// reports the resident size before and after: it must stay flat.
#include <benchmark/benchmark.h>

#include <memory>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "peak_memory.h"
#include "worker/guided/guided_session.h"
#include "worker/guided/guided_testing.h"

namespace {

using namespace tavrel;
using namespace tavrel::worker;

constexpr int64_t kT0 = 1'766'000'000'000;

// One person standing in a 128 x 72 SD picture, no HD.
vision::pipeline::WatchFrame SmallFrame(int64_t at_ms) {
  static const img::Rect box = testing::kStanding.Scale(0.2f, 0.2f);
  static const auto sd =
      guided::testing::Share(guided::testing::Scene(128, 72, {{box, {220, 80, 80}, {80, 100, 230}}}));
  vision::pipeline::WatchFrame f;
  f.camera = "101";
  f.time_ns = at_ms * 1'000'000;
  f.sd = sd;
  f.persons.push_back({.box = box, .score = 0.9f, .track_id = 1, .person_id = ""});
  return f;
}

// A session on the real adapter with fake models, 8 silent subscribers and
// its task running; the engine's time limit far away, so every frame runs.
struct Bench {
  base::FakeClock clock{kT0};
  GuidedState state;
  std::shared_ptr<testing::FakeGuidedVision> fake = std::make_shared<testing::FakeGuidedVision>();
  std::unique_ptr<Guided> guided;
  std::shared_ptr<GuidedSession> s = std::make_shared<GuidedSession>();
  std::jthread task;
  int64_t t = kT0;
  const guided::CoverageConfig cfg{.time_limit_ms = int64_t{1} << 50, .target = 1};
  int64_t restarts = 0;

  Bench() {
    log::SetSink([](std::string_view) {});
    guided = std::make_unique<Guided>(GuidedOptions{.clock = &clock,
                                                    .store = nullptr,
                                                    .state = &state,
                                                    .gallery = {},
                                                    .vision_why = {},
                                                    .vision = {},
                                                    .service = {},
                                                    .guided_vision = fake,
                                                    .speaker = {},
                                                    .face_embed = false,
                                                    .online = {},
                                                    .start = {},
                                                    .views = nullptr,
                                                    .enrolment = nullptr});
    s->id = "gse_00000000000000cc";
    s->did = "101";
    s->vision = fake->Vision();
    s->started = s->active = s->last_frame = s->log_at = kT0;
    s->m = guided::Coverage(kT0, cfg);
    for (int i = 0; i < 8; ++i) s->subs.insert(std::make_shared<GuidedSubscriber>());
    state.Claim(s);
    task = std::jthread([this](std::stop_token stop) { guided->RunGuided(stop, s); });
  }
  ~Bench() {
    EndGuided(state, *s, clock, "canceled");
    task.join();
    log::SetSink({});
  }
  // One frame 200 ms after the last, handed over as the camera task does,
  // and waited for.
  void Frame() {
    Steer();
    const int64_t before = s->rounds.load();
    Guided::OfferFrame(*s, SmallFrame(t += 200));
    while (s->rounds.load() == before) std::this_thread::yield();
  }
  // The person does what the cue asks; a done engine is replaced.
  void Steer() {
    std::lock_guard lock(s->mu);
    if (s->m.Done()) {
      s->m = guided::Coverage(t, cfg);
      ++restarts;
    }
    const std::string_view cue = s->m.Cue(), current = s->m.Current();
    fake->face_ = cue != "turn_slowly";
    fake->face_yaw = cue == "turn_head_left" ? 30.0f : cue == "turn_head_right" ? -30.0f : 0.0f;
    fake->body_yaw = cue != "turn_slowly"                                   ? 0.0f
                     : current == "body_side" || current == "skeleton_side" ? 90.0f
                                                                            : 180.0f;
  }
};

void BM_SessionFrame(benchmark::State& state) {
  Bench b;
  for (int i = 0; i < 50; ++i) b.Frame();  // the engine past its first captures
  for (auto _ : state) b.Frame();
  state.SetItemsProcessed(state.iterations());
  state.counters["restarts"] = double(b.restarts);
}
BENCHMARK(BM_SessionFrame)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_AdapterOnly(benchmark::State& state) {
  testing::FakeGuidedVision fake;
  const guided::Vision v = fake.Vision();
  const auto f = SmallFrame(kT0);
  guided::Shot shot{.at_ms = kT0, .sd = f.sd, .hd = f.hd, .persons = {}};
  for (const auto& p : f.persons) shot.persons.push_back({p.box, p.score, p.track_id, p.person_id});
  for (auto _ : state) {
    const auto seen = v.People(shot);
    benchmark::DoNotOptimize(v.ObserveFor(seen, shot, 0, false, true, true));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AdapterOnly)->Unit(benchmark::kMicrosecond);

void BM_Memory240s(benchmark::State& state) {
  for (auto _ : state) {
    Bench b;
    for (int i = 0; i < 50; ++i) b.Frame();
    const double before = bench::ResidentMb("VmRSS:");
    for (int i = 0; i < 1'200; ++i) b.Frame();
    const double after = bench::ResidentMb("VmRSS:");
    state.counters["restarts"] = double(b.restarts);
    state.counters["rss_before_mb"] = before;
    state.counters["rss_after_mb"] = after;
    state.counters["growth_mb"] = after - before;
  }
}
BENCHMARK(BM_Memory240s)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
