#include "vision/lock/object_lock.h"

#include <algorithm>
#include <cmath>

#include "vision/lock/descriptor.h"
#include "vision/lock/frame_signatures.h"
#include "vision/lock/measure.h"

namespace tavrel::lock {
namespace {

// Identity at or above kSure is the object; at or above kFair it may be.
constexpr float kSure = 0.62f;
constexpr float kFair = 0.48f;
// Detections scoring less are noise.
constexpr float kMinScore = 0.15f;
// A non-overlapping detection farther than this many home diagonals is
// something else.
constexpr double kMaxCandidate = 2;
// Learning from a detection needs it to overlap home this much.
constexpr float kLearnIoU = 0.3f;
// A resting box overlapping the last one this much has not moved.
constexpr float kRestIoU = 0.7f;
// A moved object must also have come to rest this long.
constexpr Duration kRestFor = std::chrono::milliseconds(2500);
// Home samples: steady detections this close to home, median of kHomeSamples.
constexpr float kHomeIoU = 0.75f;
constexpr size_t kHomeSamples = 10;
// No learning while people were near this recently: they may hold it.
constexpr Duration kQuietFor = std::chrono::seconds(10);
constexpr float kMinLearnIoU = 0.5f;
constexpr float kFirstSigIoU = 0.8f;
constexpr Duration kRenewEvery = std::chrono::seconds(120);

struct Candidate {
  Rect box;
  float id = 0;
  float ov = 0;
};

size_t Light(const FrameView& f) { return f.night ? 1 : 0; }

// Not seen where expected: missing only when a signature of this lighting
// could have recognised it and nothing else looks like it.
int MissingUnlessElsewhere(const ObjState& o, const FrameView& f, const std::vector<Candidate>& cands, size_t best) {
  if (o.sigs[Light(f)].empty()) return kUnsure;
  for (size_t i = 0; i < cands.size(); ++i) {
    if (i != best && cands[i].id >= kSure) return kUnsure;
  }
  return kMissing;
}

// Learning the object while it has no signature or home: the first steady
// detection overlapping home becomes both.
bool LearnFirst(LockState& s, const FrameView& f, const Rect& hs, bool covered) {
  ObjState& o = *s.obj;
  if (covered || f.suspended || s.still_frames < kStillFrames || f.look_only) return Unsettled(s, f.now_ms);
  const std::optional<Object> n = Nearest(f.objects, s.def.cls, hs);
  if (n && n->box.IoU(hs) > kLearnIoU) {
    o.home = Shifted(n->box, -f.dx, -f.dy);
    o.home_set = true;
  } else if (!o.home_set) {
    return false;
  }
  Signature sig = SignatureAt(f, Shifted(o.home, f.dx, f.dy));
  sig.at_ms = f.now_ms;
  o.sigs = {};
  o.sigs[Light(f)] = {std::move(sig)};
  o.renewed_ms = f.now_ms;
  s.in_place_since_ms = f.now_ms;
  return s.SetState(State::kInPlace, f.now_ms);
}

}  // namespace

int ObserveObject(LockState& s, const FrameView& f, const Rect& hs, const Signature& home_sig) {
  ObjState& o = *s.obj;
  o.detected = false;
  o.identity = o.iou = o.meters = o.frac = 0;
  const float h = o.IdentityOf(f.night, home_sig);
  const img::Point hc = hs.Center();
  const double hd = Diag(hs);
  // Each thread keeps the list from frame to frame.
  thread_local std::vector<Candidate> cands;
  cands.clear();
  for (const Object& d : f.objects) {
    if (!SameFamily(d.label, s.def.cls) || !(d.score >= kMinScore)) continue;
    const float ov = d.box.IoU(hs);
    const img::Point dc = d.box.Center();
    if (!(ov > 0) && !(std::hypot(dc.x - hc.x, dc.y - hc.y) <= kMaxCandidate * hd)) continue;
    cands.push_back({d.box, o.IdentityOf(f.night, SignatureAt(f, d.box)), ov});
  }
  std::optional<size_t> best;
  float best_score = 0;
  for (size_t i = 0; i < cands.size(); ++i) {
    float score = 0.2f * cands[i].ov + cands[i].id;
    if (!IsZero(o.box)) score += 0.1f * cands[i].box.IoU(o.box);
    if (!best || score > best_score) {
      best = i;
      best_score = score;
    }
  }
  const Limits lim = LimitsOf(o, s.def.sensitivity);
  if (best) {
    const Candidate& b = cands[*best];
    o.detected = true;
    o.identity = b.id;
    o.iou = b.ov;
    o.box = b.box;
    const Displacement disp = DisplacementOf(s.def.cls, f.w(), f.h(), hs, b.box);
    o.frac = disp.frac;
    o.meters = float(disp.meters);
    const bool displaced = Displaced(o, s.def, b.ov, disp.frac, disp.meters);
    if (!displaced && (b.id >= kFair || h >= kSure)) return kPresent;
    if (displaced && b.id >= kSure && SizeLike(b.box, hs) && (h < kSure || b.id > h)) {
      for (size_t i = 0; i < cands.size(); ++i) {
        if (i != *best && cands[i].ov >= lim.iou && cands[i].id >= kSure) return kPresent;
      }
      return kElsewhere;
    }
    if (!displaced && b.id < kFair && h < kFair) {
      o.identity = std::max(h, b.id);
      return MissingUnlessElsewhere(o, f, cands, *best);
    }
    if (h >= kSure) return kPresent;
    if (b.id >= kFair || h >= kFair) return kUnsure;
  }
  o.identity = h;
  if (h >= kSure) return kPresent;
  if (s.last_obs == kElsewhere && !IsZero(o.rest_box)) {
    return o.IdentityOf(f.night, SignatureAt(f, o.rest_box)) >= kSure ? kElsewhere : kUnsure;
  }
  if (h >= kFair) return kUnsure;
  for (const Candidate& c : cands) {
    if (c.ov >= 0.3f && c.id >= kFair) return kUnsure;
  }
  return o.sigs[Light(f)].empty() ? kUnsure : kMissing;
}

void LearnObject(LockState& s, const FrameView& f) {
  ObjState& o = *s.obj;
  if (f.look_only || !o.detected || s.still_frames < kStillFrames) return;
  if (!o.home_fix) {
    o.home_box.reserve(kHomeSamples);
    if (o.iou >= kHomeIoU && o.identity >= kSure) o.home_box.push_back(Shifted(o.box, -f.dx, -f.dy));
    if (o.home_box.size() >= kHomeSamples) {
      const Rect m = MedianRect(o.home_box);
      if (m.IoU(o.home) >= kHomeIoU) o.home = m;
      o.home_fix = true;
      o.home_box.clear();
      o.env_iou.clear();
      o.env_meter.clear();
      return;
    }
  }
  if (Duration(f.now_ms - s.last_near_ms) < kQuietFor) return;
  if (o.iou < std::max(LimitsOf(o, s.def.sensitivity).iou, kMinLearnIoU)) return;
  std::vector<Signature>& sigs = o.sigs[Light(f)];
  if (!sigs.empty() ? o.identity < kFair : o.iou < kFirstSigIoU) return;
  o.env_iou.push_back(o.iou);
  o.env_meter.push_back(o.meters);
  if (o.env_iou.size() > kMaxEnvSamples) {
    o.env_iou.erase(o.env_iou.begin());
    o.env_meter.erase(o.env_meter.begin());
  }
  if (!sigs.empty() && Duration(f.now_ms - o.renewed_ms) < kRenewEvery) return;
  const Signature& seen = SignatureAt(f, o.box);
  o.renewed_ms = f.now_ms;
  if (sigs.size() < kMaxSignatures) {
    sigs.push_back(seen);
    sigs.back().at_ms = f.now_ms;
    return;
  }
  // The first signature of a lighting is never replaced: it anchors the
  // object against slow drift; the others rotate, each copied into the
  // storage of the one it replaces.
  auto oldest = std::min_element(sigs.begin() + 1, sigs.end(),
                                 [](const Signature& a, const Signature& b) { return a.at_ms < b.at_ms; });
  *oldest = seen;
  oldest->at_ms = f.now_ms;
}

bool UpdateObject(LockState& s, const FrameView& f, bool covered, std::vector<Event>& out) {
  ObjState& o = *s.obj;
  const Rect hs = ClipUnit(Shifted(o.home, f.dx, f.dy));
  const Signature& home_sig = SignatureAt(f, hs);
  NoteStillness(s, o.prev_spot, home_sig.grad);
  if (!o.Learned() || !o.home_set) return LearnFirst(s, f, hs, covered);

  if (covered || f.suspended || f.now_ms < s.settle_until_ms) {
    if (!covered || Gone(s.state) || s.state == State::kOccluded) return false;
    return s.SetState(State::kOccluded, f.now_ms);
  }
  const int obs = ObserveObject(s, f, hs, home_sig);
  s.last_obs = obs;
  if (obs == kElsewhere) {
    if (!IsZero(o.rest_box) && o.box.IoU(o.rest_box) >= kRestIoU) {
      o.rest_for += f.dt;
    } else if (!f.look_only) {
      o.rest_box = o.box;
      o.rest_for = Duration{0};
    }
  } else if (obs != kUnsure) {
    o.rest_box = {};
    o.rest_for = Duration{0};
  }
  if (Gone(s.state)) return AwaitReturn(s, f, obs, out);
  const img::Point bc = o.box.Center(), hc = hs.Center();
  const Observation seen{obs, o.frac, o.meters, {float(bc.x - hc.x), float(bc.y - hc.y)}};
  const bool changed = Judge(s, f, seen, o.rest_for >= kRestFor, out);
  if (obs == kPresent && s.state == State::kInPlace) LearnObject(s, f);
  return changed;
}

}  // namespace tavrel::lock
