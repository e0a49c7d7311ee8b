#include "vision/gallery/job.h"

#include <nlohmann/json.hpp>

#include "vision/gallery/db_errors.h"
#include "vision/gallery/errors.h"

namespace tavrel::gallery {

void to_json(json::Json& j, const Job& job) {
  j = json::Json::object();
  j["id"] = job.id;
  j["kind"] = job.kind;
  if (!job.person_id.empty()) j["person_id"] = job.person_id;
  j["state"] = job.state;
  if (!job.step.empty()) j["step"] = job.step;
  j["done"] = job.done;
  j["total"] = job.total;
  j["accepted"] = job.accepted;
  j["rejected"] = job.rejected;
  j["conflicts"] = job.conflicts;
  if (!job.error.empty()) j["error"] = job.error;
  j["started_at"] = job.started_at ? json::Json(*job.started_at) : json::Json(nullptr);
  j["finished_at"] = job.finished_at ? json::Json(*job.finished_at) : json::Json(nullptr);
}

Job GetJob(store::Db& q, std::string_view id) {
  return MapDb([&] {
    auto s = q.Query(
        "SELECT id, kind, person_id, state, step, done, total, accepted, rejected, conflicts, error, started_at, "
        "finished_at FROM jobs WHERE id = ?",
        id);
    if (!s.Step()) throw Error(kErrNotFound);
    Job j;
    j.id = s.Text(0);
    j.kind = s.Text(1);
    j.person_id = s.Text(2);
    j.state = s.Text(3);
    j.step = s.Text(4);
    j.done = s.Int(5);
    j.total = s.Int(6);
    j.accepted = s.Int(7);
    j.rejected = s.Int(8);
    j.conflicts = s.Int(9);
    j.error = s.Text(10);
    if (!s.IsNull(11)) j.started_at = s.Int(11);
    if (!s.IsNull(12)) j.finished_at = s.Int(12);
    return j;
  });
}

void CancelSet::Request(const std::string& id) {
  std::lock_guard lock(mu_);
  ids_.insert(id);
}

bool CancelSet::Requested(const std::string& id) const {
  std::lock_guard lock(mu_);
  return ids_.contains(id);
}

void CancelSet::Clear(const std::string& id) {
  std::lock_guard lock(mu_);
  ids_.erase(id);
}

}  // namespace tavrel::gallery
