// The camera's traces: stream gaps, frames, detection errors, parameter-set
// changes and wakes. Each does nothing while tracing is off.
#include "vision/pipeline/camera.h"

namespace tavrel::vision::pipeline {
namespace {

constexpr int64_t kMs = 1'000'000;

}  // namespace

void Camera::GapTrace(const StreamClock::Step& step, int64_t now_ns, bool hd) {
  if (!p_.tracing() || step.gap <= std::chrono::seconds(1)) return;
  Trace t;
  t.kind = "stream_gap";
  t.camera = cfg_.id;
  t.t0_ns = now_ns - step.gap.count();
  AddMark(&t, "next_packet", now_ns);
  SetInfo(&t, "gap_ms", TraceMs(step.gap));
  SetInfo(&t, "rtp_gap_ms", TraceMs(step.media_gap));
  SetInfo(&t, "late_ms", TraceMs(step.lateness));
  SetInfo(&t, "hd", hd ? 1 : 0);
  p_.cfg.trace(t);
}

void Camera::StartFrameTrace(const decode::Frame& f, int64_t arrival_ns, int64_t dequeued_ns) {
  if (!p_.tracing()) return;
  cur_trace_ = std::make_unique<Trace>();
  Trace* t = cur_trace_.get();
  t->kind = "frame";
  t->camera = cfg_.id;
  t->t0_ns = arrival_ns;
  AddMark(t, "arrived", arrival_ns);
  AddMark(t, "fed", f.fed_ms * kMs);
  AddMark(t, "decoded", f.decoded_ms * kMs);
  AddMark(t, "dequeued", dequeued_ns);
  auto [last_at, last_ts] = sd_clock_.LastPacket();
  SetInfo(t, "late_ms", TraceMs(sd_clock_.Lateness(arrival_ns, f.timestamp)));
  SetInfo(t, "next_packet_ms", TraceMs(Nanos(last_at - arrival_ns)));
  SetInfo(t, "next_rtp_ms", double(static_cast<int32_t>(last_ts - f.timestamp)) / 90.0);
  SetInfo(t, "mode", double(mode_.load()));

  auto [ordering, changes] = dec_->SPSInfo();
  if (changes != sps_changes_) {
    sps_changes_ = changes;
    Trace s;
    s.kind = "sps_change";
    s.camera = cfg_.id;
    s.t0_ns = arrival_ns;
    SetInfo(&s, "changes", double(changes));
    s.note = ordering;
    p_.cfg.trace(s);
  }
}

void Camera::DetectErrorTrace(bool timeout) {
  Trace* t = cur_trace_.get();
  if (t == nullptr) return;
  t->kind = "detect_error";
  AddMark(t, "failed", p_.clock.NowNs());
  SetInfo(t, "timeout", timeout ? 1 : 0);
  p_.cfg.trace(Trace(*t));
}

void Camera::FinishFrameTrace() {
  if (!cur_trace_) return;
  std::unique_ptr<Trace> t = std::move(cur_trace_);
  if (t->Last() - t->t0_ns > p_.cfg.trace_slow.count()) p_.cfg.trace(*t);
}

void Camera::BeginWake(int64_t t_ns, const char* reason) {
  wake_at_ns_ = t_ns;
  if (!p_.tracing()) return;
  wake_trace_ = std::make_unique<Trace>();
  wake_trace_->kind = "wake";
  wake_trace_->camera = cfg_.id;
  wake_trace_->t0_ns = t_ns;
  AddMark(wake_trace_.get(), "woken", p_.clock.NowNs());
  SetInfo(wake_trace_.get(), reason, 1);
  wake_dec_ = dec_->GetStats();
  wake_n_ = analysed_.load();
  wake_fails_ = det_fails_.load();
  sd_clock_.ResetMaxGap();
}

void Camera::EndWake(const decode::Frame& f) {
  if (!wake_trace_) return;
  std::unique_ptr<Trace> w = std::move(wake_trace_);
  if (cur_trace_) w->marks.insert(w->marks.end(), cur_trace_->marks.begin(), cur_trace_->marks.end());
  decode::Stats now = dec_->GetStats();
  SetInfo(w.get(), "max_packet_gap_ms", TraceMs(sd_clock_.Snapshot().second));
  SetInfo(w.get(), "packets_in", double(now.packets_in - wake_dec_.packets_in));
  SetInfo(w.get(), "packets_dropped", double(now.packets_dropped - wake_dec_.packets_dropped));
  SetInfo(w.get(), "restarts", double(now.restarts - wake_dec_.restarts));
  SetInfo(w.get(), "frames_lost", double(now.frames_lost - wake_dec_.frames_lost));
  SetInfo(w.get(), "sps_rewritten", double(now.sps_rewritten));
  SetInfo(w.get(), "frames_before", double(analysed_.load() - wake_n_ - 1));
  SetInfo(w.get(), "detect_failures", double(det_fails_.load() - wake_fails_));
  SetInfo(w.get(), "keyframe", f.keyframe ? 1 : 0);
  w->note = now.sps_ordering;
  p_.cfg.trace(*w);
}

}  // namespace tavrel::vision::pipeline
