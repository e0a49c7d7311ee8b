// The job runner: one thread that works through queued jobs, and the steps
// of one item (read the original, extract outside the write lock, judge and
// store the verdict in one short transaction, publish after the commit).
#include <cmath>

#include <fmt/format.h>

#include "vision/gallery/candidates.h"
#include "vision/gallery/labels.h"
#include "vision/gallery/queries.h"
#include "vision/gallery/source.h"
#include "vision/gallery/store.h"

namespace tavrel::gallery {
namespace {

constexpr int64_t kHourMs = 3'600'000;
// A guided body sample whose face the session confirmed is trusted this
// long after it was taken; every body sample then lives this long.
constexpr int64_t kConfirmedMs = 12 * kHourMs;
constexpr int64_t kBodyLifeMs = 30 * 24 * kHourMs;

bool Finite(const std::map<std::string, std::vector<float>>& vecs) {
  for (const auto& [variant, v] : vecs) {
    for (float f : v) {
      if (!std::isfinite(f)) return false;
    }
  }
  return true;
}

}  // namespace

void Store::Kick() {
  {
    std::lock_guard lock(wake_mu_);
    wake_ = true;
  }
  wake_cv_.notify_one();
}

void Store::Runner(std::stop_token stop) {
  for (;;) {
    std::vector<std::string> next;
    try {
      Reader r = Read();
      next = QueryStrings(*r, "SELECT id FROM jobs WHERE state = 'queued' ORDER BY seq LIMIT 1");
    } catch (const std::exception&) {
      // Tried again at the next wake-up.
    }
    if (stop.stop_requested()) return;
    bool again = false;
    try {
      again = !next.empty() && RunJob(next[0]);
    } catch (const std::exception&) {
      // Nothing escapes the runner's thread; the job is tried again at the
      // next wake-up or open.
    }
    if (again) continue;
    std::unique_lock lock(wake_mu_);
    if (!wake_cv_.wait(lock, stop, [&] { return wake_; })) return;
    wake_ = false;
  }
}

void Store::PublishProgress(const Job& job, const std::string& step) {
  hub_.Publish(job.id, Event{.type = "progress", .done = job.done, .total = job.total, .step = step});
}

bool Store::RunJob(const std::string& id) {
  Job job;
  std::vector<JobItem> items;
  try {
    Update([&](Wtx& tx) {
      if (tx.Exec("UPDATE jobs SET state = 'running', step = 'quality', started_at = COALESCE(started_at, ?) "
                  "WHERE id = ? AND state = 'queued'",
                  Unix(), id) == 0) {
        throw Error(kErrJobGone);
      }
      job = gallery::GetJob(tx.db(), id);
      MapDb([&] {
        auto s = tx.db().Query("SELECT idx, sample_id FROM job_items WHERE job_id = ? AND done = 0 ORDER BY idx", id);
        while (s.Step()) items.push_back({s.Int(0), s.Text(1)});
      });
    });
  } catch (const std::exception& e) {
    if (IsSentinel(e, kErrJobGone)) return true;
    Log(fmt::format("gallery: job {} could not start", id));
    return false;
  }
  Log(fmt::format("gallery: job {} ({}) running, {} of {} samples left", id, job.kind, items.size(), job.total));
  PublishProgress(job, job.step);
  const std::stop_token stop = stop_.get_token();
  std::string state = "completed", code;
  for (const JobItem& item : items) {
    if (stop.stop_requested()) return false;
    if (cancels_.Requested(id)) {
      state = "canceled";
      break;
    }
    try {
      if (job.kind == "reembed") {
        ReembedItem(job, item);
      } else {
        EnrollItem(job, item);
      }
    } catch (const std::exception& e) {
      if (IsSentinel(e, kErrClosing) || IsSentinel(e, kErrClosed)) return false;
      if (IsSentinel(e, kErrJobGone)) {
        cancels_.Clear(id);
        return true;
      }
      const auto* je = dynamic_cast<const JobError*>(&e);
      code = je != nullptr ? je->code() : "storage_error";
      state = "failed";
      break;
    }
    yield_();
  }
  if (stop.stop_requested()) return false;
  FinishJob(job, state, code);
  return true;
}

void Store::FinishJob(Job& job, const std::string& state, const std::string& code) {
  struct ClearCancel {
    CancelSet& set;
    const std::string& id;
    ~ClearCancel() { set.Clear(id); }
  } clear{cancels_, job.id};
  if (state != "failed" || job.kind == "enroll") {
    job.step = "update";
    PublishProgress(job, job.step);
  }
  auto final_tx = [&](bool rebuild, const std::string& st, const std::string& cd) {
    Update([&](Wtx& tx) {
      std::string step = job.step;
      if (rebuild && job.kind == "enroll") {
        Refresh(tx, {job.person_id});
        step = "validate";
      } else if (rebuild && st == "completed") {
        SwitchModel(tx);
        step = "validate";
      }
      if (tx.Exec("UPDATE jobs SET state = ?, step = ?, error = ?, finished_at = ? WHERE id = ?", st, step, cd, Unix(),
                  job.id) == 0) {
        throw Error(kErrJobGone);
      }
    });
  };
  try {
    final_tx(true, state, code);
  } catch (const std::exception& e) {
    if (IsSentinel(e, kErrJobGone)) return;
    Log(fmt::format("gallery: job {} could not update the profile", job.id));
    try {
      final_tx(false, "failed", "storage_error");
    } catch (const std::exception&) {
      // The row stays "running"; the next open queues it again.
      return;
    }
  }
  Job done;
  try {
    done = GetJob(job.id);
  } catch (const std::exception&) {
    return;
  }
  if (done.step == "validate") PublishProgress(done, "validate");
  Log(fmt::format("gallery: job {} {}: {} accepted, {} rejected, {} conflicts", done.id, done.state, done.accepted,
                  done.rejected, done.conflicts));
  hub_.Publish(done.id, Event{.type = "done", .job = std::make_shared<const Job>(done)});
}

Job Store::ItemDone(Wtx& tx, const Job& job, const JobItem& item, const std::string& status) {
  Job j = job;
  ++j.done;
  j.step = "extract";
  if (status == "accepted") ++j.accepted;
  if (status == "conflict") ++j.conflicts;
  if (status == "rejected") ++j.rejected;
  if (tx.Exec("UPDATE jobs SET done = ?, accepted = ?, rejected = ?, conflicts = ?, step = ? WHERE id = ?", j.done,
              j.accepted, j.rejected, j.conflicts, j.step, j.id) == 0) {
    throw Error(kErrJobGone);
  }
  tx.Exec("UPDATE job_items SET done = 1 WHERE job_id = ? AND idx = ?", j.id, item.idx);
  return j;
}

void Store::SkipItem(Job& job, const JobItem& item) {
  Update([&](Wtx& tx) { job = ItemDone(tx, job, item, ""); });
  PublishProgress(job, job.step);
}

Extraction Store::ExtractSample(const SampleRow& row) {
  base::Bytes original;
  try {
    original = blobs_.Read(keys_->blob(), row.blob, {labels::kSampleFile, row.sample.id, labels::kOriginal});
  } catch (const std::exception&) {
    throw JobError("storage_error");
  }
  const std::stop_token stop = stop_.get_token();
  try {
    WithSource source(row.sample.source);
    Extraction x = extractor_->Extract(stop, row.sample.type, original);
    // Vectors that are not numbers would poison every comparison with them.
    if (!Finite(x.embeddings)) throw Error("gallery: extractor returned a vector that is not finite");
    return x;
  } catch (const std::exception&) {
    if (stop.stop_requested()) throw Error(kErrClosing);
    Log(fmt::format("gallery: extractor failed on sample {}", row.sample.id));
    throw JobError("extract_failed");
  }
}

void Store::CheckComparable(Wtx& tx, const ModelTag& model, const std::string& sample_id, const Extraction& x) {
  // Named references, not a structured binding: clang before 16 cannot
  // capture one in the lambda (the fuzz build).
  for (const auto& entry : x.embeddings) {
    const std::string& variant = entry.first;
    const auto& vec = entry.second;
    if (vec.empty()) continue;
    std::optional<int64_t> stored = MapDb([&] {
      return tx.db().QueryInt(
          "SELECT length(data) FROM embeddings WHERE variant = ? AND model_name = ? AND model_version = ? AND "
          "sample_id != ? LIMIT 1",
          variant, model.name, model.version, sample_id);
    });
    // Same model, same length: a vector of another length would compare as
    // unlike everyone.
    if (stored && *stored != int64_t(SealEmbedding(*keys_, vec, sample_id, variant, model).size())) {
      Log(fmt::format("gallery: extractor failed on sample {}", sample_id));
      throw JobError("extract_failed");
    }
  }
}

void Store::EnrollItem(Job& job, const JobItem& item) {
  const std::optional<SampleRow> row = [&] {
    Reader r = Read();
    return FindSampleRow(*r, item.sample_id);
  }();
  if (!row || row->sample.person_id != job.person_id) return SkipItem(job, item);
  const ModelTag model = Tag(row->sample.type);
  const bool up_to_date = row->sample.status != "pending" && row->sample.model == model;
  if (up_to_date || model.name.empty() || model.name == "none") return SkipItem(job, item);
  JudgeItem(job, item, model, *row, job.person_id);
}

std::optional<SampleRow> Store::Reread(Wtx& tx, Job& job, const JobItem& item, const std::string& person_id) {
  std::optional<SampleRow> cur = FindSampleRow(tx.db(), item.sample_id);
  if (cur && cur->sample.person_id == person_id) return cur;
  job = ItemDone(tx, job, item, "");
  return std::nullopt;
}

Event Store::WriteVerdict(Wtx& tx, Job& job, const JobItem& item, const ModelTag& model, const SampleRow& row,
                          const Extraction& x, const Verdict& v, const std::string& counted, const std::string& thumb) {
  StoreEmbeddings(tx, row.sample.id, model, v.status == "rejected" ? nullptr : &x.embeddings);
  StoreVerdict(tx, model, row, x, v, thumb);
  job = ItemDone(tx, job, item, counted);
  return Event{.type = "sample", .sample_id = row.sample.id, .status = v.status, .reason = v.reason};
}

void Store::UpdateItem(const SampleRow& row, const Extraction& x,
                       const std::function<bool(Wtx&, const std::string& thumb)>& fn) {
  // The thumbnail file is written and synced before the write lock is
  // taken: a sync can take long on a busy disk, and readers and writers
  // wait for the lock. A file the transaction did not keep goes again; one
  // left by a crash is swept at the next open.
  const std::string thumb =
      x.thumb.empty() ? ""
                      : blobs_.Write(keys_->blob(), x.thumb, {labels::kSampleFile, row.sample.id, labels::kThumbnail});
  bool kept = false;
  try {
    Update([&](Wtx& tx) { kept = fn(tx, thumb); });
  } catch (...) {
    if (!thumb.empty()) blobs_.Remove(thumb);
    throw;
  }
  if (!kept && !thumb.empty()) blobs_.Remove(thumb);
}

void Store::PublishItem(const Job& job, const std::optional<Event>& sample) {
  if (sample) hub_.Publish(job.id, *sample);
  PublishProgress(job, job.step);
}

void Store::JudgeItem(Job& job, const JobItem& item, const ModelTag& model, const SampleRow& row,
                      const std::string& person_id) {
  const Extraction x = ExtractSample(row);
  std::optional<Event> sample_event;
  UpdateItem(row, x, [&](Wtx& tx, const std::string& thumb) {
    std::optional<SampleRow> cur = Reread(tx, job, item, person_id);
    if (!cur) return false;
    Verdict v{.status = "rejected", .reason = x.reason};
    if (v.reason.empty()) {
      auto plain = x.embeddings.find("plain");
      if (plain != x.embeddings.end() && !plain->second.empty()) {
        CheckComparable(tx, model, cur->sample.id, x);
        v = Judge(tx, plain->second, *cur);
      } else {
        v.reason = "no_embedding";
      }
    }
    sample_event = WriteVerdict(tx, job, item, model, *cur, x, v, v.status, thumb);
    return true;
  });
  PublishItem(job, sample_event);
}

void Store::StoreVerdict(Wtx& tx, const ModelTag& model, const SampleRow& row, const Extraction& x, const Verdict& v,
                         const std::string& new_thumb) {
  const Sample& s = row.sample;
  std::string thumb = row.thumb;
  if (!new_thumb.empty()) {
    thumb = new_thumb;
    if (!row.thumb.empty()) tx.After([this, old = row.thumb] { blobs_.Remove(old); });
  }
  if (tx.Exec("DELETE FROM body_samples WHERE sample_id = ?", s.id) > 0) tx.MarkDirty();
  std::optional<int64_t> expires_at;
  if (s.type == "body" && v.status == "accepted") {
    const int64_t now = clock_.NowMs();
    int64_t expiry = now + kBodyLifeMs, later = 0;
    std::string origin = "upload", bucket;
    if (s.guided) {
      const int64_t trusted_until = s.created_at * 1000 + kConfirmedMs;
      const int64_t end = trusted_until > now ? trusted_until + kBodyLifeMs : now + kBodyLifeMs;
      bucket = BodyBucketOf(s.guided->label);
      if (GuidedFaceConfirmed(tx.db(), s.person_id, s.guided->session) && now < trusted_until) {
        origin = "face_confirmed";
        expiry = trusted_until;
        later = end;
      } else {
        expiry = end;
      }
    }
    static const std::vector<float> kNone;
    auto plain = x.embeddings.find("plain");
    InsertBodySample(tx, s.person_id, s.id, plain != x.embeddings.end() ? plain->second : kNone, origin, expiry, later,
                     bucket);
    expires_at = std::max(expiry, later) / 1000;
  }
  tx.Exec(
      "UPDATE samples SET status = ?, reason = ?, quality = ?, pose = ?, lighting = ?, masked = ?, expires_at = ?, "
      "conflict_person = ?, conflict_sim = ?, thumb = ?, model_name = ?, model_version = ? WHERE id = ?",
      v.status, v.reason, double(x.quality), x.pose, x.lighting, x.masked, expires_at, v.person_id,
      double(v.similarity), thumb, model.name, model.version, s.id);
}

}  // namespace tavrel::gallery
