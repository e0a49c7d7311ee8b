#include "vision/lock/decision.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/log.h"
#include "vision/lock/descriptor.h"
#include "vision/lock/measure.h"
#include "vision/lock/proximity.h"
#include "vision/lock/verdict.h"

namespace tavrel::lock {
namespace {

// The identity an object must reach to count as itself.
constexpr float kObjectSame = 0.62f;

struct Hook {
  explicit Hook(DecisionHook f) : fn(std::move(f)) {}
  DecisionHook fn;
  std::atomic<bool> failure_logged{false};
};

struct Table {
  std::shared_mutex mu;  // guards hooks and next
  std::map<uint64_t, Hook> hooks;
  uint64_t next = 1;
  // hooks.size(), read without the lock so that Decide costs nothing
  // while nobody listens.
  std::atomic<size_t> count{0};
};

Table& Hooks() {
  static Table t;
  return t;
}

// Set while this thread runs hooks: a hook changing the table would wait
// for the read lock held around it.
thread_local bool t_in_hook = false;

void RefuseFromHook() {
  if (t_in_hook) throw Error(kErrHookFromHook);
}

void Deliver(const Decision& d) {
  Table& t = Hooks();
  std::shared_lock lock(t.mu);
  // Restored, not cleared: a hook may itself run a monitor.
  const bool outer = std::exchange(t_in_hook, true);
  for (auto& [n, h] : t.hooks) {
    try {
      h.fn(d);
    } catch (const std::exception& e) {
      if (!h.failure_logged.exchange(true)) log::Warn("lock: decision hook failed", {{"hook", n}, log::Err(e)});
    } catch (...) {
      if (!h.failure_logged.exchange(true)) log::Warn("lock: decision hook failed", {{"hook", n}});
    }
  }
  t_in_hook = outer;
}

// People near the box widened by half, their nearest distance, and the
// vehicles on it.
void Count(Decision& d, const FrameView& f, const Rect& box) {
  const Rect wide = box.Expand(0.5f);
  auto person = [&](const Rect& b) {
    if (!(b.Intersect(wide).Area() > 0)) return;
    ++d.people;
    const double m = Proximity(f.w(), f.h(), b, box);
    if (d.nearest_m < 0 || m < d.nearest_m) d.nearest_m = float(m);
  };
  for (const Track& t : f.tracks) {
    if (t.person) {
      person(t.box);
    } else if (t.box.Intersect(box).Area() > 0) {
      ++d.vehicles;
    }
  }
  if (!f.tracks.empty()) return;
  for (const Object& o : f.objects) {
    if (o.label == "person") person(o.box);
  }
}

void Appearance(Decision& d, const LockState& s, const FrameView& f) {
  const auto& refs = s.refs[f.night ? 1 : 0];
  if (refs.empty()) return;
  // The state machine described this very box in this frame (it runs for
  // every armed appearance lock and keeps the descriptor for stillness):
  // the same values as describing it again, for a fraction of the cost.
  for (const Ref& r : refs) d.similarity = std::max(d.similarity, Similarity(s.prev_desc, r.desc));
  if (s.def.cls.empty()) return;
  const Rect ref = Shifted(refs[0].box, f.dx, f.dy);
  const std::optional<Object> n = Nearest(f.objects, s.def.cls, ref);
  if (!n) return;
  d.detected = true;
  d.iou = n->box.IoU(ref);
  const img::Point a = n->box.Center(), b = ref.Center();
  d.shift = float(std::hypot(a.x - b.x, a.y - b.y) / std::max(double(Diag(ref)), 0.000001));
}

void ObjectModel(Decision& d, const LockState& s, const FrameView& f) {
  const ObjState& o = *s.obj;
  const Limits lim = LimitsOf(o, s.def.sensitivity);
  d.object = true;
  d.iou_limit = lim.iou;
  d.min_meters = float(lim.meters);
  d.refs = int(o.sigs[f.night ? 1 : 0].size());
  d.same_threshold = kObjectSame;
  d.similarity = o.identity;
  d.detected = o.detected;
  d.iou = o.iou;
  d.shift = o.frac;
  d.meters = o.meters;
  d.obs = ObservationName(s.last_obs);
}

}  // namespace

std::function<void()> AddDecisionHook(DecisionHook fn) {
  RefuseFromHook();
  Table& t = Hooks();
  std::unique_lock lock(t.mu);
  const uint64_t n = t.next++;
  t.hooks.try_emplace(n, std::move(fn));
  t.count = t.hooks.size();
  return [n] {
    RefuseFromHook();
    Table& t = Hooks();
    std::unique_lock lock(t.mu);
    t.hooks.erase(n);
    t.count = t.hooks.size();
  };
}

void Decide(const LockState& s, const FrameView& f, const Rect& box) {
  if (Hooks().count.load(std::memory_order_relaxed) == 0) return;
  if (s.def.kind != LockKind::kObject || !s.def.armed) return;
  const Thresholds th = ThresholdsOf(s.def.sensitivity);
  // Each thread builds its records in one value, whose id keeps its
  // storage from record to record; a monitor run by a hook, while the
  // record is being read, builds its own.
  thread_local Decision scratch;
  Decision own;
  Decision& d = t_in_hook ? own : scratch;
  std::string id = std::move(d.lock_id);
  d = Decision{};
  d.lock_id = std::move(id);
  d.lock_id.assign(s.def.id);
  d.at_ms = f.now_ms;
  d.state = s.state;
  d.same_threshold = th.same;
  d.disp_threshold = th.disp;
  d.night = f.night;
  d.suspended = f.suspended;
  d.sensitivity = s.def.sensitivity;
  d.refs = int(s.refs[f.night ? 1 : 0].size());
  if (s.obj) {
    ObjectModel(d, s, f);
  } else {
    Appearance(d, s, f);
  }
  Count(d, f, box);
  d.brightness = f.luma->Mean(box);
  Deliver(d);
}

}  // namespace tavrel::lock
