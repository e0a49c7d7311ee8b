// The lock monitor per analysed frame on one core, 640 x 360: Update with 1,
// 5 and 20 object locks and 10 tracks, the camera-moved worst case (every
// frame shifted beyond the limit, so the shift search never settles early),
// the searching worst case (5 appearance locks whose objects are gone, so
// each searches 168 shifted boxes, and 5 object locks judging three
// candidate detections each), the same ten locks in place without and with
// a decision hook registered, Decide without and with a hook, and one descriptor
// and one object signature per box. The baseline
// beside them is the monitor's fixed per-frame work alone: luma, grey-world
// gains, the edge map and the shift search of a still view.
#include <benchmark/benchmark.h>

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testkit/alloc_count.h"
#include "vision/lock/decision.h"
#include "vision/lock/descriptor.h"

#include "vision/lock/lock_testing.h"
#include "vision/lock/luma.h"
#include "vision/lock/shift.h"
#include "vision/lock/signature.h"

namespace {

using namespace tavrel::lock;
using namespace std::chrono_literals;

constexpr int64_t kW = 640, kH = 360;

testing::Scene Scene640() {
  testing::Scene s;
  s.w = kW;
  s.h = kH;
  for (int i = 0; i < 5; ++i) {
    const float x = 0.1f + 0.16f * float(i);
    s.objects.push_back({{x, 0.55f, x + 0.08f, 0.75f}, {uint8_t(40 * i + 30), 160, 40}});
  }
  return s;
}

// n locks over the scene: object locks with a class, appearance locks and
// a zone, all reporting everything.
std::vector<Lock> Locks(int n) {
  static const char* kClasses[] = {"suitcase", "", "bicycle", "chair", ""};
  std::vector<Lock> out;
  for (int i = 0; i < n; ++i) {
    const float x = 0.05f + 0.045f * float(i % 20);
    Lock l = testing::ObjectLock("lock" + std::to_string(i), {x, 0.55f, x + 0.08f, 0.75f}, kClasses[i % 5]);
    if (i % 7 == 6) l.kind = LockKind::kZone;
    l.moved = l.removed = l.touched = l.entered = l.occluded = true;
    l.loiter = 30s;
    l.near_meters = i % 2 ? 1.0f : 0.0f;
    out.push_back(l);
  }
  return out;
}

// Ten tracks: people walking past and two cars.
std::vector<Track> Tracks(int frame) {
  std::vector<Track> out;
  for (uint64_t i = 0; i < 8; ++i) {
    const float x = float((frame * 3 + int(i) * 80) % 600) / 640;
    out.push_back(testing::Person(i + 1, {x, 0.3f, x + 0.05f, 0.8f}));
  }
  out.push_back(testing::Thing(20, "car", {0.6f, 0.5f, 0.8f, 0.7f}));
  out.push_back(testing::Thing(21, "suitcase", {0.1f, 0.55f, 0.18f, 0.75f}));
  return out;
}

void Run(benchmark::State& state, int shift_px) {
  testing::Scene scene = Scene640();
  const tavrel::img::RGB ref = scene.Paint();
  scene.shift_x = shift_px;
  const tavrel::img::RGB pic = scene.Paint();
  Monitor m;
  References refs;
  refs.day = ref.Clone();
  refs.day_at_ms = 1;
  const std::vector<Lock> locks = Locks(int(state.range(0)));
  m.SetLocks(locks, 1, refs);
  int64_t now = 1'000'000;
  m.Update(now, ref, {}, Tracks(0), false, false);  // the reference view
  int frame = 0;
  for (auto _ : state) {
    now += 200;
    ++frame;
    const std::vector<Track> tracks = Tracks(frame);
    benchmark::DoNotOptimize(m.Update(now, pic, {}, tracks, false, false));
  }
}

void BM_Update(benchmark::State& state) { Run(state, 0); }
BENCHMARK(BM_Update)->Arg(1)->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond);

// Five locks, the view moved by the second argument in pixels on every
// frame: 40 is 10 cells, found by the search; 300 lies beyond its reach, so
// no candidate fits and fewer are abandoned early (the worst case).
void BM_UpdateCameraMoved(benchmark::State& state) { Run(state, int(state.range(1))); }
BENCHMARK(BM_UpdateCameraMoved)->Args({5, 40})->Args({5, 300})->Unit(benchmark::kMillisecond);

// A hook as the lock traces keep them: the record copied into a bounded
// ring, each slot's strings keeping their storage. Registered for the life
// of the value.
class QueueHook {
 public:
  QueueHook()
      : remove_(AddDecisionHook([this](const Decision& d) {
          std::lock_guard l(mu_);
          ring_[next_] = d;
          next_ = (next_ + 1) % ring_.size();
        })) {}
  ~QueueHook() { remove_(); }

 private:
  std::mutex mu_;
  std::array<Decision, 256> ring_;
  size_t next_ = 0;
  std::function<void()> remove_;
};

// Ten painted objects: five under appearance locks (gone from the current
// picture when `gone`, so that each searches every frame) and five under
// suitcase locks with three suitcase detections around each home.
void TenLocks(benchmark::State& state, bool gone, bool hook) {
  testing::Scene scene;
  scene.w = kW;
  scene.h = kH;
  std::vector<Lock> locks;
  std::vector<Object> dets;
  for (int i = 0; i < 10; ++i) {
    const float x = 0.03f + 0.095f * float(i);
    const Rect box{x, 0.55f, x + 0.07f, 0.75f};
    scene.objects.push_back({box, {uint8_t(20 * i + 30), 160, 40}});
    Lock l = testing::ObjectLock("lock" + std::to_string(i), box, i < 5 ? "" : "suitcase");
    l.moved = l.removed = true;
    locks.push_back(l);
    if (i >= 5) {
      for (const float dx : {0.0f, 0.02f, -0.03f}) dets.push_back(testing::Detection("suitcase", Shifted(box, dx, 0)));
    }
  }
  const tavrel::img::RGB ref = scene.Paint();
  if (gone) scene.objects.erase(scene.objects.begin(), scene.objects.begin() + 5);
  const tavrel::img::RGB pic = scene.Paint();
  Monitor m;
  References refs;
  refs.day = ref.Clone();
  refs.day_at_ms = 1;
  m.SetLocks(locks, 1, refs);
  std::optional<QueueHook> listening;
  if (hook) listening.emplace();
  int64_t now = 1'000'000;
  m.Update(now, ref, dets, {}, false, false);
  // Learning done, a second apart: the jitter samples and the signatures
  // renewed every two minutes are all kept, and buffers have grown.
  for (int i = 0; i < 800; ++i) m.Update(now += 1000, pic, dets, {}, false, false);
  tavrel::testkit::thread_allocs = 0;
  tavrel::testkit::alloc_counting = true;
  for (auto _ : state) {
    now += 200;
    benchmark::DoNotOptimize(m.Update(now, pic, dets, {}, false, false));
  }
  tavrel::testkit::alloc_counting = false;
  state.counters["allocs/frame"] = double(tavrel::testkit::thread_allocs) / double(state.iterations());
}

// The worst case: every appearance lock searching.
void BM_UpdateSearching(benchmark::State& state) { TenLocks(state, true, false); }
BENCHMARK(BM_UpdateSearching)->Unit(benchmark::kMillisecond);

// Everything in place, without (0) and with (1) one hook registered: the
// difference is one record per lock, with one more descriptor and one
// brightness mean for each of the five appearance locks.
void BM_UpdateTenLocksHook(benchmark::State& state) { TenLocks(state, false, state.range(0) != 0); }
BENCHMARK(BM_UpdateTenLocksHook)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// One descriptor: what a search pays 168 times.
void BM_Descriptor(benchmark::State& state) {
  const Luma luma = LumaOf(Scene640().Paint());
  for (auto _ : state) benchmark::DoNotOptimize(Descriptor(luma, 0.1f, 0.55f, 0.18f, 0.75f));
}
BENCHMARK(BM_Descriptor)->Unit(benchmark::kMicrosecond);

// Decide for one appearance lock in place with ten tracks about, with no
// hook (0: nothing but the check) and with one hook (1: the record built,
// counted, measured and queued).
void BM_Decide(benchmark::State& state) {
  const tavrel::img::RGB pic = Scene640().Paint();
  const Luma luma = LumaOf(pic);
  const Rect box{0.1f, 0.55f, 0.18f, 0.75f};
  LockState s = NewState(testing::ObjectLock("a", box), 1);
  s.Seed(pic, false, 1, 1);
  s.prev_desc = Descriptor(luma, box.x0, box.y0, box.x1, box.y1);
  const std::vector<Track> tracks = Tracks(0);
  const FrameView f{.now_ms = 2, .pic = &pic, .luma = &luma, .objects = {}, .tracks = tracks};
  std::optional<QueueHook> listening;
  if (state.range(0) != 0) listening.emplace();
  for (auto _ : state) Decide(s, f, box);
}
BENCHMARK(BM_Decide)->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);

void BM_FrameMeasuresBaseline(benchmark::State& state) {
  const tavrel::img::RGB pic = Scene640().Paint();
  const Edges ref = EdgesOf(LumaOf(pic));
  for (auto _ : state) {
    const Luma luma = LumaOf(pic);
    benchmark::DoNotOptimize(GreyWorld(pic));
    benchmark::DoNotOptimize(Shift(ref, EdgesOf(luma), 16));
  }
}
BENCHMARK(BM_FrameMeasuresBaseline)->Unit(benchmark::kMillisecond);

// The camera shift search alone against the reference view's edge map:
// the view still (0), moved 4 cells (1) and moved beyond the search's
// reach (2: nothing fits, so candidates run long).
void BM_Shift(benchmark::State& state) {
  testing::Scene scene = Scene640();
  const Edges ref = EdgesOf(LumaOf(scene.Paint()));
  static constexpr int kMoves[] = {0, 16, 300};
  scene.shift_x = kMoves[state.range(0)];
  scene.shift_y = kMoves[state.range(0)] / 4;
  const Edges cur = EdgesOf(LumaOf(scene.Paint()));
  for (auto _ : state) benchmark::DoNotOptimize(Shift(ref, cur, 16));
}
BENCHMARK(BM_Shift)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_SignatureOf(benchmark::State& state) {
  const tavrel::img::RGB pic = Scene640().Paint();
  const Luma luma = LumaOf(pic);
  const Gains gw = GreyWorld(pic);
  for (auto _ : state) benchmark::DoNotOptimize(SignatureOf(pic, luma, false, {0.1f, 0.55f, 0.18f, 0.75f}, gw));
}
BENCHMARK(BM_SignatureOf)->Unit(benchmark::kMicrosecond);

}  // namespace
