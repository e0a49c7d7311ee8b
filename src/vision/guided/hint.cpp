#include "vision/guided/hint.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "vision/guided/coverage.h"

namespace tavrel::guided {

using namespace hint;

namespace {

constexpr std::array<std::string_view, 11> kBlocking = {kTooFar,       kTooDark,       kNoPerson,      kTooClose,
                                                        kOverexposed,  kTargetLost,    kBodyHidden,    kOtherPerson,
                                                        kChoosePerson, kFindingPerson, kSomeoneInFront};
constexpr std::array<std::string_view, 7> kCoaching = {kTurnLess,   kTurnMore,   kHoldStill,   kBodyHidden,
                                                       kFaceCamera, kFaceHidden, kLookAtCamera};
constexpr std::array<std::string_view, 4> kPerson = {kNoPerson, kChoosePerson, kFindingPerson, kTargetLost};
constexpr std::array<std::string_view, 18> kAll = {
    kNoPerson,   kChoosePerson, kFindingPerson, kTargetLost,   kSomeoneInFront, kTooFar,
    kTooClose,   kTooDark,      kOverexposed,   kHoldStill,    kTooBlurry,      kOtherPerson,
    kBodyHidden, kFaceCamera,   kFaceHidden,    kLookAtCamera, kTurnMore,       kTurnLess};

template <size_t N>
bool In(const std::array<std::string_view, N>& list, std::string_view w) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

// Pauses before a soft hint replaces what is shown: a hint cleared a moment
// ago must not come straight back, and a new one waits less.
constexpr int64_t kRepeatPauseMs = 2000;
constexpr int64_t kNewPauseMs = 1000;
// A turn hint reversed within this time reads as overshooting: hold still.
constexpr int64_t kTurnFlipMs = 3000;

bool IsTurn(std::string_view h) { return h == kTurnMore || h == kTurnLess; }
bool Opposite(std::string_view a, std::string_view b) { return IsTurn(a) && IsTurn(b) && a != b; }

}  // namespace

bool IsBlocking(std::string_view h, std::string_view cue) {
  if (In(kBlocking, h)) return true;
  if (h == kFaceCamera) return cue == "turn_head_left" || cue == "turn_head_right";
  if (h == kLookAtCamera) return cue == "turn_slowly";
  return false;
}

bool IsCoaching(std::string_view h) { return In(kCoaching, h); }
bool IsPersonWord(std::string_view h) { return In(kPerson, h); }

std::string_view StateOf(std::string_view h) {
  if (h == kTooFar || h == kTooDark || h == kTooClose || h == kOverexposed || h == kTargetLost || h == kOtherPerson) {
    return "paused";
  }
  if (h == kNoPerson || h == kFindingPerson) return "waiting";
  if (h == kChoosePerson) return "choose_person";
  return "collecting";
}

std::string_view HintWord(std::string_view h) {
  auto it = std::find(kAll.begin(), kAll.end(), h);
  return it == kAll.end() ? std::string_view{} : *it;
}

void HintFilter::Set(std::string_view x, int64_t now) {
  if (IsTurn(shown_)) {
    turn_ = shown_;
    turn_at_ = now;
  }
  if (x.empty()) {
    cleared_at_ = now;
    last_ = shown_;
  }
  shown_ = x;
  shown_at_ = now;
}

std::string_view HintFilter::Filter(std::string_view h, std::string_view c, bool progress, bool tick, bool blocked,
                                    int64_t now) {
  if (c != cue_) {
    cue_ = c;
    cand_ = h;
    cand_n_ = 1;
    turn_ = {};
    turn_at_ = 0;
    if ((IsCoaching(h) && !blocked) || progress) h = {};
    if (h != shown_) Set(h, now);
    return shown_;
  }
  if (Opposite(h, shown_) || (Opposite(h, turn_) && now - turn_at_ < kTurnFlipMs)) h = kHoldStill;
  if (h == cand_) {
    ++cand_n_;
  } else {
    cand_ = h;
    cand_n_ = 1;
  }
  if (progress) {
    if (!shown_.empty()) Set({}, now);
    return shown_;
  }
  if (tick) {
    if (h != shown_) Set(h, now);
    return shown_;
  }
  if (h == shown_) return shown_;
  if (IsPersonWord(shown_)) {
    if (IsCoaching(h) && !blocked) h = {};
    if (h != shown_) Set(h, now);
    return shown_;
  }
  if (h.empty()) {
    if (cand_n_ > 1 && !shown_.empty()) Set({}, now);
    return shown_;
  }
  if (cand_n_ > 1) {
    if (h == kChoosePerson || h == kFindingPerson || h == kTargetLost || blocked) {
      Set(h, now);
    } else {
      const auto since = [&](std::optional<int64_t> t) { return t ? now - *t : INT64_MAX; };
      bool due;
      if (!shown_.empty()) {
        due = now - shown_at_ >= kRepeatPauseMs;
      } else if (h == last_) {
        due = since(cleared_at_) >= kRepeatPauseMs;
      } else {
        due = since(cleared_at_) >= kNewPauseMs;
      }
      if (due) Set(h, now);
    }
  }
  return shown_;
}

void Coverage::Show(std::string_view reason, bool progress, bool tick, int64_t now) {
  const std::string_view cue = Cue();
  const bool blocked = IsBlocking(reason, cue);
  const std::string_view h = st_.hint.Filter(reason, cue, progress, tick, blocked, now);
  status_.reason = h;
  status_.blocked = IsBlocking(h, cue);
  status_.state = StateOf(h);
}

CoachOut CoachFrame(Coach& k, const CoachIn& in) {
  CoachOut out;
  if (in.cue != k.guide) {
    k.guide = in.cue;
    k.turned = k.over = false;
  }
  const vision::pose::Orientation& o = in.o;
  auto hint = [&](std::string_view h) {
    out.hint = h;
    return out;
  };
  auto unreadable = [&](std::string_view h) {
    out.unreadable = true;
    return hint(h);
  };
  if (in.cue == "look_at_camera") {
    if (in.front_face_pending) {
      if (!in.has_face) {
        if (in.cut) return hint(kTooClose);
        const float r = in.shoulder_ref > 0 ? in.shoulder_ref : 0.75f;
        // The body is turned away.
        if (o.valid && (o.shoulder_ratio < 0 || o.shoulder_ratio < 0.7f * r)) return hint(kFaceCamera);
        if (!o.valid) return out;
        return hint(kFaceHidden);
      }
      const float a = std::abs(in.yaw);
      k.turned = a <= 15 || (a <= 20 && k.turned);
      // 30 degrees is the pitch limit of the guided face quality.
      if (k.turned && std::abs(in.pitch) <= 30) return out;
      return hint(kLookAtCamera);
    }
    if (in.cut) return unreadable(kTooClose);
    if (!in.torso_readable) return unreadable(kBodyHidden);
    if (!in.has_face) {
      out.held = !in.verified;
      return hint(kFaceCamera);
    }
    if (std::abs(o.yaw) <= 35) return out;
    return hint(kLookAtCamera);
  }
  if (in.cue == "turn_head_left" || in.cue == "turn_head_right") {
    if (!in.has_face) return hint(kFaceCamera);
    const float d = in.cue == "turn_head_right" ? -in.yaw : in.yaw;
    k.turned = d >= 18 || (d >= 13 && k.turned);
    k.over = d > 45 || (in.extreme_pose && d > 0) || (d > 40 && k.over);
    if (k.over) return hint(kTurnLess);
    if (!k.turned) return hint(kTurnMore);
    return out;
  }
  if (in.cue == "turn_slowly") {
    if (!in.verified) {
      // The face must be checked first.
      out.held = true;
      return hint(kLookAtCamera);
    }
    if (!in.torso_readable) return unreadable(kBodyHidden);
    if (in.box_y0 <= 0.01f) return unreadable(kTooClose);
  }
  return out;
}

std::string_view Coverage::CoachHint(const vision::pose::Orientation& o, const FrameObs& obs) {
  CoachIn in;
  in.cue = Cue();
  in.front_face_pending = Pending(0);
  if (obs.face) {
    in.has_face = true;
    in.yaw = obs.face->yaw;
    in.pitch = obs.face->pitch;
    in.extreme_pose = obs.face->reason == "extreme_pose";
  }
  in.o = o;
  in.torso_readable = obs.pose && o.valid && TorsoScore(*obs.pose) >= 0.45f;
  in.verified = Verified(obs.track_id);
  in.cut = st_.cut;
  in.shoulder_ref = st_.ref.shoulder_ratio;
  in.box_y0 = obs.box.y0;
  const CoachOut out = CoachFrame(st_.coach, in);
  if (out.unreadable) st_.unreadable = true;
  if (out.held) st_.held = true;
  return out.hint;
}

}  // namespace tavrel::guided
