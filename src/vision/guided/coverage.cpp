#include "vision/guided/coverage.h"

#include <algorithm>
#include <cmath>

#include "vision/face/quality.h"

namespace tavrel::guided {

using namespace vision::pose;

namespace {

// Defaults of the configuration.
constexpr int64_t kGapMs = 400;
constexpr int64_t kOfferAfterMs = 60'000;
constexpr int64_t kTimeLimitMs = 240'000;
constexpr float kProfileMin = 0.15f;
constexpr float kOutlierMin = 0.15f;
constexpr float kFaceMatch = 0.28f;

// Tracks whose face passed: a session sees a few; the cap bounds a tracker
// that hands out new ids for ever.
constexpr size_t kMaxVerified = 64;
// Calibration values kept; the median needs at least kCalibrateFrom.
constexpr size_t kCalibrateKeep = 15;
constexpr size_t kCalibrateFrom = 3;

// Step skipping: a person who does not manage a step gets this long (times
// Patience) of analysed frames, each counting at most kSpendStepMs.
constexpr int64_t kSpendStepMs = 500;
constexpr int64_t kWaitFrontMs = 4000;
constexpr int64_t kWaitTurnMs = 12'000;
constexpr int64_t kWaitHeadMs = 6000;
constexpr int64_t kUnreadMs = 4000;
// Giving up: nobody in view for 6 s, or no counted capture for 30 s.
constexpr int64_t kLeaveMs = 6000;
constexpr int64_t kStallMs = 30'000;
// A present person gets this long to complete a begun skeleton bucket.
constexpr int64_t kExtraGraceMs = 1000;
// Motion between frames this close, in box heights, asks to hold still.
constexpr int64_t kMotionWindowMs = 600;
constexpr float kMotionMax = 0.12f;

int NeedOf(size_t row) { return kSteps[row].need; }

// The row of a literal key of the table.
constexpr size_t Row(std::string_view key) {
  for (size_t i = 0; i < kSteps.size(); ++i) {
    if (kSteps[i].key == key) return i;
  }
  return kSteps.size();
}
constexpr size_t kFaceFront = Row("face_front");
constexpr size_t kFaceLeft = Row("face_left");
constexpr size_t kFaceRight = Row("face_right");
constexpr size_t kNone = kSteps.size();

// Median as the element at n/2 of the sorted values; 0 for none.
float Median(const std::vector<float>& v) {
  if (v.empty()) return 0;
  std::array<float, kCalibrateKeep> s{};
  const size_t n = std::min(v.size(), s.size());
  std::copy_n(v.end() - ptrdiff_t(n), n, s.begin());
  std::sort(s.begin(), s.begin() + ptrdiff_t(n));
  return s[n / 2];
}

void Remember(std::vector<float>& list, float v) {
  if (list.size() >= kCalibrateKeep) list.erase(list.begin());
  list.push_back(v);
}

}  // namespace

float Motion(img::Rect a, img::Rect b) {
  const float h = std::min(a.H(), b.H());
  if (!(h > 0)) return 0;
  const img::Point ca = a.Center(), cb = b.Center();
  return float(std::hypot(ca.x - cb.x, ca.y - cb.y)) / h;
}

float Similarity(const std::vector<float>& a, const std::vector<float>& b) {
  const size_t n = std::min(a.size(), b.size());
  double s = 0;
  for (size_t i = 0; i < n; ++i) s += double(a[i]) * double(b[i]);
  return float(s);
}

Coverage::Coverage(int64_t now, CoverageConfig config) : cfg_(std::move(config)) {
  if (cfg_.gap_ms <= 0) cfg_.gap_ms = kGapMs;
  if (cfg_.offer_after_ms <= 0) cfg_.offer_after_ms = kOfferAfterMs;
  if (cfg_.time_limit_ms <= 0) cfg_.time_limit_ms = kTimeLimitMs;
  if (cfg_.profile_min == 0) cfg_.profile_min = kProfileMin;
  if (cfg_.outlier_min == 0) cfg_.outlier_min = kOutlierMin;
  if (cfg_.face_match == 0) cfg_.face_match = kFaceMatch;
  if (!(cfg_.patience > 0)) cfg_.patience = 1;
  extras_only_ = true;
  for (size_t i = 0; i < kSteps.size(); ++i) {
    configured_[i] = cfg_.buckets.empty() ||
                     std::find(cfg_.buckets.begin(), cfg_.buckets.end(), kSteps[i].key) != cfg_.buckets.end();
    if (configured_[i] && !kSteps[i].extra) extras_only_ = false;
  }
  Reset(now);
  if (cfg_.target != 0) {
    fol_.active = fol_.chosen = true;
    fol_.track = cfg_.target;
    fol_.last_at = now;
  }
}

void Coverage::Reset(int64_t now) {
  st_ = State{};
  ++cands_;
  st_.start = st_.now = now;
  for (size_t i = 0; i < kSteps.size(); ++i) st_.buckets[i].reserve(size_t(2 * NeedOf(i)));
  st_.trail.reserve(kMaxTrail);
  st_.shoulders.reserve(kCalibrateKeep);
  st_.torsos.reserve(kCalibrateKeep);
}

void Coverage::Release() {
  ++cands_;
  for (auto& b : st_.buckets) b.clear();
  st_.open.clear();
  st_.trail.clear();
}

bool Coverage::Running() const { return !st_.done && st_.now - st_.start < cfg_.time_limit_ms; }

int Coverage::Count(size_t row) const { return int(st_.buckets[row].size()); }

bool Coverage::Pending(size_t row) const {
  return configured_[row] && (!kSteps[row].extra || extras_only_) && Count(row) < NeedOf(row) && !st_.skipped[row];
}

std::string_view Coverage::Cue() const {
  for (std::string_view cue : kCueOrder) {
    for (size_t i = 0; i < kSteps.size(); ++i) {
      if (kSteps[i].cue == cue && Pending(i)) return cue;
    }
  }
  return "done";
}

std::string_view Coverage::Current() const {
  const std::string_view cue = Cue();
  for (size_t i = 0; i < kSteps.size(); ++i) {
    if (kSteps[i].cue == cue && Pending(i)) return kSteps[i].key;
  }
  return {};
}

std::string_view Coverage::Guide() const {
  const std::string_view cur = Current();
  return cur.empty() ? std::string_view("done") : StepOf(cur)->guide;
}

bool Coverage::Ready() const {
  for (size_t i = 0; i < kSteps.size(); ++i) {
    if (configured_[i] && kSteps[i].essential && Count(i) < NeedOf(i) && !st_.skipped[i]) return false;
  }
  return true;
}

bool Coverage::Verified(uint64_t track) const {
  return std::find(st_.verified.begin(), st_.verified.end(), track) != st_.verified.end();
}

void Coverage::Verify(uint64_t track) {
  if (Verified(track)) return;
  if (st_.verified.size() >= kMaxVerified) st_.verified.erase(st_.verified.begin());
  st_.verified.push_back(track);
}

Orientation Coverage::OrientationOf(const FrameObs& obs) const {
  if (!obs.pose) return BodyOrientationFace(nullptr, FaceHint::kUnknown, {});
  FaceHint hint = FaceHint::kUnknown;
  if (obs.face) {
    hint = FaceHint::kFound;
  } else if (obs.persons > 0 && obs.box.y0 > 0.01f) {
    hint = FaceHint::kMissed;
  }
  return BodyOrientationFace(&*obs.pose, hint, st_.ref);
}

const CoverageStatus& Coverage::Observe(const FrameObs& obs) {
  if (obs.at_ms > st_.now) st_.now = obs.at_ms;
  if (!Running()) {
    Base(obs, obs.seen ? &*obs.seen : nullptr);
    return status_;
  }
  const Observed r = Analyse(obs);
  const bool present = r.reason != hint::kNoPerson;
  if (!present) {
    Leave(obs.at_ms);
    st_.stall_at.reset();
  } else {
    st_.absent_at.reset();
    Stall(obs.at_ms, r.ntook > 0);
  }
  Finish(obs.at_ms, present);
  Base(obs, obs.seen ? &*obs.seen : nullptr);
  if (r.ntook > 0) status_.took = kSteps[size_t(r.took[0])].key;
  if (!st_.done) {
    Show(r.reason, r.progress, false, obs.at_ms);
    if (!status_.took.empty() || (obs.persons > 0 && status_.reason == hint::kNoPerson)) status_.state = "collecting";
  }
  return status_;
}

const CoverageStatus& Coverage::Tick(int64_t now) {
  if (now > st_.now) st_.now = now;
  FrameObs empty;
  empty.at_ms = st_.now;
  if (!Running()) {
    Base(empty, nullptr);
    return status_;
  }
  Leave(st_.now);
  Finish(st_.now, false);
  Base(empty, nullptr);
  if (Running()) Show(hint::kNoPerson, false, true, st_.now);
  return status_;
}

const CoverageStatus& Coverage::Status(int64_t now) {
  if (now > st_.now) st_.now = now;
  FrameObs empty;
  empty.at_ms = st_.now;
  Base(empty, &fol_.people);
  if (status_.state.empty()) status_.state = "collecting";
  if (!fol_.active && !st_.done && Running()) status_.state = status_.reason = hint::kChoosePerson;
  return status_;
}

Coverage::Observed Coverage::Analyse(const FrameObs& obs) {
  Observed r;
  std::string_view why;
  if (!Target(obs, why)) {
    st_.last_box_at.reset();
    r.reason = why;
    return r;
  }
  const bool moving =
      st_.last_box_at && obs.at_ms - *st_.last_box_at <= kMotionWindowMs && Motion(st_.last_box, obs.box) > kMotionMax;
  st_.last_box = obs.box;
  st_.last_box_at = obs.at_ms;
  if (obs.touching) {
    r.reason = hint::kSomeoneInFront;
    return r;
  }

  const float h = obs.box.H();
  // Written so that a NaN box or size counts as small.
  const bool small = !(h >= 0.2f) || !(obs.box_px >= 200);
  bool face_pending = false;
  for (size_t i = 0; i < kSteps.size(); ++i) face_pending = face_pending || (kSteps[i].type == "face" && Pending(i));
  const std::string_view cue0 = Cue();
  const auto& face = obs.face;
  if (face && (small || (std::abs(face->yaw) <= 15 && cue0 != "turn_slowly" && face_pending))) {
    // Hysteresis, so that a face at the limit does not flicker between hints.
    const float e = face->eye_distance;
    st_.far = e < 28 || (e < 31 && st_.far);
    st_.close = e > 140 || (e > 134 && st_.close);
  } else {
    st_.far = small;
    st_.close = false;
  }
  st_.cut = obs.box.y0 < 0.01f && h > 0.98f;
  if (st_.far)
    r.reason = hint::kTooFar;
  else if (st_.close)
    r.reason = hint::kTooClose;
  else if (obs.luma > 0 && obs.luma < 35)
    r.reason = hint::kTooDark;
  else if (obs.clipped > 0.3f)
    r.reason = hint::kOverexposed;
  else if (moving)
    r.reason = hint::kHoldStill;
  if (!r.reason.empty()) return r;

  st_.unreadable = st_.held = false;
  const Orientation o = OrientationOf(obs);
  if (obs.pose && Verified(obs.track_id)) PushTrail(o, obs);
  bool need = false;
  std::string_view face_reason;
  auto took = [&](size_t row) { r.took[r.ntook++] = int(row); };

  size_t bucket = kNone;
  if (face && face->eye_distance >= 20 && vision::face::FrontalEyeDistance(face->eye_distance, face->yaw) >= 28) {
    const float yaw = face->yaw, a = std::abs(yaw);
    std::string_view label;
    if (a <= 15) {
      bucket = kFaceFront, label = "straight";
    } else if (yaw >= 18 && yaw <= 45) {
      bucket = kFaceLeft, label = "left";
    } else if (yaw >= -45 && yaw <= -18) {
      bucket = kFaceRight, label = "right";
    }
    const std::string& q = face->reason;
    bool no_bucket = false;
    if (q.empty() || q == "extreme_pose") {
    } else if (q == "too_dark" || q == "too_blurry" || q == "overexposed") {
      face_reason = HintWord(q);
    } else if (q == "too_small") {
      if (small) {
        face_reason = hint::kTooFar;
      } else if (a > 15 || cue0 == "turn_slowly" || !face_pending) {
        no_bucket = true;
      } else {
        face_reason = hint::kTooFar;
      }
    } else {
      face_reason = hint::kTooBlurry;
    }
    if (no_bucket || q == "extreme_pose" || !face_reason.empty()) bucket = kNone;
    const bool verified = Verified(obs.track_id);
    if (bucket != kNone && !configured_[bucket] && verified) bucket = kNone;
    need = bucket != kNone && configured_[bucket] && Count(bucket) < NeedOf(bucket);
    if (bucket != kNone && verified && !Wants(bucket, obs.at_ms, face->score)) bucket = kNone;
    if (bucket != kNone) {
      Identity id = CheckIdentity(*face, obs.track_id);
      if (id.ok) {
        if (configured_[bucket] && Offer(bucket, std::move(id.emb), label, face->score, obs)) took(bucket);
      } else {
        bucket = kNone;
        need = false;
        face_reason = id.why;
      }
    }
  }
  if (bucket == kFaceFront && o.valid && o.both_shoulders) Calibrate(o);

  if (obs.pose && o.valid && Verified(obs.track_id) && !st_.cut) {
    const Keypoints& k = *obs.pose;
    const float torso = TorsoScore(k);
    if (torso >= 0.45f) {
      const float y = std::abs(o.yaw);
      std::string_view view;
      size_t body = kNone, skel = kNone;
      if (y <= 35 && o.face_seen) {
        view = "front", body = Row("body_front"), skel = Row("skeleton_front");
      } else if (y >= 50 && y <= 125 && (!o.face_seen || !face)) {
        view = o.side > 0 ? "left" : o.side < 0 ? "right" : "side";
        body = Row("body_side"), skel = Row("skeleton_side");
      } else if (y >= 130 && o.face_hidden && o.shoulder_ratio < 0) {
        view = "back", body = Row("body_back"), skel = Row("skeleton_back");
      }
      if (body != kNone) {
        if (!need) need = configured_[body] && Count(body) < NeedOf(body);
        if (configured_[body] && Offer(body, {}, view, torso, obs)) took(body);
        if (configured_[skel]) {
          const SkeletonCheck sc = CheckSkeleton(&k, obs.box, kSteps[skel].key, o.elevation);
          if (sc.why.empty()) {
            if (Count(skel) < NeedOf(skel)) need = true;
            if (OfferSkeleton(skel, view, sc.joints, sc.mean, obs, o)) took(skel);
          }
        }
      }
    }
  }

  const std::string_view coached = CoachHint(o, obs);
  if (IsBlocking(coached, Cue())) {
    r.reason = coached;
    r.progress = r.ntook > 0;
  } else if (need) {
    r.progress = true;
  } else {
    r.reason = face_reason.empty() ? coached : face_reason;
  }
  Spend(obs.at_ms, r);
  return r;
}

Coverage::Identity Coverage::CheckIdentity(const FaceObs& face, uint64_t track) {
  Identity id;
  if (!face.embed) {
    Verify(track);
    id.ok = true;
    return id;
  }
  try {
    id.emb = face.embed();
  } catch (const std::exception&) {
    id.emb.clear();
  }
  if (id.emb.empty()) {
    id.why = hint::kTooBlurry;
    return id;
  }
  if (!st_.trusted && !cfg_.profile.empty()) {
    float best = -1;
    for (const auto& p : cfg_.profile) best = std::max(best, Similarity(id.emb, p));
    if (best < cfg_.profile_min) {
      ++st_.rejected;
      id.why = hint::kOtherPerson;
      return id;
    }
  }
  if (FaceMean() && Similarity(id.emb, mean_) < cfg_.outlier_min) {
    ++st_.rejected;
    id.why = hint::kOtherPerson;
    return id;
  }
  Verify(track);
  id.ok = true;
  return id;
}

bool Coverage::FaceMean() const {
  if (mean_of_ == cands_) return mean_ok_;
  mean_of_ = cands_;
  size_t n = 0, dim = 0;
  for (size_t i = 0; i < kSteps.size(); ++i) {
    if (kSteps[i].type != "face") continue;
    for (const Cand& c : st_.buckets[i]) {
      if (c.emb.empty()) continue;
      ++n;
      dim = std::max(dim, c.emb.size());
    }
  }
  mean_ok_ = n >= 2;
  if (!mean_ok_) return false;
  mean_.assign(dim, 0.0f);
  for (size_t i = 0; i < kSteps.size(); ++i) {
    if (kSteps[i].type != "face") continue;
    for (const Cand& c : st_.buckets[i]) {
      for (size_t j = 0; j < c.emb.size(); ++j) mean_[j] += c.emb[j];
    }
  }
  double len = 0;
  for (float v : mean_) len += double(v) * double(v);
  len = std::sqrt(len);
  if (len != 0) {
    for (float& v : mean_) v = float(double(v) / len);
  }
  return true;
}

bool Coverage::Wants(size_t row, int64_t at, float score) const {
  if (st_.last[row] && at - *st_.last[row] < cfg_.gap_ms) return false;
  const auto& b = st_.buckets[row];
  if (b.size() < size_t(2 * NeedOf(row))) return true;
  return score > b.back().score;
}

bool Coverage::Offer(size_t row, std::vector<float> emb, std::string_view label, float score, const FrameObs& obs) {
  if (!Wants(row, obs.at_ms, score)) return false;
  Cand c;
  c.emb = std::move(emb);
  return Keep(row, score, label, obs, std::move(c));
}

bool Coverage::Keep(size_t row, float score, std::string_view label, const FrameObs& obs, Cand c) {
  c.score = score;
  c.at_ms = obs.at_ms;
  c.label = label;
  c.track = obs.track_id;
  if (obs.jpeg) {
    Jpeg j;
    try {
      j = obs.jpeg();
    } catch (const std::exception&) {
      j = nullptr;
    }
    if (!j) return false;
    c.img = std::move(j);
  }
  if (obs.pose && kSteps[row].type != "face") {
    c.read = view::FromKeypoints(&*obs.pose);
    const img::Point ctr = obs.box.Center();
    c.px = float(ctr.x);
    c.py = float(ctr.y);
  }
  st_.last[row] = obs.at_ms;
  auto& b = st_.buckets[row];
  const bool counted = b.size() < size_t(NeedOf(row));
  // Best first, the earlier of equal scores first; a NaN score goes last.
  auto pos = std::find_if(b.begin(), b.end(), [&](const Cand& e) { return c.score > e.score; });
  b.insert(pos, std::move(c));
  while (b.size() > size_t(2 * NeedOf(row))) b.pop_back();
  ++cands_;
  return counted;
}

void Coverage::Calibrate(const Orientation& o) {
  if (o.shoulder_ratio > 0) Remember(st_.shoulders, o.shoulder_ratio);
  if (o.torso_thigh > 0) Remember(st_.torsos, o.torso_thigh);
  if (st_.shoulders.size() >= kCalibrateFrom) {
    st_.ref.shoulder_ratio = Median(st_.shoulders);
    st_.ref.torso_thigh = Median(st_.torsos);
  }
}

void Coverage::Finish(int64_t now, bool present) {
  if (!Current().empty()) {
    st_.main_done_at.reset();
    return;
  }
  if (!st_.main_done_at) st_.main_done_at = now;
  const bool seq_open = std::any_of(st_.open.begin(), st_.open.end(), [&](const auto& b) { return now < b->until; });
  if (seq_open && present) return;
  if (!seq_open && present && now - *st_.main_done_at < kExtraGraceMs) {
    for (size_t i = 0; i < kSteps.size(); ++i) {
      if (configured_[i] && kSteps[i].extra && Count(i) > 0 && Count(i) < NeedOf(i)) return;
    }
  }
  st_.done = true;
}

void Coverage::GiveUp() {
  if (configured_[kFaceFront] && Count(kFaceFront) < NeedOf(kFaceFront)) return;
  if (!HasCapture()) return;
  for (size_t i = 0; i < kSteps.size(); ++i) {
    if (Pending(i)) st_.skipped[i] = true;
  }
}

void Coverage::Leave(int64_t now) {
  if (!st_.absent_at) st_.absent_at = now;
  if (now - *st_.absent_at >= kLeaveMs) GiveUp();
}

void Coverage::Stall(int64_t now, bool progressed) {
  if (progressed || !st_.stall_at) st_.stall_at = now;
  if (now - *st_.stall_at >= kStallMs) GiveUp();
}

void Coverage::Spend(int64_t now, const Observed& r) {
  const int64_t dt = st_.spent_at ? std::clamp<int64_t>(now - *st_.spent_at, 0, kSpendStepMs) : 0;
  st_.spent_at = now;
  const std::string_view cue = Cue();
  if (cue != st_.ask_cue) {
    st_.ask_cue = cue;
    st_.idle = st_.unread = 0;
  }
  const std::string_view cur = Current();
  if (cur.empty()) return;
  for (int i = 0; i < r.ntook; ++i) {
    const StepDef& row = kSteps[size_t(r.took[i])];
    if (row.cue == cue && (!row.extra || extras_only_)) {
      st_.idle = st_.unread = 0;
      return;
    }
  }
  int64_t wait = kWaitHeadMs;
  if (cur == "face_front") {
    wait = 0;
  } else if (cue == "look_at_camera") {
    wait = kWaitFrontMs;
  } else if (cue == "turn_slowly") {
    wait = kWaitTurnMs;
  }
  const double p = cfg_.patience;
  if (st_.held || double(wait) * p == 0) return;
  (st_.unreadable ? st_.unread : st_.idle) += dt;
  if (!(double(st_.idle) >= double(wait) * p || double(st_.unread) >= double(kUnreadMs) * p)) return;
  for (size_t i = 0; i < kSteps.size(); ++i) {
    if (kSteps[i].cue == cue && i != kFaceFront && Pending(i)) st_.skipped[i] = true;
  }
  st_.idle = st_.unread = 0;
}

template <typename Fn>
void Coverage::ForEachCapture(Fn&& fn) const {
  const bool mean = FaceMean();
  for (size_t i = 0; i < kSteps.size(); ++i) {
    if (!configured_[i]) continue;
    int n = 0;
    for (const Cand& c : st_.buckets[i]) {
      if (n >= NeedOf(i)) break;
      if (kSteps[i].type == "face" && mean && !c.emb.empty() && Similarity(c.emb, mean_) < cfg_.outlier_min) continue;
      if (!fn(i, c)) return;
      ++n;
    }
  }
}

bool Coverage::HasCapture() const {
  if (has_capture_of_ == cands_) return has_capture_;
  has_capture_of_ = cands_;
  has_capture_ = false;
  ForEachCapture([&](size_t, const Cand&) {
    has_capture_ = true;
    return false;
  });
  return has_capture_;
}

std::vector<Capture> Coverage::Captures() const {
  std::vector<Capture> out;
  ForEachCapture([&](size_t i, const Cand& c) {
    Capture k;
    k.bucket = kSteps[i].key;
    k.step = kSteps[i].step;
    k.type = kSteps[i].type;
    k.label = c.label;
    k.score = c.score;
    k.at_ms = c.at_ms;
    k.image = c.img;
    k.embedding = c.emb;
    if (c.rec) k.record = WithSequence(*c.rec, c.at_ms, c.seq.get());
    k.view = c.read;
    k.px = c.px;
    k.py = c.py;
    out.push_back(std::move(k));
    return true;
  });
  return out;
}

}  // namespace tavrel::guided
