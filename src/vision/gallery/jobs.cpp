// Starting, cancelling and waiting for enrolment jobs.
#include <set>

#include "base/ids.h"
#include "vision/gallery/queries.h"
#include "vision/gallery/store.h"

namespace tavrel::gallery {

bool Store::HasModel(const Modality& modality) {
  const ModelTag t = Tag(modality);
  return !t.name.empty() && t.name != "none";
}

Job Store::InsertJob(Wtx& tx, const std::string& kind, const std::string& person_id,
                     const std::vector<std::string>& ids) {
  Job j;
  j.id = base::NewId("job_");
  j.kind = kind;
  j.person_id = person_id;
  j.state = "queued";
  j.total = int64_t(ids.size());
  tx.Exec("INSERT INTO jobs (id, kind, person_id, state, total, created_at) VALUES (?, ?, ?, ?, ?, ?)", j.id, kind,
          person_id, j.state, j.total, Unix());
  for (size_t i = 0; i < ids.size(); ++i)
    tx.Exec("INSERT INTO job_items (job_id, idx, sample_id) VALUES (?, ?, ?)", j.id, int64_t(i), ids[i]);
  hub_.Open(j.id);
  tx.Undo([this, id = j.id] { hub_.Drop(id); });
  return j;
}

Job Store::StartEnrollment(const std::string& person_id, const std::vector<std::string>& sample_ids) {
  if (extractor_ == nullptr) throw Error(kErrNoExtractor);
  Job job;
  Update([&](Wtx& tx) {
    PersonExists(tx.db(), person_id);
    std::vector<std::string> running = QueryStrings(
        tx.db(), "SELECT id FROM jobs WHERE person_id = ? AND state IN ('queued', 'running') ORDER BY seq LIMIT 1",
        person_id);
    if (!running.empty()) throw JobRunningError(running[0]);
    std::vector<std::string> list;
    if (!sample_ids.empty()) {
      std::set<std::string> seen;
      for (const auto& id : sample_ids) {
        SampleRow row = GetSampleRow(tx.db(), id);
        if (row.sample.person_id != person_id || !seen.insert(id).second) throw Error(kErrNotFound);
        list.push_back(id);
      }
    } else {
      MapDb([&] {
        auto s = tx.db().Query("SELECT id, type FROM samples WHERE person_id = ? AND status = 'pending' ORDER BY seq",
                               person_id);
        while (s.Step()) {
          if (HasModel(s.Text(1))) list.push_back(s.Text(0));
        }
      });
    }
    job = InsertJob(tx, "enroll", person_id, list);
  });
  Kick();
  return job;
}

Job Store::CancelJob(const std::string& id) {
  Job job;
  Update([&](Wtx& tx) {
    job = gallery::GetJob(tx.db(), id);
    if (job.state == "queued") {
      job.state = "canceled";
      job.finished_at = Unix();
      tx.Exec("UPDATE jobs SET state = ?, finished_at = ? WHERE id = ?", job.state, *job.finished_at, id);
      tx.Notified([this, done = std::make_shared<const Job>(job)] {
        hub_.Publish(done->id, Event{.type = "done", .job = done});
      });
    } else if (job.state == "running") {
      cancels_.Request(id);
    }
  });
  return job;
}

Job Store::Wait(std::stop_token stop, const std::string& id) {
  GetJob(id);
  Subscription sub = Subscribe(id);
  for (;;) {
    Event e;
    switch (sub.Next(e, std::chrono::minutes(1), stop)) {
      case Subscription::Recv::kEvent:
        if (e.type == "done") return *e.job;
        break;
      case Subscription::Recv::kEnd: throw Error(closed_ ? kErrClosed : kErrNotFound);
      case Subscription::Recv::kTimeout:
        if (stop.stop_requested()) throw Error(kErrWaitCanceled);
        break;
    }
  }
}

}  // namespace tavrel::gallery
