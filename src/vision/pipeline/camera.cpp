#include "vision/pipeline/camera.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

namespace tavrel::vision::pipeline {
namespace {

constexpr int64_t kMs = 1'000'000;
// The camera's wait for a frame: tracks keep ageing and the camera can go
// idle while no frame comes.
constexpr int64_t kFrameWaitMs = 1000;
// An idle camera looks at its locks at most once a second.
constexpr int64_t kLockLookNs = 1'000'000'000;

const std::shared_ptr<const base::Bytes>& EmptyBytes() {
  static const auto empty = std::make_shared<const base::Bytes>();
  return empty;
}

bool Finite(const detect::Object& o) {
  return std::isfinite(o.score) && std::isfinite(o.box.x0) && std::isfinite(o.box.y0) && std::isfinite(o.box.x1) &&
         std::isfinite(o.box.y1);
}

// The kinds that carry a copy of the frame trace.
bool TracedKind(std::string_view k) {
  return k == kind::kLockEvent || k == kind::kVehicleSeen || k == kind::kTrackStarted || k == kind::kPersonIdentified ||
         k == kind::kPersonUnresolved || k == kind::kStrangerConfirmed;
}

}  // namespace

std::string_view ModeName(Mode m) {
  switch (m) {
    case Mode::kIdle: return "idle";
    case Mode::kAwake: return "awake";
    case Mode::kFocus: return "focus";
    case Mode::kGuard: return "guard";
  }
  return "idle";
}

Camera::Camera(Shared& shared, CameraConfig cfg, std::shared_ptr<FrameSource> dec)
    : p_(shared),
      cfg_(std::move(cfg)),
      dec_(std::move(dec)),
      size_(p_.cfg.size_gate.WithDefaults()),
      hd_(HDFeed::New(HDFeedContext{
          .camera = cfg_.id,
          .hwaccel = cfg_.hwaccel,
          .demand = cfg_.hd_demand,
          .clock = &p_.clock,
          .timers = &p_.timers,
          .decoders = p_.cfg.decoders,
          .logf = p_.cfg.logf,
          .trace = p_.cfg.trace,
          .gap_trace = p_.tracing() ? std::function<void(const StreamClock::Step&, int64_t)>(
                                          [this](const StreamClock::Step& st, int64_t now) { GapTrace(st, now, true); })
                                    : nullptr,
      })),
      motion_(ScaledMotion(p_.cfg.motion, cfg_.sensitivity)),
      tracker_(p_.cfg.track),
      identify_(p_.cfg.identify.WithDefaults()),
      parked_(p_.settle.ParkedFor(cfg_.id)) {
  static const lock::References kNoRefs;
  locks_.SetLocks(cfg_.locks, p_.clock.NowMs(), cfg_.lock_refs ? *cfg_.lock_refs : kNoRefs);
  PublishStatuses();
}

Camera::~Camera() {
  Stop();
  Join();
  hd_->Close();  // a camera that never started
}

void Camera::Start(std::stop_token pipeline) {
  link_.emplace(std::move(pipeline), std::function<void()>([this] { stop_.request_stop(); }));
  std::stop_token stop = stop_.get_token();
  dec_->Start(stop);
  if (cfg_.always_awake || Watched()) SetMode(stop, Mode::kAwake, p_.clock.NowNs());
  task_ = std::thread([this, stop] {
    Run(stop);
    // The HD feed closes first, then the SD decoder (its ffmpeg reaped),
    // and only then is the camera done.
    hd_->Close();
    dec_->Close();
  });
}

void Camera::Join() {
  // Under a lock: RemoveCamera and Close may join at once.
  std::lock_guard lock(join_mu_);
  if (task_.joinable()) task_.join();
}

void Camera::Push(const std::string& codec, std::shared_ptr<const base::Bytes> data, uint32_t ts, bool keyframe) {
  if (!data) data = EmptyBytes();
  int64_t now = p_.clock.NowNs();
  StreamClock::Step step = sd_clock_.Observe(now, ts);
  GapTrace(step, now, false);
  if (mode() == Mode::kIdle && !keyframe) {
    bool fire;
    {
      std::lock_guard lock(size_mu_);
      fire = size_.Observe(now / kMs, int64_t(data->size()));
    }
    if (fire) {
      int64_t none = 0;
      wake_pkt_ns_.compare_exchange_strong(none, now);
      wake_.Offer();
    }
  }
  dec_->Push(decode::Packet{codec, std::move(data), ts, keyframe});
}

std::optional<decode::Frame> Camera::WaitFrame(std::stop_token stop) {
  std::stop_source wait;
  std::stop_callback forward(stop, [&] { wait.request_stop(); });
  int64_t deadline_ms = p_.clock.NowMs() + kFrameWaitMs;
  Alarms::Guard alarm = p_.alarms.Watch(wait, deadline_ms);
  std::stop_token interrupt = mode() == Mode::kIdle ? wake_.Interrupt() : std::stop_token{};
  try {
    return dec_->NextOr(wait.get_token(), interrupt);
  } catch (const std::exception& e) {
    if (stop.stop_requested()) return std::nullopt;
    if (IsSentinel(e, decode::kErrInterrupted)) {
      if (wake_.Take()) HandleWake(stop, "size_gate_interrupt");
      return std::nullopt;
    }
    // A closed decoder answers at once: wait out the second rather than
    // spin.
    if (IsSentinel(e, decode::kErrClosed)) p_.clock.SleepUntil(deadline_ms, stop);
    if (stop.stop_requested()) return std::nullopt;
    if (!tracks_.empty()) Expire(p_.clock.NowNs());
    MaybeIdle(stop, p_.clock.NowNs());
    return std::nullopt;
  }
}

void Camera::Run(std::stop_token stop) {
  int level = p_.degrade.Level();
  while (!stop.stop_requested()) {
    if (wake_.Take()) HandleWake(stop, "size_gate");
    std::optional<decode::Frame> frame = WaitFrame(stop);
    if (!frame) continue;
    if (stop.stop_requested()) {
      if (frame->image) dec_->Recycle(std::move(*frame->image));
      break;
    }
    int64_t dequeued = p_.clock.NowNs();
    int now_level = p_.degrade.Level();
    Mode m = mode();
    if (now_level != level && (m == Mode::kAwake || m == Mode::kGuard)) {
      level = now_level;
      SetMode(stop, m, dequeued);
    }
    Process(stop, dequeued, std::move(*frame));
  }
  // Every started track is reported ended, whoever ended the task.
  EndAll(p_.clock.NowNs());
}

int64_t Camera::FrameTimeOf(const decode::Frame& f) const {
  int64_t arrival = f.received_ms * kMs;
  return FrameTime(arrival, sd_clock_.Lateness(arrival, f.timestamp));
}

void Camera::Process(std::stop_token stop, int64_t dequeued_ns, decode::Frame frame) {
  if (!frame.image) return;  // the SD decoder is built for RGB
  int64_t start = dequeued_ns;
  int64_t arrival = frame.received_ms * kMs;
  int64_t frame_ns = FrameTimeOf(frame);
  analysed_.fetch_add(1);
  ApplyLockCmds(frame_ns);
  RGBPtr pic = SharePicture(dec_, std::move(*frame.image));
  frame.image.reset();
  StartFrameTrace(frame, arrival, dequeued_ns);

  int64_t m0 = p_.clock.NowNs();
  const motion::Result& motion = motion_.Update(frame_ns / kMs, *pic);
  bool moving = motion.moving;
  int64_t m1 = p_.clock.NowNs();
  p_.stages.motion.Record(Nanos(m1 - m0), 1);
  AddMark(cur_trace_.get(), "motion", m1);
  if (moving) last_active_ns_ = frame_ns;

  if (mode() != Mode::kIdle) {
    if (DetectStage(stop, pic, frame_ns, motion, frame)) {
      p_.stages.frame.Record(Nanos(p_.clock.NowNs() - start), 1);
    }
  } else {
    // The HD probe goes on while the camera is idle.
    if (p_.cfg.hd_probe.count() > 0) UpdateHD(frame_ns);
    if (!moving && frame_ns - last_lock_look_ns_ >= kLockLookNs && locks_.NeedsLook()) {
      last_lock_look_ns_ = frame_ns;
      WatchLocks({}, {}, motion.global, true, Analysed{pic, frame, motion}, frame_ns);
    }
    if (moving) {
      // This frame is not detected on; the following ones come at the
      // awake rate.
      BeginWake(arrival, "motion");
      SetMode(stop, Mode::kAwake, frame_ns);
    }
    p_.stages.frame.Record(Nanos(p_.clock.NowNs() - start), 1);
  }
  FinishFrameTrace();
}

bool Camera::DetectStage(std::stop_token stop, const RGBPtr& pic, int64_t frame_ns, const motion::Result& motion,
                         const decode::Frame& frame) {
  std::stop_source deadline;
  std::stop_callback forward(stop, [&] { deadline.request_stop(); });
  Alarms::Guard alarm = p_.alarms.Watch(
      deadline,
      p_.clock.NowMs() + std::chrono::duration_cast<std::chrono::milliseconds>(p_.cfg.budgets.timeout).count());
  runtime::Timing timing;
  runtime::Context ctx{deadline.get_token(), cur_trace_ ? &timing : nullptr};
  // Only to place the batcher's steady-clock marks on the trace's clock.
  auto steady0 = std::chrono::steady_clock::now();
  int64_t t0 = p_.clock.NowNs();
  auto wall = [&](std::chrono::steady_clock::time_point t) -> int64_t {
    if (t.time_since_epoch().count() == 0) return 0;
    return t0 + std::chrono::duration_cast<Nanos>(t - steady0).count();
  };
  std::vector<detect::Object> objects;
  try {
    objects = p_.cfg.detector->Detect(ctx, *pic);
  } catch (const std::exception& e) {
    p_.stages.detect.Fail();
    det_fails_.fetch_add(1);
    p_.cfg.logf(fmt::format("pipeline: {}: detect: {}", cfg_.id, e.what()));
    AddMark(cur_trace_.get(), "det_queued", wall(timing.queued));
    DetectErrorTrace(alarm.Fired());
    return false;
  }
  int64_t t1 = p_.clock.NowNs();
  AddMark(cur_trace_.get(), "det_queued", wall(timing.queued));
  AddMark(cur_trace_.get(), "det_start", wall(timing.start));
  AddMark(cur_trace_.get(), "det_end", wall(timing.end));
  AddMark(cur_trace_.get(), "detected", t1);
  if (cur_trace_) SetInfo(cur_trace_.get(), "det_group", timing.group);

  // A box or score that is not a number would poison the tracker's
  // filters; a box is held to the picture, and one left without area is no
  // detection.
  size_t before = objects.size();
  std::erase_if(objects, [&](detect::Object& o) {
    if (!Finite(o)) return true;
    o.box = o.box.Clip(pic->w(), pic->h());
    return !(o.box.x1 > o.box.x0 && o.box.y1 > o.box.y0);
  });
  dropped_dets_.fetch_add(before - objects.size());

  Nanos took(t1 - t0);
  p_.stages.detect.Record(took, 1);
  p_.degrade.Add(took, t1);
  detected_.fetch_add(1);
  if (wake_at_ns_ != 0) {
    p_.stages.wake.Record(Nanos(std::max<int64_t>(0, t0 - wake_at_ns_)), 1);
    wake_at_ns_ = 0;
    EndWake(frame);
  }
  Track(stop, objects, frame_ns, Analysed{pic, frame, motion});
  return true;
}

double Camera::RateFor(Mode m, int level) const {
  const Config& c = p_.cfg;
  switch (m) {
    case Mode::kIdle: return 0;
    case Mode::kAwake: return level > 0 ? c.degraded_fps : c.awake_fps;
    case Mode::kFocus: return c.focus_fps;
    case Mode::kGuard: return level > 0 ? c.focus_fps : c.guard_fps;
  }
  return 0;
}

void Camera::SetMode(std::stop_token stop, Mode m, int64_t t_ns) {
  std::lock_guard lock(mode_mu_);
  if (m == Mode::kIdle && cfg_.always_awake) m = Mode::kAwake;
  Mode old = Mode(mode_.exchange(int32_t(m)));
  if (m == Mode::kIdle) {
    dec_->SetMode(decode::Mode::kKeyframes, 0);
  } else {
    dec_->SetMode(decode::Mode::kPaced, RateFor(m, p_.degrade.Level()));
  }
  if (old == m || stop.stop_requested()) return;
  Observation o = Observed(kind::kCameraMode, t_ns);
  o.mode = ModeName(m);
  Emit(std::move(o));
}

void Camera::HandleWake(std::stop_token stop, const char* reason) {
  int64_t now = p_.clock.NowNs();
  if (mode() == Mode::kIdle) last_active_ns_ = now;
  // A wake without a packet time is a frame watcher's, or the second of two
  // wakes whose packet time the first already took (Push stores the time
  // before it offers the wake): neither starts a measurement, so the one
  // running is not lost.
  bool watch = watch_wake_.exchange(false);
  int64_t pkt = wake_pkt_ns_.exchange(0);
  if (pkt != 0 && !watch) BeginWake(pkt, reason);
  SetMode(stop, Mode::kAwake, now);
}

void Camera::MaybeIdle(std::stop_token stop, int64_t t_ns) {
  if (mode() == Mode::kIdle || BusyTracks() > 0) return;
  if (t_ns - last_active_ns_ <= p_.cfg.idle_after.count() || cfg_.always_awake || Watched()) return;
  ParkAll(t_ns);
  SetMode(stop, Mode::kIdle, t_ns);
}

void Camera::Emit(Observation o) {
  if (cur_trace_ && TracedKind(o.kind)) {
    o.trace = std::make_shared<Trace>(*cur_trace_);
    o.trace->obs = o.kind;
    AddMark(o.trace.get(), "emitted", p_.clock.NowNs());
  }
  p_.Emit(std::move(o));
}

Observation Camera::Observed(std::string_view kind, int64_t t_ns) const {
  Observation o;
  o.kind = kind;
  o.camera = cfg_.id;
  o.time_ns = t_ns;
  return o;
}

Observation Camera::Observed(std::string_view kind, int64_t t_ns, uint64_t track_id, detect::Class cls) const {
  Observation o = Observed(kind, t_ns);
  o.track_id = track_id;
  o.cls = detect::ClassName(cls);
  return o;
}

CameraStats Camera::Stats() const {
  CameraStats s;
  s.mode = ModeName(mode());
  s.decoder = dec_->GetStats();
  s.frames_analysed = analysed_.load();
  s.frames_detected = detected_.load();
  s.face_runs = face_runs_.load();
  s.pose_runs = pose_runs_.load();
  s.tracks = n_tracks_.load();
  s.detections_dropped = dropped_dets_.load();
  s.hd = hd_->Stats();
  s.hd.first_face = hd_first_face_.Snapshot();
  s.hd.face_runs = hd_runs_.load();
  s.hd.sd_face_runs = sd_runs_.load();
  s.hd.eye_hd = eye_hd_.Summary();
  s.hd.eye_sd = eye_sd_.Summary();
  return s;
}

NV12Ptr Camera::HDPicture(const decode::Frame& sd) const {
  std::optional<HDFrame> f = hd_->FrameNear(sd.received_ms * kMs, cfg_.hd_max_skew);
  return f ? f->yuv : nullptr;
}

}  // namespace tavrel::vision::pipeline
