#include "worker/guided/guided_session.h"

#include <cmath>
#include <thread>
#include <vector>

#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "worker/hub/routes.h"
#include "worker/shares/grantview.h"

namespace tavrel::worker {

namespace {}  // namespace

double GuidedRound2(double v) { return std::round(v * 100) / 100; }

void GuidedWake::Kick() {
  std::lock_guard lock(mu_);
  kicked_ = true;
  if (sleeping_) sleeping_->request_stop();
}

bool GuidedWake::Sleep(base::Clock& clock, int64_t until_ms, std::stop_token stop) {
  std::stop_source src;
  {
    std::lock_guard lock(mu_);
    if (kicked_) {
      kicked_ = false;
      return !stop.stop_requested();
    }
    sleeping_ = src;
  }
  {
    std::stop_callback forward(stop, [&src] { src.request_stop(); });
    clock.SleepUntil(until_ms, src.get_token());
  }
  std::lock_guard lock(mu_);
  sleeping_.reset();
  kicked_ = false;
  return !stop.stop_requested();
}

void GuidedSubscriber::Offer(std::string msg) {
  {
    std::lock_guard lock(mu_);
    if (msgs_.size() >= kCapacity) msgs_.pop_front();
    msgs_.push_back(std::move(msg));
  }
  wake_.Kick();
}

std::optional<std::string> GuidedSubscriber::Pop() {
  std::lock_guard lock(mu_);
  if (msgs_.empty()) return std::nullopt;
  std::string m = std::move(msgs_.front());
  msgs_.pop_front();
  return m;
}

size_t GuidedSubscriber::Size() {
  std::lock_guard lock(mu_);
  return msgs_.size();
}

std::shared_ptr<GuidedSession> GuidedState::Running() {
  std::lock_guard lock(mu_);
  return sess_;
}

std::shared_ptr<GuidedSession> GuidedState::Claim(std::shared_ptr<GuidedSession> s) {
  std::lock_guard lock(mu_);
  if (sess_) return sess_;
  sess_ = std::move(s);
  return nullptr;
}

void GuidedState::Release(const GuidedSession& s) {
  std::lock_guard lock(mu_);
  if (sess_.get() == &s) sess_.reset();
}

bool GuidedActive(GuidedState& state) { return state.Running() != nullptr; }

void GuidedYield(GuidedState& state, base::Clock& clock, std::stop_token stop) {
  std::this_thread::yield();
  const int64_t until = clock.NowMs() + kGuidedYieldMaxMs;
  while (GuidedActive(state) && !stop.stop_requested()) {
    const int64_t now = clock.NowMs();
    if (now >= until) return;
    if (!clock.SleepFor(base::Millis(std::min(kGuidedYieldStepMs, until - now)), stop)) return;
  }
}

void PublishLocked(GuidedSession& s, int64_t now_ms, const guided::CoverageStatus& st) {
  json::OrderedJson ev = guided::StatusJson(st);
  ev["session_id"] = s.id;
  ev["expires_at"] = (s.active + kGuidedIdleMs) / 1000;
  s.last = ev.dump();
  RepublishLocked(s, now_ms);
}

void RepublishLocked(GuidedSession& s, int64_t now_ms) {
  s.pub_at = now_ms;
  for (const auto& sub : s.subs) sub->Offer(s.last);
}

namespace {

// The end line's figures, read from the engine before it is replaced.
void LogEnd(GuidedSession& s, int64_t now_ms, std::string_view reason) {
  std::vector<guided::BucketStatus> buckets;
  s.m.BucketStatuses(buckets);
  json::OrderedJson coverage = json::OrderedJson::object(), skipped = json::OrderedJson::array();
  for (const auto& b : buckets) {
    coverage[std::string(b.key)] = b.count;
    if (b.skipped) skipped.push_back(b.key);
  }
  json::OrderedJson reasons = json::OrderedJson::object();
  for (const auto& [r, n] : s.reasons) reasons[r.empty() ? "none" : r] = n;
  const guided::RefindCounts& rf = s.m.Refound();
  const json::OrderedJson refound = {
      {"swap", rf.swap}, {"recognised", rf.recognised}, {"appearance", rf.appearance}, {"face", rf.face}};
  log::Info("guided enrollment ended", {{"session_id", s.id},
                                        {"reason", reason},
                                        {"statuses", s.totals},
                                        {"elapsed_s", GuidedRound2(double(now_ms - s.started) / 1000)},
                                        {"coverage", coverage.dump()},
                                        {"skipped", skipped.dump()},
                                        {"reasons", reasons.dump()},
                                        {"refused_faces", s.m.Rejected()},
                                        {"refound", refound.dump()},
                                        {"no_hd", s.no_hd}});
}

}  // namespace

void EndGuided(GuidedState& state, GuidedSession& s, base::Clock& clock, std::string_view reason,
               std::string_view job_id) {
  state.Release(s);
  std::function<void()> stop;
  std::vector<std::shared_ptr<GuidedSubscriber>> subs;
  {
    std::lock_guard lock(s.mu);
    if (s.ended) return;
    s.ended = true;
    stop = std::move(s.stop);
    s.stop = nullptr;
    json::OrderedJson end = {{"session_id", s.id}, {"reason", reason}};
    if (!job_id.empty()) end["job_id"] = job_id;
    s.end_msg = end.dump();
    const int64_t now = clock.NowMs();
    LogEnd(s, now, reason);
    // A fresh engine lets go of the captures' pictures and embeddings.
    s.m = guided::Coverage(now, s.m.config());
    subs.assign(s.subs.begin(), s.subs.end());
    s.done.Fire();
  }
  // The watch's stop takes the analysis service's own lock: called outside
  // the session lock, once.
  if (stop) stop();
  s.wake.Kick();
  for (const auto& sub : subs) sub->wake().Kick();
}

void EndAllGuided(GuidedState& state, base::Clock& clock) {
  auto s = state.Running();
  if (!s) return;
  EndGuided(state, *s, clock, "canceled");
  if (s->has_task) s->task_done.Wait({});
}

Guided::Guided(GuidedOptions options) : o_(std::move(options)) {}

std::string NewGuidedID() { return base::NewId("gse_"); }

std::string ViewerKey(const httpserver::Request& r) {
  const Caller* c = ViewerOf(r);
  return c != nullptr && c->view ? c->view->Current().id : "";
}

}  // namespace tavrel::worker
