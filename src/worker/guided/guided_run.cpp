// The session task: ticks, frames and the end; the HD wait, the pacing, the
// speaker and the status log.
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "base/log.h"
#include "worker/guided/guided_session.h"

namespace tavrel::worker {

namespace {

// The engine is done collecting: finished, or its time is up.
bool Spent(const GuidedSession& s) { return s.m.Done() || s.engine_at >= s.started + s.m.config().time_limit_ms; }

// Takes the watch's stop when collecting is over; the caller runs it
// after unlocking.
std::function<void()> StopWhenSpent(GuidedSession& s) {
  if (!Spent(s) || !s.stop) return nullptr;
  return std::exchange(s.stop, nullptr);
}

void Run(const std::function<void()>& fn) {
  if (fn) fn();
}

}  // namespace

void Guided::OfferFrame(GuidedSession& s, const vision::pipeline::WatchFrame& f) {
  {
    std::lock_guard lock(s.frame_mu);
    s.frame = f;  // a queued frame is replaced: the newest wins
  }
  s.wake.Kick();
}

bool WaitsForHD(GuidedSession& s, const vision::pipeline::WatchFrame& f, int64_t now_ms) {
  const int64_t at = f.time_ns / 1'000'000;
  if (f.hd) {
    s.hd_at = at;
    s.hd_seen = true;
    return true;
  }
  if (s.hd_at == 0) s.hd_at = at;
  const int64_t limit = s.hd_seen ? 3'000 : 1'000;
  if (!f.persons.empty() && at - s.hd_at < limit) {
    s.last_frame = now_ms;
    ++s.no_hd;
    return false;
  }
  return true;
}

bool GuidedDue(int64_t& due, int64_t frame_ms, int degrade) {
  const int64_t interval = degrade <= 0 ? 200 : degrade == 1 ? 400 : 1'000;
  if (due != 0 && double(frame_ms) < double(due) - 0.3 * double(interval)) return false;
  if (due == 0 || frame_ms > due + interval) due = frame_ms;
  due += interval;
  return true;
}

void Guided::RunGuided(std::stop_token stop, const std::shared_ptr<GuidedSession>& s) {
  // Fired on every way out, so the end at recognition's close never waits
  // for a task that is gone.
  struct Done {
    GuidedSession& s;
    ~Done() { s.task_done.Fire(); }
  } done{*s};
  base::Clock& clock = *o_.clock;
  int64_t next = clock.NowMs() + kGuidedTickMs;
  while (!s->done.Fired()) {
    const int64_t now = clock.NowMs();
    if (now >= next) {
      next = std::max(next + kGuidedTickMs, now + 1);
      const bool expired = Tick(*s);
      ++s->rounds;
      if (expired) break;
      continue;
    }
    std::optional<vision::pipeline::WatchFrame> f;
    {
      std::lock_guard lock(s->frame_mu);
      f.swap(s->frame);
    }
    if (f) {
      Frame(*s, std::move(*f));
      ++s->rounds;
      continue;
    }
    if (!s->wake.Sleep(clock, next, stop)) break;
  }
}

bool Guided::Tick(GuidedSession& s) {
  const int64_t now = o_.clock->NowMs();
  std::function<void()> stop;
  int64_t idle = 0;
  {
    std::lock_guard lock(s.mu);
    if (!s.subs.empty()) s.active = now;  // an open stream keeps the session alive
    idle = now - s.active;
    const bool refresh = idle < kGuidedIdleMs && !s.ended && now - s.pub_at >= 1'000;
    if (refresh && now - s.last_frame >= 1'000) {
      s.engine_at = std::max(s.engine_at, now);
      const guided::CoverageStatus& st = s.m.Tick(now);
      LogGuided(s, nullptr, now, st, nullptr);
      PublishLocked(s, now, st);
      stop = StopWhenSpent(s);
    } else if (refresh && !s.last.empty()) {
      RepublishLocked(s, now);
    }
  }
  Run(stop);
  if (idle < kGuidedIdleMs) return false;
  End(s, "expired");
  return true;
}

void Guided::Frame(GuidedSession& s, vision::pipeline::WatchFrame f) {
  const int64_t at = f.time_ns / 1'000'000;
  {
    std::lock_guard lock(s.mu);
    if (s.ended || Spent(s)) return;
    if (!WaitsForHD(s, f, o_.clock->NowMs())) return;
    if (!GuidedDue(s.due, at, f.degrade)) return;
    s.last_seen = at;
  }
  guided::Shot shot{.at_ms = at, .sd = f.sd, .hd = f.hd, .persons = {}};
  shot.persons.reserve(std::min(f.persons.size(), guided::kMaxShotPersons));
  for (const auto& p : f.persons) {
    if (shot.persons.size() >= guided::kMaxShotPersons) break;
    shot.persons.push_back({.box = p.box, .score = p.score, .track_id = p.track_id, .person_id = p.person_id});
  }
  const std::vector<guided::Seen> seen = s.vision.People(shot);
  guided::PickResult pick;
  std::pair<bool, bool> need;
  {
    std::lock_guard lock(s.mu);
    if (s.ended) return;
    s.engine_at = std::max(s.engine_at, at);
    pick = s.m.Pick(seen, at);
    need = s.m.Need();
  }
  const guided::FrameObs obs = s.vision.ObserveFor(seen, shot, pick.index, pick.probing, need.first, need.second);
  std::function<void()> stop;
  {
    std::lock_guard lock(s.mu);
    if (s.ended) return;
    const int64_t now = o_.clock->NowMs();
    s.engine_at = std::max(s.engine_at, obs.at_ms);
    const guided::CoverageStatus& st = s.m.Observe(obs);
    s.last_frame = now;
    ++s.analysed;
    if (!st.took.empty()) s.active = now;
    LogGuided(s, &obs, now, st, &f);
    PublishLocked(s, now, st);
    SpeakGuided(s, now, st);
    stop = StopWhenSpent(s);
  }
  Run(stop);
}

void Guided::SpeakGuided(GuidedSession& s, int64_t now_ms, const guided::CoverageStatus& st) {
  if (!o_.speaker || st.cue == s.said || st.blocked) return;
  if (s.said_at != 0 && now_ms - s.said_at < kGuidedSpeakEveryMs) return;
  s.said = std::string(st.cue);
  s.said_at = now_ms;
  o_.start(
      [speaker = o_.speaker, did = s.did, lang = s.lang, cue = s.said](std::stop_token) { speaker(did, lang, cue); });
}

void LogGuided(GuidedSession& s, const guided::FrameObs* obs, int64_t now_ms, const guided::CoverageStatus& st,
               const vision::pipeline::WatchFrame* frame) {
  ++s.totals;
  ++s.reasons[std::string(st.reason)];
  std::string key = std::string(st.state) + "/" + std::string(st.cue) + "/" + std::string(st.reason);
  const bool periodic = now_ms - s.log_at >= kGuidedLogEveryMs;
  if (key == s.log_key && st.took.empty() && !periodic) return;

  std::vector<log::Attr> a;
  a.reserve(32);
  a.emplace_back("session_id", s.id);
  a.emplace_back("state", st.state);
  a.emplace_back("cue", st.cue);
  a.emplace_back("guide", st.guide);
  a.emplace_back("reason", st.reason);
  a.emplace_back("blocked", st.blocked);
  a.emplace_back("people", int64_t(st.people.size()));
  a.emplace_back("target", st.target);
  if (!st.took.empty()) a.emplace_back("took", st.took);
  if (obs != nullptr && frame != nullptr) {
    a.emplace_back("persons", obs->persons);
    a.emplace_back("detections", int64_t(frame->persons.size()));
    a.emplace_back("hd", frame->hd != nullptr);
    a.emplace_back("degrade", frame->degrade);
    if (obs->probe) a.emplace_back("probe", obs->track_id);
    if (obs->masked > 0) a.emplace_back("masked_px", obs->masked);
    if (obs->persons > 0) {
      a.emplace_back("box_h", GuidedRound2(obs->box.H()));
      a.emplace_back("box_px", int64_t(obs->box_px));
      a.emplace_back("luma", int64_t(obs->luma));
      a.emplace_back("lighting", obs->lighting);
      if (obs->persons > 1) a.emplace_back("touching", obs->touching);
    }
    if (obs->face) {
      a.emplace_back("face_px", GuidedRound2(obs->face->eye_distance));
      a.emplace_back("yaw", GuidedRound2(obs->face->yaw));
      a.emplace_back("pitch", GuidedRound2(obs->face->pitch));
      a.emplace_back("sharp", int64_t(obs->face->sharpness));
      a.emplace_back("face_reason", obs->face->reason);
    } else {
      a.emplace_back("face", false);
    }
    if (obs->pose) {
      const auto& k = *obs->pose;
      const double torso = (double(k[5].score) + k[6].score + k[11].score + k[12].score) / 4;
      a.emplace_back("kp_torso", GuidedRound2(torso));
      a.emplace_back("kp_ankle", GuidedRound2(std::min(k[15].score, k[16].score)));
      if (st.body_yaw) a.emplace_back("body_yaw", double(*st.body_yaw));
    }
  }
  if (periodic) {
    const double secs = double(now_ms - s.log_at) / 1000;
    a.emplace_back("fps", GuidedRound2(secs > 0 ? double(s.analysed) / secs : 0));
    a.emplace_back("progress", GuidedRound2(st.progress));
    a.emplace_back("no_hd", s.no_hd);
    s.analysed = 0;
    s.log_at = now_ms;
  }
  s.log_key = std::move(key);
  log::Write(log::Level::kInfo, "guided status", a);
}

}  // namespace tavrel::worker
