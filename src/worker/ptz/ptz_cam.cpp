#include "worker/ptz/ptz_cam.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/encoding.h"
#include "base/ids.h"
#include "live/timer_queue.h"

namespace tavrel::worker {
namespace {

// Positions this close on an axis are the same place (arriving, being
// away from home); a step that changes pan and tilt by less did not move.
constexpr double kSamePlace = 1.5;
constexpr double kMoved = 0.1;
// Move values at or below this on the dominant axis mean stop.
constexpr double kDeadZone = 0.1;
// The gap between held steps: 600 ms at speed 0 down to 250 ms at speed 1.
constexpr int64_t kSlowGapMs = 600;
constexpr int64_t kGapRangeMs = 350;
// An axis that did not move after this many steps toward a target is done.
constexpr int64_t kStuckSteps = 3;

bool Horizontal(const std::string& d) { return d == "left" || d == "right"; }

void Count(PtzSteps& s, const std::string& d) {
  if (d == "right") ++s[0];
  if (d == "left") --s[0];
  if (d == "up") ++s[1];
  if (d == "down") --s[1];
}

}  // namespace

std::shared_ptr<PtzCam> PtzCam::New(std::string did, PtzSaved saved, PtzHooks hooks, PtzEnv env) {
  return std::shared_ptr<PtzCam>(new PtzCam(std::move(did), std::move(saved), std::move(hooks), std::move(env)));
}

PtzCam::PtzCam(std::string did, PtzSaved saved, PtzHooks hooks, PtzEnv env)
    : did_(std::move(did)), hooks_(std::move(hooks)), env_(std::move(env)), saved_(std::move(saved)) {
  offset_ = stored_offset_ = saved_.steps_from_home;
  // A camera left turned before a restart returns after the full delay.
  if (AwayLocked()) last_user_ = env_.clock->NowMs();
}

bool PtzCam::NeedsHome() { return !hooks_.needs_home || hooks_.needs_home(); }

json::Json PtzCam::Step(const std::string& direction, int64_t n) {
  std::lock_guard lock(mu_);
  const int64_t now = env_.clock->NowMs();
  last_user_ = now;
  hold_dir_.clear();
  target_.reset();
  n = std::clamp<int64_t>(n, 1, kMaxPending);
  if (pend_dir_ == direction && pend_n_ > 0) {
    pend_n_ = std::min(pend_n_ + n, kMaxPending);
    ++merged_;
  } else {
    if (pend_n_ > 0) ++replaced_;
    pend_dir_ = direction;
    pend_n_ = n;
  }
  KickLocked();
  return StateLocked(now);
}

json::Json PtzCam::Move(double pan, double tilt, double speed) {
  std::string direction;
  if (std::abs(pan) >= std::abs(tilt)) {
    if (pan > kDeadZone) direction = "right";
    if (pan < -kDeadZone) direction = "left";
  } else {
    if (tilt > kDeadZone) direction = "up";
    if (tilt < -kDeadZone) direction = "down";
  }
  if (direction.empty()) return Stop();
  speed = std::clamp(speed, 0.0, 1.0);
  std::lock_guard lock(mu_);
  const int64_t now = env_.clock->NowMs();
  last_user_ = now;
  if (pend_n_ > 0 || target_) ++replaced_;
  pend_n_ = 0;
  target_.reset();
  hold_dir_ = direction;
  hold_till_ = now + kHoldMs;
  hold_gap_ = kSlowGapMs - static_cast<int64_t>(speed * kGapRangeMs);
  KickLocked();
  return StateLocked(now);
}

json::Json PtzCam::Stop() {
  std::lock_guard lock(mu_);
  const int64_t now = env_.clock->NowMs();
  last_user_ = now;
  pend_n_ = 0;
  hold_dir_.clear();
  target_.reset();
  return StateLocked(now);
}

json::Json PtzCam::Goto(const provider::Position& at, const std::string& why, const PtzSteps& steps) {
  std::lock_guard lock(mu_);
  const int64_t now = env_.clock->NowMs();
  if (why != "auto_return") last_user_ = now;
  pend_n_ = 0;
  hold_dir_.clear();
  target_ = Target{at, steps, why, 0, {0, 0}};
  KickLocked();
  return StateLocked(now);
}

std::optional<json::Json> PtzCam::GoHome(const std::string& why) {
  std::optional<provider::Position> home;
  {
    std::lock_guard lock(mu_);
    home = saved_.home;
  }
  if (!home) return std::nullopt;
  return Goto(*home, why, {0, 0});
}

json::Json PtzCam::SetHome() {
  std::lock_guard lock(mu_);
  saved_.home = pos_;
  offset_ = {0, 0};
  SaveLocked();
  return StateLocked(env_.clock->NowMs());
}

void PtzCam::SetAutoReturn(int64_t seconds) {
  {
    std::lock_guard lock(mu_);
    saved_.auto_return_s = seconds;
    SaveLocked();
  }
  ArmReturn();
}

std::vector<PtzPreset> PtzCam::Presets() {
  std::lock_guard lock(mu_);
  return saved_.presets;
}

std::vector<PtzPreset> PtzCam::PutPresets(const std::vector<PtzPresetItem>& items) {
  std::lock_guard lock(mu_);
  std::vector<PtzPreset> out;
  for (const auto& item : items) {
    const PtzPreset* stored = nullptr;
    for (const auto& p : saved_.presets) {
      if (!item.id.empty() && p.id == item.id) stored = &p;
    }
    PtzPreset preset;
    if (stored == nullptr || item.here) {
      preset.id = item.id.empty() ? "pp_" + base::HexEncode(base::RandomBytes(6)) : item.id;
      preset.at = pos_;
      preset.steps = offset_;
    } else {
      preset = *stored;
    }
    preset.name = item.name;
    out.push_back(std::move(preset));
  }
  saved_.presets = out;
  SaveLocked();
  return out;
}

std::optional<PtzPreset> PtzCam::Preset(const std::string& id) {
  std::lock_guard lock(mu_);
  std::optional<PtzPreset> found;
  for (const auto& p : saved_.presets) {
    if (p.id == id) found = p;
  }
  return found;
}

bool PtzCam::Paused(int64_t now_ms) {
  std::lock_guard lock(mu_);
  return PausedLocked(now_ms);
}

bool PtzCam::PausedLocked(int64_t now) const {
  if (in_flight_ || running_) return true;
  if (last_cmd_ != 0 && now - last_cmd_ < kPauseMs) return true;
  return AwayLocked();
}

bool PtzCam::Away() {
  std::lock_guard lock(mu_);
  return AwayLocked();
}

json::Json PtzCam::State() {
  const bool needs = NeedsHome();
  std::lock_guard lock(mu_);
  json::Json s = StateLocked(env_.clock->NowMs());
  s["auto_return_s"] = saved_.auto_return_s ? *saved_.auto_return_s : needs ? kDefaultReturnMs / 1000 : 0;
  s["needs_home"] = needs;
  return s;
}

bool PtzCam::AwayLocked() const {
  if (!saved_.home) return false;
  if (saved_.home->known && pos_.known) {
    return std::abs(pos_.pan - saved_.home->pan) > kSamePlace || std::abs(pos_.tilt - saved_.home->tilt) > kSamePlace;
  }
  return offset_ != PtzSteps{0, 0};
}

void PtzCam::SaveLocked() {
  PtzSaved s = saved_;
  s.steps_from_home = offset_;
  hooks_.save(s);
  stored_offset_ = offset_;
}

json::Json PtzCam::StateLocked(int64_t now) {
  json::Json presets = json::Json::array();
  for (const auto& p : saved_.presets) presets.push_back(PresetJson(p));
  json::Json s = {{"did", did_},
                  {"moving", in_flight_ || running_},
                  {"position", PositionJson(pos_)},
                  {"away", AwayLocked()},
                  {"paused_analysis", PausedLocked(now)},
                  {"home", saved_.home ? PositionJson(*saved_.home) : json::Json(nullptr)},
                  {"presets", std::move(presets)},
                  {"steps_from_home", StepsJson(offset_)},
                  {"limit", limit_},
                  {"sent", sent_},
                  {"merged", merged_},
                  {"replaced", replaced_},
                  {"auto_return_s", saved_.auto_return_s ? *saved_.auto_return_s : kDefaultReturnMs / 1000}};
  if (return_at_ != 0) s["return_at"] = return_at_;
  if (target_) s["going"] = target_->why;
  return s;
}

void PtzCam::KickLocked() {
  if (running_) return;
  running_ = true;
  env_.start([self = shared_from_this()](std::stop_token stop) { self->Pump(stop); });
}

std::optional<PtzCam::Plan> PtzCam::NextLocked(int64_t now) {
  const int64_t earliest = last_cmd_ != 0 ? last_cmd_ + kStepSpacingMs : std::numeric_limits<int64_t>::min();
  if (!hold_dir_.empty() && now < hold_till_) {
    if (limit_ == hold_dir_) {
      hold_dir_.clear();
      return std::nullopt;
    }
    int64_t at = earliest;
    if (last_cmd_ != 0) at = std::max(at, last_cmd_ + hold_gap_);
    return Plan{hold_dir_, at};
  }
  hold_dir_.clear();
  if (pend_n_ > 0) {
    if (limit_ == pend_dir_) {
      pend_n_ = 0;
      return std::nullopt;
    }
    return Plan{pend_dir_, earliest};
  }
  if (target_) {
    const std::string d = Towards(*target_);
    if (!d.empty() && target_->n < kGiveUpSteps) return Plan{d, earliest};
    target_.reset();
  }
  return std::nullopt;
}

std::string PtzCam::Towards(const Target& t) const {
  if (pos_.known && t.pos.known) {
    const double d_pan = t.pos.pan - pos_.pan, d_tilt = t.pos.tilt - pos_.tilt;
    if (std::abs(d_pan) > kSamePlace && t.stuck[0] < kStuckSteps) return d_pan > 0 ? "left" : "right";
    if (std::abs(d_tilt) > kSamePlace && t.stuck[1] < kStuckSteps) return d_tilt > 0 ? "up" : "down";
    return "";
  }
  if (t.steps[0] > offset_[0]) return "right";
  if (t.steps[0] < offset_[0]) return "left";
  if (t.steps[1] > offset_[1]) return "up";
  if (t.steps[1] < offset_[1]) return "down";
  return "";
}

void PtzCam::Pump(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    const int64_t now = env_.clock->NowMs();
    const auto plan = NextLocked(now);
    if (!plan) break;
    if (plan->at_ms > now) {
      // Short sleeps, so that a new request takes effect within kReplanMs.
      lock.unlock();
      env_.clock->SleepFor(base::Millis(std::min(plan->at_ms - now, kReplanMs)), stop);
      lock.lock();
      continue;
    }
    if (pend_n_ > 0 && plan->direction == pend_dir_) --pend_n_;
    if (target_) ++target_->n;
    if (!saved_.home) {
      saved_.home = pos_;
      SaveLocked();
    }
    in_flight_ = true;
    last_cmd_ = now;
    ++sent_;
    json::Json state = StateLocked(now);
    lock.unlock();
    hooks_.pub(state);
    CallStep(stop, plan->direction);
    lock.lock();
  }
  running_ = false;
  // The steps from home outlive a restart.
  if (offset_ != stored_offset_) SaveLocked();
  json::Json state = StateLocked(env_.clock->NowMs());
  lock.unlock();
  if (stop.stop_requested()) return;
  hooks_.pub(state);
  ArmReturn();
}

void PtzCam::CallStep(std::stop_token stop, const std::string& direction) {
  // The call's own token: stopped by the time-out or by the task's stop.
  auto call = std::make_shared<std::stop_source>();
  std::stop_callback on_stop(stop, [call] { call->request_stop(); });
  const uint64_t timeout =
      env_.timers->At(env_.clock->NowMs() + kStepTimeoutMs, [call] { call->request_stop(); });
  std::optional<provider::StepResult> result;
  bool no_control = false;
  try {
    result = hooks_.step(call->get_token(), direction);
  } catch (const Error& e) {
    no_control = e.Is(provider::kErrNoControl);
  } catch (const std::exception&) {
    // A failed step is spent; planning goes on.
  }
  env_.timers->Cancel(timeout);

  std::lock_guard lock(mu_);
  in_flight_ = false;
  last_cmd_ = env_.clock->NowMs();
  if (no_control) {
    pend_n_ = 0;
    hold_dir_.clear();
    target_.reset();
    return;
  }
  if (!result) return;
  limit_.clear();
  const provider::Position& p = result->position;
  if (p.known) {
    const bool moved =
        !pos_.known || std::abs(p.pan - pos_.pan) > kMoved || std::abs(p.tilt - pos_.tilt) > kMoved;
    if (pos_.known && !moved) limit_ = direction;
    if (target_ && !moved) ++target_->stuck[Horizontal(direction) ? 0 : 1];
    pos_ = p;
  }
  Count(offset_, direction);
}

void PtzCam::ArmReturn() {
  const bool needs = NeedsHome();
  std::lock_guard lock(mu_);
  const int64_t delay_ms =
      saved_.auto_return_s ? *saved_.auto_return_s * 1000 : needs ? kDefaultReturnMs : 0;
  if (return_timer_) env_.timers->Cancel(*return_timer_);
  return_timer_.reset();
  return_at_ = 0;
  const uint64_t generation = ++return_generation_;
  if (delay_ms <= 0 || !saved_.home || !AwayLocked()) return;
  const int64_t now = env_.clock->NowMs();
  return_at_ = now + std::max<int64_t>(0, last_user_ + delay_ms - now);
  std::weak_ptr<PtzCam> weak = weak_from_this();
  return_timer_ = env_.timers->At(return_at_, [weak, generation, delay_ms] {
    if (auto self = weak.lock()) {
      self->env_.start([self, generation, delay_ms](std::stop_token stop) {
        self->ReturnCheck(stop, generation, delay_ms);
      });
    }
  });
}

void PtzCam::ReturnCheck(std::stop_token stop, uint64_t generation, int64_t delay_ms) {
  if (stop.stop_requested()) return;
  bool due = false;
  {
    std::lock_guard lock(mu_);
    // Re-armed or dropped since this timer was set.
    if (generation != return_generation_) return;
    return_timer_.reset();
    return_at_ = 0;
    due = env_.clock->NowMs() - last_user_ >= delay_ms && !running_;
  }
  if (due && GoHome("auto_return")) return;
  ArmReturn();
}

}  // namespace tavrel::worker
