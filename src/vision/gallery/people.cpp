// People: creation with consent, names sealed per person, counts of their
// samples, and deletion with everything the gallery holds about them.
#include <optional>
#include <set>
#include <unordered_map>

#include "base/ids.h"
#include "vision/gallery/labels.h"
#include "vision/gallery/names.h"
#include "vision/gallery/queries.h"
#include "vision/gallery/store.h"

namespace tavrel::gallery {
namespace {

void AddCount(Counts& c, std::set<std::string>& poses, const std::string& type, const std::string& origin,
              const std::string& status, const std::string& pose, int64_t n) {
  if (status == "pending") {
    c.pending += n;
  } else if (status == "conflict") {
    c.conflict += n;
  } else if (status == "accepted") {
    if (origin == "auto") c.auto_ += n;
    if (type == "face") {
      c.face += n;
      if (!pose.empty()) poses.insert(pose);
    } else if (type == "body") {
      c.body += n;
    } else if (type == "skeleton") {
      c.skeleton += n;
    } else if (type == "gait") {
      c.gait += n;
    }
  }
}

}  // namespace

void PersonExists(store::Db& q, const std::string& id) {
  if (!MapDb([&] { return q.QueryInt("SELECT 1 FROM people WHERE id = ?", id); })) throw Error(kErrNotFound);
}

std::vector<Person> Store::LoadPeople(store::Db& q, std::string_view clause, const std::string& arg) {
  // clause is one of this file's constants, never outside text.
  std::vector<Person> people;
  MapDb([&] {
    std::string sql = "SELECT id, name, consent_at, created_at FROM people";
    sql += clause;
    sql += " ORDER BY seq";
    auto s = clause.empty() ? q.Query(sql) : q.Query(sql, arg);
    // The cipher context is made only when a name is not kept opened.
    std::optional<Keyset::NameOpener> names;
    while (s.Step()) {
      Person p;
      p.id = s.Text(0);
      const std::vector<uint8_t> sealed = s.Blob(1);
      if (auto kept = opened_names_.Find(p.id, sealed)) {
        p.name = std::move(*kept);
      } else {
        if (!names) names.emplace(*keys_);
        p.name = names->Open(labels::kPersonKind, p.id, sealed);
        opened_names_.Keep(p.id, sealed, p.name);
      }
      p.consent_at = s.Int(2);
      p.created_at = s.Int(3);
      people.push_back(std::move(p));
    }
  });
  if (people.empty()) return people;
  // Views of the ids, made once the list no longer moves.
  std::unordered_map<std::string_view, size_t> at;
  at.reserve(people.size());
  for (size_t i = 0; i < people.size(); ++i) at.emplace(people[i].id, i);
  std::vector<std::set<std::string>> poses(people.size());
  MapDb([&] {
    constexpr std::string_view kCounts =
        "SELECT person_id, type, origin, status, pose, COUNT(*) FROM samples%s "
        "GROUP BY person_id, type, origin, status, pose";
    std::string sql(kCounts);
    bool one = people.size() == 1;
    sql.replace(sql.find("%s"), 2, one ? " WHERE person_id = ?" : "");
    auto s = one ? q.Query(sql, people[0].id) : q.Query(sql);
    while (s.Step()) {
      auto it = at.find(s.Text(0));
      if (it == at.end()) continue;
      AddCount(people[it->second].counts, poses[it->second], s.Text(1), s.Text(2), s.Text(3), s.Text(4), s.Int(5));
    }
  });
  for (size_t i = 0; i < people.size(); ++i) {
    people[i].ready = people[i].counts.face >= kReadyFaces && poses[i].size() >= kReadyPoses;
  }
  return people;
}

Person Store::CreatePerson(std::string_view name, bool consent) {
  if (!consent) throw Error(kErrConsentRequired);
  Person p;
  p.name = CleanName(name);
  p.consent_at = p.created_at = Unix();
  p.id = base::NewId("per_");
  Update([&](Wtx& tx) {
    tx.Exec("INSERT INTO people (id, name, consent_at, created_at) VALUES (?, ?, ?, ?)", p.id,
            keys_->SealName(labels::kPersonKind, p.id, p.name), p.consent_at, p.created_at);
    tx.MarkDirty();
  });
  return p;
}

Person Store::RenamePerson(const std::string& id, std::string_view name) {
  std::string clean = CleanName(name);
  Update([&](Wtx& tx) {
    if (tx.Exec("UPDATE people SET name = ? WHERE id = ?", keys_->SealName(labels::kPersonKind, id, clean), id) == 0) {
      throw Error(kErrNotFound);
    }
  });
  return GetPerson(id);
}

Person Store::GetPerson(const std::string& id) {
  Reader r = Read();
  auto people = LoadPeople(*r, " WHERE id = ?", id);
  if (people.empty()) throw Error(kErrNotFound);
  return std::move(people[0]);
}

std::vector<Person> Store::ListPeople() {
  Reader r = Read();
  return LoadPeople(*r, "", "");
}

void Store::DeletePersonTx(Wtx& tx, const std::string& id) {
  PersonExists(tx.db(), id);
  std::vector<std::string> files =
      QueryStrings(tx.db(), "SELECT blob FROM samples WHERE person_id = ? ORDER BY seq", id);
  for (auto& t :
       QueryStrings(tx.db(), "SELECT thumb FROM samples WHERE person_id = ? AND thumb != '' ORDER BY seq", id)) {
    files.push_back(std::move(t));
  }
  std::vector<std::string> jobs = QueryStrings(
      tx.db(), "SELECT id FROM jobs WHERE person_id = ? AND state IN (?, ?) ORDER BY seq", id, "queued", "running");
  tx.Exec("DELETE FROM job_items WHERE sample_id IN (SELECT id FROM samples WHERE person_id = ?)", id);
  tx.Exec("DELETE FROM jobs WHERE person_id = ?", id);
  tx.Exec("DELETE FROM people WHERE id = ?", id);
  // Whoever looked like the person no longer needs the raised level.
  RebuildThresholds(tx, Tag("face"), {});
  tx.MarkDirty();
  tx.After([this, files, id] {
    for (const auto& f : files) blobs_.Remove(f);
    opened_names_.Forget(id);
  });
  tx.Notified([this, jobs] {
    for (const auto& job_id : jobs) {
      cancels_.Request(job_id);
      auto job = std::make_shared<Job>();
      job->id = job_id;
      job->kind = "enroll";
      job->state = "canceled";
      job->finished_at = Unix();
      Event done;
      done.type = "done";
      done.job = std::move(job);
      hub_.Publish(job_id, done);
    }
  });
}

void Store::DeletePerson(const std::string& id) {
  Update([&](Wtx& tx) {
    DeletePersonTx(tx, id);
    tx.After([this] { Checkpoint(); });
  });
}

std::vector<std::string> Store::ResetRecognition() {
  std::vector<std::string> ids;
  Update([&](Wtx& tx) {
    ids = QueryStrings(tx.db(), "SELECT id FROM people ORDER BY seq");
    for (const auto& id : ids) DeletePersonTx(tx, id);
    if (tx.Exec("DELETE FROM person_groups WHERE id != ?", kFamilyGroupId) > 0) tx.MarkDirty();
    tx.After([this] { Checkpoint(); });
  });
  return ids;
}

}  // namespace tavrel::gallery
