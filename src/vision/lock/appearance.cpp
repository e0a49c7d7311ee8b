#include "vision/lock/appearance.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "vision/lock/descriptor.h"
#include "vision/lock/measure.h"

namespace tavrel::lock {
namespace {

// A view in place this long is described again, as light drifts over the day.
constexpr Duration kRenewAfter = std::chrono::minutes(30);
// The search steps 0.05 box diagonals, up to 6 steps each way.
constexpr float kSearchStep = 0.05f;
constexpr int kSearchSteps = 6;
// A class detection overlapping the box this much is where the object lies.
constexpr float kObjectBoxIoU = 0.3f;
// Displaced candidates farther than this many diagonals are something else.
constexpr double kMaxCandidate = 2;

bool Inside(const Rect& r) { return r.x0 >= 0 && r.y0 >= 0 && r.x1 <= 1 && r.y1 <= 1; }

float BestSimilarity(std::span<const float> desc, std::span<const Ref> refs) {
  float best = 0;
  for (const Ref& r : refs) best = std::max(best, Similarity(desc, r.desc));
  return best;
}

// The view at r (inside the picture) matches a reference.
bool MatchesAt(const Luma& luma, const Rect& r, std::span<const Ref> refs, float same) {
  return Inside(r) && BestSimilarity(Descriptor(luma, r.x0, r.y0, r.x1, r.y1), refs) >= same;
}

}  // namespace

SearchResult Search(const Luma& luma, const Rect& box, std::span<const Ref> refs, float floor) {
  constexpr int kSide = 2 * kSearchSteps + 1;
  const float step = kSearchStep * Diag(box);
  // The shifts of one column share their columns, so the columns go in the
  // outer loop; a shift is given up once it cannot reach the floor or the
  // best so far, which then cannot be the answer. Each thread keeps its
  // buffers.
  thread_local ColumnDescriber describer;
  thread_local std::vector<std::span<const float>> descs;
  descs.clear();
  for (const Ref& r : refs) descs.emplace_back(r.desc);
  describer.Against(descs);
  std::array<std::array<float, kSide>, kSide> sims{};  // [i][j] from -kSearchSteps; 0 when not tried
  float best = 0;
  for (int j = -kSearchSteps; j <= kSearchSteps; ++j) {
    bool columns = false;
    for (int i = -kSearchSteps; i <= kSearchSteps; ++i) {
      if (i == 0 && j == 0) continue;
      const Rect r = Shifted(box, float(j) * step, float(i) * step);
      if (!Inside(r)) continue;
      if (!columns) describer.Columns(luma, r.x0, r.x1);
      columns = true;
      const float sim = describer.BestMatch(r.y0, r.y1, std::max(floor, best));
      sims[size_t(i + kSearchSteps)][size_t(j + kSearchSteps)] = sim;
      best = std::max(best, sim);
    }
  }
  // The first best in the search's own order: rows, then columns.
  SearchResult found;
  for (int i = -kSearchSteps; i <= kSearchSteps; ++i) {
    for (int j = -kSearchSteps; j <= kSearchSteps; ++j) {
      const float sim = sims[size_t(i + kSearchSteps)][size_t(j + kSearchSteps)];
      if (sim > found.sim) found = {sim, float(std::hypot(j, i) * kSearchStep)};
    }
  }
  return found;
}

Rect ObjectBox(const LockState& s, const FrameView& f, const Rect& box) {
  if (s.def.cls.empty()) return s.def.box;
  const std::optional<Object> n = Nearest(f.objects, s.def.cls, box);
  if (n && n->box.IoU(box) > kObjectBoxIoU) return Shifted(n->box, -f.dx, -f.dy);
  return s.def.box;
}

Observation Observe(const LockState& s, const FrameView& f, const Rect& box, float best) {
  const Thresholds th = ThresholdsOf(s.def.sensitivity);
  const auto& refs = s.refs[f.night ? 1 : 0];
  if (best >= th.same) return {};
  if (s.def.cls.empty()) {
    const SearchResult found = Search(*f.luma, box, refs, th.same);
    if (found.sim >= th.same && found.dist > th.disp) return {kElsewhere, found.dist, 0, {0, 0}};
    return {kMissing};
  }
  const Rect ref = Shifted(refs[0].box, f.dx, f.dy);
  const double d = Diag(ref);
  const double min_moved = MinMovedMeters(s.def.sensitivity);
  const img::Point rc = ref.Center();
  std::optional<Observation> cand;
  double cand_frac = -1;
  bool overlap = false;
  for (const Object& o : f.objects) {
    if (!SameFamily(o.label, s.def.cls)) continue;
    const img::Point oc = o.box.Center();
    const double ox = oc.x - rc.x, oy = oc.y - rc.y;
    const double frac = std::hypot(ox, oy) / d;
    const double m = Meters(s.def.cls, f.w(), f.h(), ref, ox, oy);
    const float iou = o.box.IoU(ref);
    if (frac > th.disp && (m == 0 || m >= min_moved)) {
      if (frac > kMaxCandidate) continue;
      if (frac > cand_frac && MatchesAt(*f.luma, Shifted(ref, float(ox), float(oy)), refs, th.same)) {
        cand_frac = frac;
        cand = Observation{kElsewhere, float(frac), float(m), {float(ox), float(oy)}};
      }
      if (iou > 0.1f) overlap = overlap || iou >= 0.3f;
    } else {
      overlap = overlap || iou > 0.1f;
    }
  }
  if (cand) return *cand;
  if (overlap) return {};
  // Frames without detection keep a moved object accounted for where it was
  // last seen.
  if (f.look_only && s.last_obs == kElsewhere &&
      MatchesAt(*f.luma, Shifted(box, s.move_off[0], s.move_off[1]), refs, th.same)) {
    return {kElsewhere, s.move_shift, s.move_meters, s.move_off};
  }
  return {kMissing};
}

bool UpdateAppearance(LockState& s, const FrameView& f, const Rect& box, bool covered, std::vector<Event>& out) {
  // Each thread keeps the buffer; references copy what they keep.
  thread_local std::vector<float> desc(kDescriptorSize);
  DescriptorInto(*f.luma, box.x0, box.y0, box.x1, box.y1, desc.data());
  NoteStillness(s, s.prev_desc, desc);
  auto& refs = s.refs[f.night ? 1 : 0];

  if (refs.empty()) {
    if (covered || f.suspended || s.still_frames < kStillFrames) return Unsettled(s, f.now_ms);
    // No reference for this lighting (the first night): the steady live
    // view becomes it.
    refs = {Ref{desc, ObjectBox(s, f, box), f.now_ms}};
    s.in_place_since_ms = f.now_ms;
    return s.SetState(State::kInPlace, f.now_ms);
  }
  const float best = BestSimilarity(desc, refs);
  if (covered || f.suspended || f.now_ms < s.settle_until_ms) {
    return covered && !Gone(s.state) && s.SetState(State::kOccluded, f.now_ms);
  }
  const Observation obs = Observe(s, f, box, best);
  s.last_obs = obs.kind;
  if (Gone(s.state)) return AwaitReturn(s, f, obs.kind, out);
  const bool changed = Judge(s, f, obs, true, out);
  if (s.state != State::kInPlace || s.away_for != Duration{0} ||
      Duration(f.now_ms - s.in_place_since_ms) < kRenewAfter || s.still_frames < kStillFrames) {
    return changed;
  }
  if (refs.size() < kMaxRefs) {
    refs.push_back(Ref{desc, ObjectBox(s, f, box), f.now_ms});
  } else {
    // The oldest gets the new look; its box stays, as it was placed.
    std::stable_sort(refs.begin(), refs.end(), [](const Ref& a, const Ref& b) { return a.at_ms < b.at_ms; });
    refs[0].desc = desc;
    refs[0].at_ms = f.now_ms;
  }
  s.in_place_since_ms = f.now_ms;
  return changed;
}

}  // namespace tavrel::lock
