// Event holds and clip scheduling: which clip parts an event gets, when
// each is cut, and how long the ring must keep the event's video.
//
// Part k of an event from S to E covers up to w(k) = S + k * 5 min; part 1
// starts 10 s before S, part k > 1 at w(k - 1); the last ends 10 s after E.
#include <algorithm>

#include "base/error.h"
#include "base/log.h"
#include "camid/camid.h"
#include "recording/manager.h"
#include "store/events.h"

namespace tavrel::recording {
namespace {

constexpr int64_t kPartMs = 300'000;
constexpr int64_t kRollMs = 10'000;
// After a restart, events that ended this recently get their clips again.
constexpr int64_t kResumeStartedMs = 35 * 60'000;
constexpr int64_t kResumeEndedMs = 30 * 60'000;
constexpr int64_t kResumeEvents = 500;

int64_t WindowEnd(const Event& ev, int k) { return ev.start_ms + k * kPartMs; }
int64_t PartStart(const Event& ev, int k) { return k == 1 ? ev.start_ms - kRollMs : WindowEnd(ev, k - 1); }

// An end before the start (a faulty producer) counts as a moment: the
// event still gets its clip around its start.
Event Sane(Event ev) {
  ev.end_ms = std::max(ev.end_ms, ev.start_ms);
  return ev;
}

Event FromRow(const store::Event& row, const std::string& did) {
  return Sane({row.id, did, row.kind, row.start_ms, row.end_ms, row.open});
}

}  // namespace

void Manager::EventUpdate(const Event& reported) {
  const Event ev = Sane(reported);
  if (ev.id.empty()) return;
  const auto [normal, valid] = camid::Normalize(ev.did);
  if (!valid || normal != ev.did) return;
  try {
    if (store::GetRecordingSettings(*cfg_.store, ev.did).mode == "off") return;
    store::GetEvent(*cfg_.store, ev.id);
  } catch (const std::exception&) {
    return;
  }
  std::lock_guard lock(mu_);
  if (closed_) return;
  holds_.try_emplace(ev.id, Hold{ev.did, ev.start_ms - kRollMs});
  if (!ev.open) QueuePartsLocked(true, ev);
}

void Manager::QueuePartsLocked(bool closed, const Event& ev) {
  int n = 0;
  for (const ClipJob& j : jobs_) {
    if (j.ev.id == ev.id) n = std::max(n, j.part);
  }
  try {
    for (const store::EventClip& c : store::EventClips(*cfg_.store, ev.id)) n = std::max(n, static_cast<int>(c.part));
  } catch (const std::exception&) {
    // Unreadable clip rows count as none.
  }
  const int64_t end = ev.end_ms + kRollMs;
  if (closed && n > 0 && WindowEnd(ev, n) >= end) {
    // The parts made so far reach the end.
    auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const ClipJob& j) { return j.ev.id == ev.id && j.part == n; });
    if (it != jobs_.end()) it->last = true;
    else holds_.erase(ev.id);
    return;
  }
  const int64_t now = cfg_.clock->NowMs();
  for (int k = n + 1;; ++k) {
    const int64_t w = WindowEnd(ev, k);
    if (closed && w >= end) {
      jobs_.push_back({++next_job_, ev, k, PartStart(ev, k), end, now, true, false});
      return;
    }
    if (!closed && w > now) return;  // not complete yet
    jobs_.push_back({++next_job_, ev, k, PartStart(ev, k), w, now, false, false});
  }
}

void Manager::OpenParts() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  const int64_t now = cfg_.clock->NowMs();
  std::vector<std::string> ids;
  for (const auto& [id, hold] : holds_) {
    const bool has_last =
        std::any_of(jobs_.begin(), jobs_.end(), [&id = id](const ClipJob& j) { return j.ev.id == id && j.last; });
    if (!has_last) ids.push_back(id);
  }
  for (const std::string& id : ids) {
    auto hold = holds_.find(id);
    store::Event row;
    try {
      row = store::GetEvent(*cfg_.store, id);
    } catch (const std::exception& e) {
      if (IsSentinel(e, store::kErrNotFound)) holds_.erase(hold);
      continue;  // other errors: the next wake tries again
    }
    const Event ev = FromRow(row, hold->second.did);
    if (!ev.open) QueuePartsLocked(true, ev);
    else if (now - ev.start_ms >= kPartMs) QueuePartsLocked(false, ev);
  }
}

bool Manager::CoveredLocked(const std::string& did, int64_t t_ms) {
  const std::string prefix = did + "|";
  auto it = rings_.lower_bound(prefix);
  if (it == rings_.end() || !it->first.starts_with(prefix)) return true;  // no more video will come
  try {
    for (const store::Segment& s : store::Segments(*cfg_.store, did, "", t_ms, t_ms + kDayMs)) {  // no segment lasts a day
      if (s.end_ms >= t_ms) return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

void Manager::ExtractDue() {
  std::vector<ClipJob> due;
  {
    std::lock_guard lock(mu_);
    const int64_t now = cfg_.clock->NowMs();
    const int64_t wait = cfg_.extract_wait.count();
    for (ClipJob& j : jobs_) {
      if (j.running) continue;
      if (CoveredLocked(j.ev.did, j.to_ms) || now - j.to_ms > wait) {
        j.running = true;
        due.push_back(j);
      }
    }
  }
  for (const ClipJob& job : due) {
    try {
      Extract(job);
    } catch (const std::exception& e) {
      log::Warn("event clip not extracted", {{"event", job.ev.id}, {"part", job.part}, {"kind", KindOf(e)}});
    }
    std::lock_guard lock(mu_);
    auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const ClipJob& j) { return j.seq == job.seq; });
    if (it == jobs_.end()) continue;  // the event was deleted meanwhile
    const bool last = it->last;  // an update may have marked it during extraction
    jobs_.erase(it);
    auto hold = holds_.find(job.ev.id);
    if (hold == holds_.end()) continue;
    if (last) holds_.erase(hold);
    else hold->second.from_ms = job.to_ms - kRollMs;  // older ring video may go
  }
}

void Manager::DeleteEvent(std::string_view event_id) {
  {
    std::lock_guard lock(mu_);
    if (auto it = holds_.find(event_id); it != holds_.end()) holds_.erase(it);
    std::erase_if(jobs_, [&](const ClipJob& j) { return j.ev.id == event_id; });
  }
  try {
    for (const store::EventClip& c : store::EventClips(*cfg_.store, event_id)) RemoveClipFiles(c.path);
    store::DeleteClipRows(*cfg_.store, event_id);
  } catch (const std::exception&) {
  }
}

bool Manager::Holding(std::string_view event_id) const {
  std::lock_guard lock(mu_);
  return holds_.contains(event_id);
}

std::vector<Manager::QueuedPart> Manager::Queued() const {
  std::lock_guard lock(mu_);
  std::vector<QueuedPart> out;
  for (const ClipJob& j : jobs_) out.push_back({j.ev.id, j.part, j.from_ms, j.to_ms, j.last});
  return out;
}

void Manager::Resume() {
  const int64_t now = cfg_.clock->NowMs();
  std::vector<store::Event> events;
  try {
    events = store::ListEvents(*cfg_.store, {.from_ms = now - kResumeStartedMs, .limit = kResumeEvents});
  } catch (const std::exception&) {
    return;
  }
  for (const store::Event& e : events) {
    if (e.open || e.end_ms < now - kResumeEndedMs) continue;
    try {
      if (!store::EventClips(*cfg_.store, e.id).empty()) continue;
    } catch (const std::exception&) {
      continue;
    }
    EventUpdate({e.id, e.did, e.kind, e.start_ms, e.end_ms, false});
  }
}

}  // namespace tavrel::recording
