#include "worker/events/enrol_after_tags.h"

#include <algorithm>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "vision/gallery/errors.h"
#include "vision/gallery/store.h"

namespace tavrel::worker {

json::Json EnrolmentEntryJson(const EnrolmentEntry& entry) {
  json::Json j = {{"job", entry.job ? json::Json(*entry.job) : json::Json(nullptr)},
                  {"person_id", entry.person_id},
                  {"queued", entry.queued}};
  if (!entry.job_id.empty()) j["job_id"] = entry.job_id;
  return j;
}

TagEnrolment::TagEnrolment(TagEnrolmentOptions options)
    : o_(std::move(options)), clock_(*o_.clock), alarms_(*o_.clock) {}

void TagEnrolment::Append(const std::string& person_id, const std::vector<std::string>& ids) {
  auto& queued = queue_[person_id];
  const size_t room = kMaxQueuedIds - std::min(kMaxQueuedIds, queued.size());
  queued.insert(queued.end(), ids.begin(), ids.begin() + long(std::min(room, ids.size())));
}

EnrolmentEntry TagEnrolment::QueueEnrollment(const std::string& person_id, const std::vector<std::string>& ids) {
  EnrolmentEntry entry{.job = std::nullopt, .person_id = person_id, .queued = false, .job_id = ""};
  {
    std::lock_guard lock(mu_);
    if (queue_.count(person_id) != 0) {
      // A follower waits for the person's job already and takes these too.
      Append(person_id, ids);
      entry.queued = true;
      return entry;
    }
  }
  const auto g = o_.gallery ? o_.gallery() : nullptr;
  if (!g) return entry;
  try {
    entry.job = g->StartEnrollment(person_id, ids);
  } catch (const gallery::JobRunningError& e) {
    bool created = false;
    {
      std::lock_guard lock(mu_);
      created = queue_.count(person_id) == 0;
      Append(person_id, ids);
    }
    entry.queued = true;
    entry.job_id = e.job_id();
    // Of two tags that met the running job at once, only the one that made
    // the entry starts its follower.
    if (created) {
      o_.tasks->Start(
          [this, person_id, job_id = e.job_id()](std::stop_token stop) { Follow(stop, person_id, job_id); });
    }
  } catch (const std::exception& e) {
    if (!IsSentinel(e, gallery::kErrNoExtractor)) {
      log::Warn("tag enrollment not started", {{"person_id", person_id}, {"kind", KindOf(e)}});
    }
  }
  return entry;
}

gallery::Job TagEnrolment::WaitUntil(gallery::Store& g, std::stop_token stop, const std::string& job_id,
                                     int64_t until_ms) {
  std::stop_source ends;
  std::stop_callback link(stop, [&ends] { ends.request_stop(); });
  const auto guard = alarms_.Watch(ends, until_ms);
  return g.Wait(ends.get_token(), job_id);
}

void TagEnrolment::Follow(std::stop_token stop, const std::string& person_id, std::string job_id) {
  auto drop = [&] {
    std::lock_guard lock(mu_);
    queue_.erase(person_id);
  };
  const auto g = o_.gallery ? o_.gallery() : nullptr;
  if (!g) return drop();
  for (int round = 0; round < kFollowRounds; ++round) {
    try {
      WaitUntil(*g, stop, job_id, clock_.NowMs() + kFollowWait.count());
    } catch (const std::exception& e) {
      // A job that is gone has ended too; anything else (the time limit,
      // the gallery or the worker closing) ends the follower without a job.
      if (!IsSentinel(e, gallery::kErrNotFound)) {
        if (!stop.stop_requested()) {
          log::Warn("tag enrollment not started", {{"person_id", person_id}, {"kind", KindOf(e)}});
        }
        return drop();
      }
    }
    std::vector<std::string> ids;
    {
      std::lock_guard lock(mu_);
      if (auto it = queue_.find(person_id); it != queue_.end()) ids = it->second;
    }
    if (o_.after_read) o_.after_read(person_id);
    // An empty list would enrol every pending sample of the person.
    if (ids.empty()) return drop();
    gallery::Job job;
    try {
      job = g->StartEnrollment(person_id, ids);
    } catch (const gallery::JobRunningError& e) {
      job_id = e.job_id();  // another job started meanwhile: wait for that one
      continue;
    } catch (const std::exception& e) {
      log::Warn("tag enrollment not started", {{"person_id", person_id}, {"kind", KindOf(e)}});
      return drop();
    }
    log::Info("tag enrollment started after a running job",
              {{"person_id", person_id}, {"job_id", job.id}, {"samples", int64_t(ids.size())}});
    {
      std::lock_guard lock(mu_);
      auto it = queue_.find(person_id);
      if (it == queue_.end()) return;
      // The ids read are the entry's oldest; those queued since wait for
      // the job just started, and get a job of their own after it.
      it->second.erase(it->second.begin(), it->second.begin() + long(std::min(ids.size(), it->second.size())));
      if (it->second.empty()) {
        queue_.erase(it);
        return;
      }
    }
    job_id = job.id;
  }
  drop();
}

gallery::Job TagEnrolment::StartEnrollment(std::stop_token stop, const std::string& person_id,
                                           const std::vector<std::string>& ids) {
  const auto g = o_.gallery ? o_.gallery() : nullptr;
  if (!g) throw Error(gallery::kErrClosed);
  std::stop_source ends;
  std::stop_callback link(stop, [&ends] { ends.request_stop(); });
  const auto guard = alarms_.Watch(ends, clock_.NowMs() + kStartWithin.count());
  for (;;) {
    std::optional<gallery::JobRunningError> running;
    try {
      return g->StartEnrollment(person_id, ids);
    } catch (const gallery::JobRunningError& e) {
      running = e;
    }
    try {
      g->Wait(ends.get_token(), running->job_id());
      continue;  // it ended: try again at once
    } catch (const std::exception&) {
    }
    if (ends.stop_requested() || !clock_.SleepFor(kRetryPause, ends.get_token())) throw *running;
  }
}

std::optional<std::vector<std::string>> TagEnrolment::Queued(const std::string& person_id) const {
  std::lock_guard lock(mu_);
  auto it = queue_.find(person_id);
  if (it == queue_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tavrel::worker
