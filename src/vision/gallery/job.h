// Job records as the API shows them, reading one by id, and the in-memory
// set of cancel requests.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/json_fwd.h"
#include "store/db.h"

namespace tavrel::gallery {

// One gallery job. Kinds "enroll" and "reembed"; states "queued",
// "running", "completed", "failed", "canceled" (the last three final).
struct Job {
  std::string id;
  std::string kind;
  std::string person_id;  // empty for "reembed"
  std::string state;
  std::string step;
  int64_t done = 0;
  int64_t total = 0;
  int64_t accepted = 0;
  int64_t rejected = 0;
  int64_t conflicts = 0;
  std::string error;                   // the failure code of a failed job
  std::optional<int64_t> started_at;   // Unix seconds
  std::optional<int64_t> finished_at;  // Unix seconds

  bool Finished() const { return state == "completed" || state == "failed" || state == "canceled"; }
};

// "person_id", "step" and "error" left out when empty; absent times null.
void to_json(json::Json& j, const Job& job);

// The job by id, read through q (a reader or a write transaction's
// connection). Throws kErrNotFound; database failures through DbErr.
Job GetJob(store::Db& q, std::string_view id);

// Job ids whose cancellation was asked; memory only, so it does not survive
// a restart. Thread-safe; its lock is held for one map operation and never
// around another lock.
class CancelSet {
 public:
  void Request(const std::string& id);
  bool Requested(const std::string& id) const;
  void Clear(const std::string& id);

 private:
  mutable std::mutex mu_;
  std::unordered_set<std::string> ids_;
};

}  // namespace tavrel::gallery
