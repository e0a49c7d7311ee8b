// Enrolment of the samples that tags and face feedback add: the gallery
// runs one job per person at a time, so samples that find a job of their
// person running wait in a per-person queue, and a follower task starts
// the next job over them when the running one ends.
//
// Followers are tasks of the worker's group; their waits (30 minutes a
// round) and StartEnrollment's 30 s bound run on the worker's clock and
// end when the group stops. A person's entry exists from the first
// job-running answer until a follower has started a job over every id
// queued, or has ended without a job (the entry then goes, so a later tag
// starts a job of its own instead of waiting behind nobody).
//
// Threads: any. mu_ guards only the queue and is never held while the
// gallery is called.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json_fwd.h"
#include "vision/gallery/job.h"
#include "vision/pipeline/alarms.h"
#include "worker/hub/task_group.h"

namespace tavrel::gallery {
class Store;
}

namespace tavrel::worker {

struct TagEnrolmentOptions {
  base::Clock* clock = nullptr;  // the worker's
  TaskGroup* tasks = nullptr;    // followers run here and end with it
  // The gallery; null while recognition is not open.
  std::function<std::shared_ptr<gallery::Store>()> gallery{};
  // Test seam: called by a follower right after it read the queued ids.
  std::function<void(const std::string& person_id)> after_read{};
};

// What a tag answers about its person's enrolment.
struct EnrolmentEntry {
  std::optional<gallery::Job> job{};  // the job started, none when it was not
  std::string person_id{};
  bool queued = false;   // the samples wait behind a running job
  std::string job_id{};  // the running job found by this call; empty otherwise
};

// {"job": job or null, "person_id", "queued"} and "job_id" when set.
json::Json EnrolmentEntryJson(const EnrolmentEntry& entry);

class TagEnrolment {
 public:
  static constexpr base::Millis kStartWithin{30'000};      // StartEnrollment's bound
  static constexpr base::Millis kRetryPause{100};          // after a wait that failed early
  static constexpr base::Millis kFollowWait{30 * 60'000};  // a follower's wait for one job
  static constexpr int kFollowRounds = 20;
  // Ids queued for one person beyond this are not kept (they stay pending
  // in the gallery): a tag loop cannot grow the queue without end.
  static constexpr size_t kMaxQueuedIds = 10'000;

  explicit TagEnrolment(TagEnrolmentOptions options);
  TagEnrolment(const TagEnrolment&) = delete;
  TagEnrolment& operator=(const TagEnrolment&) = delete;

  // Starts a job over ids, or queues them behind the person's running job
  // (starting its follower). Never throws: no gallery or no extractor gives
  // the entry without a job, silently; another failure is logged ("tag
  // enrollment not started").
  EnrolmentEntry QueueEnrollment(const std::string& person_id, const std::vector<std::string>& ids);

  // Starts a job over ids, waiting for a running job of the person and
  // trying again, within kStartWithin (or until stop). Throws the
  // gallery's failure, kErrClosed without a gallery, and the last
  // JobRunningError when the bound passes.
  gallery::Job StartEnrollment(std::stop_token stop, const std::string& person_id, const std::vector<std::string>& ids);

  // The ids waiting for the person; none when it has no entry.
  std::optional<std::vector<std::string>> Queued(const std::string& person_id) const;

 private:
  void Follow(std::stop_token stop, const std::string& person_id, std::string job_id);
  // gallery.Wait that also ends at until_ms on the worker's clock.
  gallery::Job WaitUntil(gallery::Store& g, std::stop_token stop, const std::string& job_id, int64_t until_ms);
  void Append(const std::string& person_id, const std::vector<std::string>& ids);  // needs mu_

  TagEnrolmentOptions o_;
  base::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>> queue_;  // guarded by mu_: person id -> ids in arrival order
  vision::pipeline::Alarms alarms_;                        // the clock's deadlines as stop requests
};

}  // namespace tavrel::worker
