// The gallery: the household's known people, their groups, samples and
// jobs, in a database of its own (gallery.db) and sealed sample files
// (blobs/), both in the gallery directory. Every name, vector and sample file
// is sealed under sub-keys of one 32-byte key, so neither is readable
// without it.
//
// Threading: every method may be called from any thread. Writes pass through
// Update, one transaction at a time under the write lock (wmu_); reads use
// the reader pool without it. With an extractor, one job runner thread
// works through queued jobs, one at a time, oldest first: it runs the
// extractor and the yield function without the write lock, writes each item
// in one short transaction and publishes its events after the commit. Close
// stops the runner (a running extraction sees the store's stop) and joins
// it, ends the event hub, waits for the write lock, closes the database and
// wipes the keys; afterwards writes and reads fail with kErrClosed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "vision/gallery/blob_dir.h"
#include "vision/gallery/errors.h"
#include "vision/gallery/event_hub.h"
#include "vision/gallery/export.h"
#include "vision/gallery/index.h"
#include "vision/gallery/job.h"
#include "vision/gallery/keyset.h"
#include "vision/gallery/opened_names.h"
#include "vision/gallery/person.h"
#include "vision/gallery/pool.h"
#include "vision/gallery/profile.h"
#include "vision/gallery/sample.h"
#include "vision/gallery/types.h"
#include "vision/gallery/wtx.h"

namespace tavrel::gallery {

struct StoreOptions {
  // Embeddings for jobs; not owned, outlives the store. None: no job runs.
  Extractor* extractor = nullptr;
  // Decision levels; unset (0) fields take their defaults.
  Thresholds thresholds{};
  // Time of records; null: the system clock.
  base::Clock* clock = nullptr;
  // Receives the gallery's log lines (never a name, vector or key); none:
  // nothing is logged.
  std::function<void(std::string_view line)> log{};
  // Called by the job runner between items to give way (the hub holds it
  // while a guided session captures); it must return. None: only lets other
  // threads run.
  std::function<void()> yield{};
};

class Store {
 public:
  // Opens (creating) the gallery in dir with the 32-byte key. Throws
  // kErrInvalid (": key must be 32 bytes", ": empty directory") before
  // touching the disk; kErrWrongKey when the key does not open the gallery
  // (nothing changed); "gallery: database was written by a newer version";
  // "gallery: unexpected file type in storage directory" for a link, a file
  // where a folder belongs or the reverse; other "gallery: ..." failures of
  // the files and the database.
  static std::unique_ptr<Store> Open(const std::filesystem::path& dir, std::span<const uint8_t> key,
                                     StoreOptions options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Safe to call more than once: every call throws what the first threw
  // ("gallery: close database failed"), or nothing.
  void Close();

  // ---- People and groups (people.cpp, groups.cpp)
  // Throws kErrConsentRequired without consent (before the name is looked
  // at), kErrInvalid ": name".
  Person CreatePerson(std::string_view name, bool consent);
  Person RenamePerson(const std::string& id, std::string_view name);
  // Throws kErrNotFound; kErrDecrypt when the stored name does not open.
  Person GetPerson(const std::string& id);
  // In creation order, with counts.
  std::vector<Person> ListPeople();
  // Deletes the person with samples, memberships and jobs; the files go
  // after the commit, and the person's queued or running jobs are canceled
  // (a "done" event with state "canceled"). Throws kErrNotFound.
  void DeletePerson(const std::string& id);

  // kind "staff" or "custom", else kErrInvalid ": kind". Names are unique
  // regardless of letter case: kErrExists.
  Group CreateGroupOf(std::string_view name, const std::string& kind, bool alerts_as_known);
  // The family group: the existing one, else the first group of that name
  // (compared case folded) turned into it, else a new "grp_family".
  Group EnsureFamily(std::string_view name);
  // False on the family group: kErrInvalid ": the family group always counts as known".
  Group SetGroupAlertsAsKnown(const std::string& id, bool alerts_as_known);
  Group GetGroup(const std::string& id);
  Group RenameGroup(const std::string& id, std::string_view name);
  // kErrFamilyProtected for the family group, kErrNotFound.
  void DeleteGroup(const std::string& id);
  std::vector<Group> ListGroups();
  std::vector<Group> GroupsOf(const std::string& person_id);
  std::vector<Person> Members(const std::string& group_id);
  // Adding an existing member succeeds.
  void AddToGroup(const std::string& group_id, const std::string& person_id);
  // kErrNotFound when the person is not a member.
  void RemoveFromGroup(const std::string& group_id, const std::string& person_id);

  // The recognition reset: deletes every person (as DeletePerson does) and
  // every group but "grp_family". Returns the deleted person ids, for the
  // hub's own tables to forget them.
  std::vector<std::string> ResetRecognition();

  // ---- Samples (samples.cpp, judge.cpp, conflicts.cpp)
  // Stores bytes as a pending sample, its original sealed in a file written
  // inside the transaction. Checks in this order, kErrInvalid with
  // ": modality", ": origin" (empty means "user"), ": source", ": a guided
  // sample needs its label, and only it", ": guided label"; kErrTooLarge
  // above kMaxSampleBytes (exactly that many is allowed); ": empty sample";
  // then kErrNotFound for an unknown person. The file is written and
  // flushed before the write lock is taken.
  Sample AddSample(const std::string& person_id, const Modality& type, std::span<const uint8_t> bytes,
                   const std::string& source, const std::string& origin,
                   const std::optional<GuidedLabel>& guided = std::nullopt);
  // Adds the samples of one picture set as AddSample adds each, in order
  // (ids drawn in that order), and returns what became of each. Each is
  // checked alone; the files of those that pass are written and flushed,
  // renamed and made durable by one flush of the folder, and all their
  // rows commit in one transaction, before this returns. A sample whose
  // file cannot be written fails alone; an unknown person, a folder that
  // cannot be flushed or a failed transaction fails every sample that
  // passed its checks, and leaves none of their files or rows.
  std::vector<AddedSample> AddSamples(const std::string& person_id, std::span<const NewSample> samples,
                                      const std::string& source, const std::string& origin);
  // kErrNotFound.
  Sample GetSample(const std::string& id);
  // Oldest first; empty filters take all. kErrNotFound for an unknown person.
  std::vector<Sample> ListSamples(const std::string& person_id, const std::string& type = "",
                                  const std::string& status = "");
  // The original or thumbnail in clear (at most kMaxSampleBytes). kErrNotFound
  // (also for a sample without thumbnail file), "gallery: cannot read sample
  // storage", kErrDecrypt.
  base::Bytes Original(const std::string& id);
  base::Bytes Thumb(const std::string& id);
  // Deletes the sample (files after the commit) and refreshes its person.
  void DeleteSample(const std::string& id);
  // action "keep", "discard" (returns nothing) or "move" to person_id.
  // kErrInvalid ": action" or ": sample already belongs to that person",
  // kErrNotFound, kErrNotConflict.
  std::optional<Sample> ResolveConflict(const std::string& id, const std::string& action,
                                        const std::string& person_id = "");
  // Each accepted face sample's cosine with the mean direction of the
  // others; empty with fewer than 3.
  std::map<std::string, float> FaceConsistency(const std::string& person_id);
  struct FaceSimilarityResult {
    float own = 0;        // cosine with the person's mean direction (0 unless enough)
    bool enough = false;  // 3 or more accepted face samples
    std::string other;    // best other person; empty when none
    float other_similarity = -1;
  };
  FaceSimilarityResult FaceSimilarity(const std::string& person_id, std::span<const float> face);
  // The plain vector of the current model; none without one. kErrNotFound.
  std::optional<std::vector<float>> SampleEmbedding(const std::string& id);
  // The enrolment report. kErrNotFound; kErrDecrypt when the stored similar
  // list does not decode.
  gallery::Profile Profile(const std::string& person_id);

  // ---- Jobs and events
  // Throws kErrNotFound.
  Job GetJob(const std::string& id);
  // The job's events: the history first, then live events up to "done". A
  // finished job gives its one "done" event; an unknown job, one without a
  // topic, or a closed store an empty stream.
  Subscription Subscribe(const std::string& job_id);
  CancelSet& cancels() { return cancels_; }
  EventHub& hub() { return hub_; }

  // ---- Enrolment and re-embedding jobs (jobs.cpp, job_items.cpp, reembed.cpp)
  // The current model of the modality is neither empty nor "none".
  bool HasModel(const Modality& modality);
  // Queues an enrolment of the listed samples, in that order, or with an
  // empty list of the person's pending samples whose type has a model.
  // Throws kErrNoExtractor; kErrNotFound for an unknown person, a sample of
  // another person or one listed twice (or GetSampleRow's failure);
  // JobRunningError naming the person's queued or running job. Nothing is
  // written on failure.
  Job StartEnrollment(const std::string& person_id, const std::vector<std::string>& sample_ids);
  // A queued job is canceled at once (its "done" event follows the commit);
  // a running one ends "canceled" before its next item (the job returned
  // still reads "running"); an ended one is returned unchanged.
  // kErrNotFound.
  Job CancelJob(const std::string& id);
  // The job once it has ended. Throws kErrNotFound (unknown id, or a job
  // the event hub does not follow), kErrClosed when the store closes first,
  // kErrWaitCanceled on stop.
  Job Wait(std::stop_token stop, const std::string& id);
  // The samples that lack an embedding of the current models (accepted or
  // conflicting ones, then guided pending ones of modalities other than
  // "face" that have a model), each modality in order.
  std::vector<std::string> StaleSamples(store::Db& q);
  // Their number; 0 when the read fails.
  int64_t StaleCount();
  // Queues the re-embedding of StaleSamples (possibly none: the job then
  // only switches the models). kErrNoExtractor; JobRunningError naming the
  // queued or running re-embedding job.
  Job StartReembed();

  // ---- Export (export.cpp)
  // The person's archive (see export.h): for each sample, oldest first,
  // "samples/<id><ext>" with the original, and after a skeleton sample
  // whose picture carries a record "samples/<id>.skeleton.json"; last
  // "metadata.json" (person, groups, profile, samples). Every entry Deflate
  // with a zero DOS date and time. Throws kErrNotFound for an unknown person
  // (nothing written), the original's read failure unchanged, and "gallery:
  // export failed" for any failure of the archive or its JSON. Reads only.
  ExportFile Export(const std::string& person_id, const std::filesystem::path& temp_dir);

  // ---- The package's own machinery
  // Runs fn in one immediate transaction under the write lock; see Wtx for
  // the hooks. fn's failure is thrown unchanged (after rollback and undo);
  // a failed begin or commit through DbErr. fn must not call Update.
  // kErrClosed at once after Close.
  void Update(const std::function<void(Wtx&)>& fn);
  // A reader connection of the pool; kErrClosed after Close.
  Reader Read() { return pool_->Read(); }
  // ---- Matching (snapshot.cpp)
  // The matching snapshot for the current models, built when the cached one
  // is stale (a write that changed matching, a model change, the first
  // body-sample expiry). Never fails: while builds fail it keeps serving the
  // last good snapshot of the same models (an empty one when there is none),
  // logs "gallery: matching snapshot could not be built" once per run of
  // failures and tries again at most once per kSnapshotRetry. Fast path: one
  // atomic load and two comparisons, no lock.
  std::shared_ptr<const gallery::Index> Index();
  // True while the latest snapshot build failed (for the metrics).
  bool SnapshotFailing() const { return snap_failing_.load(std::memory_order_relaxed); }
  static constexpr int64_t kSnapshotRetryMs = 1000;
  // Runs after every write that changes matching, outside the locks.
  void AddChangeCallback(std::function<void()> callback);
  const Keyset& keys() const { return *keys_; }
  const BlobDir& blobs() const { return blobs_; }
  const Thresholds& thresholds() const { return thresholds_; }
  // The model current for the modality: the extractor's, else the saved one.
  ModelTag Tag(const Modality& modality);
  const base::Clock& clock() const { return clock_; }
  int64_t Unix() const { return clock_.NowMs() / 1000; }
  // A judged sample: status, reason, conflicting person and similarity.
  struct Verdict {
    std::string status = "accepted";
    std::string reason{};
    std::string person_id{};
    float similarity = 0;
  };
  // Judges vec (the sample's plain vector) for row's person and type, inside
  // the caller's transaction.
  Verdict Judge(Wtx& tx, std::span<const float> vec, const SampleRow& row);
  void DeleteSampleTx(Wtx& tx, const SampleRow& row);
  // None when there is no such embedding; kErrDecrypt.
  std::optional<std::vector<float>> LoadEmbedding(store::Db& q, const std::string& sample_id,
                                                  const std::string& variant, const ModelTag& model);
  // Replaces the sample's embeddings of the model; null vectors only delete.
  void StoreEmbeddings(Wtx& tx, const std::string& sample_id, const ModelTag& model,
                       const std::map<std::string, std::vector<float>>* vectors);
  // Caps automatic samples and rebuilds prototypes of each listed person,
  // then everyone's thresholds (prototypes.cpp).
  void Refresh(Wtx& tx, const std::vector<std::string>& person_ids);
  void CapAutoSamples(Wtx& tx, const std::string& person_id);
  void RebuildPrototypes(Wtx& tx, const std::string& person_id, const ModelTag& model);
  // Everyone's profile row (threshold and similar list) of the model;
  // changed names the people this write changed (others whose samples or
  // prototypes changed are found anyway). thresholds.cpp.
  void RebuildThresholds(Wtx& tx, const ModelTag& model, const std::vector<std::string>& changed);
  // Body samples (body_samples.cpp): times in Unix ms, then_expires_at 0
  // for none, bucket empty for none.
  void InsertBodySample(Wtx& tx, const std::string& person_id, const std::string& sample_id, std::span<const float> vec,
                        const std::string& origin, int64_t expires_at, int64_t then_expires_at,
                        const std::string& bucket);
  bool GuidedFaceConfirmed(store::Db& q, const std::string& person_id, const std::string& session);
  // The body bucket ("top", "front", "side", "back") of a guided view
  // label; empty for none.
  static std::string BodyBucketOf(const std::string& label);
  // Truncates the write-ahead log so deleted data does not linger in it.
  void Checkpoint();
  void Log(std::string_view line) const {
    if (log_) log_(line);
  }

 private:
  Store(const std::filesystem::path& dir, StoreOptions options);
  void Init(std::span<const uint8_t> key);
  void DeletePersonTx(Wtx& tx, const std::string& id);
  std::vector<Person> LoadPeople(store::Db& q, std::string_view clause, const std::string& arg);
  std::vector<Group> LoadGroups(store::Db& q, std::string_view clause, const std::string& arg);
  void GroupNameFree(store::Db& q, std::string_view name, const std::string& ignore_id);

  // The job runner (job_items.cpp). Items are (idx, sample id).
  struct JobItem {
    int64_t idx = 0;
    std::string sample_id;
  };
  void Kick();
  void Runner(std::stop_token stop);
  bool RunJob(const std::string& id);
  void FinishJob(Job& job, const std::string& state, const std::string& code);
  Job ItemDone(Wtx& tx, const Job& job, const JobItem& item, const std::string& status);
  void SkipItem(Job& job, const JobItem& item);
  void PublishProgress(const Job& job, const std::string& step);
  Extraction ExtractSample(const SampleRow& row);
  // Refuses vectors the stored ones of the model cannot be compared with.
  void CheckComparable(Wtx& tx, const ModelTag& model, const std::string& sample_id, const Extraction& x);
  void EnrollItem(Job& job, const JobItem& item);
  void JudgeItem(Job& job, const JobItem& item, const ModelTag& model, const SampleRow& row,
                 const std::string& person_id);
  // new_thumb: the thumbnail file written for it; empty keeps the old one.
  void StoreVerdict(Wtx& tx, const ModelTag& model, const SampleRow& row, const Extraction& x, const Verdict& v,
                    const std::string& new_thumb);
  // One item's transaction: writes the extraction's thumbnail file first,
  // outside the write lock, hands its name to fn inside the transaction and
  // removes the file unless fn stored it (returned true) and it committed.
  void UpdateItem(const SampleRow& row, const Extraction& x,
                  const std::function<bool(Wtx&, const std::string& thumb)>& fn);
  // The item's sample read again in its transaction; none, with the item
  // counted done and nothing else, when it is gone or no longer person_id's.
  std::optional<SampleRow> Reread(Wtx& tx, Job& job, const JobItem& item, const std::string& person_id);
  // Embeddings (none when rejected), verdict and the item's count
  // (counted); returns the item's "sample" event.
  Event WriteVerdict(Wtx& tx, Job& job, const JobItem& item, const ModelTag& model, const SampleRow& row,
                     const Extraction& x, const Verdict& v, const std::string& counted, const std::string& thumb);
  // After the item's commit: its "sample" event, when any, then progress.
  void PublishItem(const Job& job, const std::optional<Event>& sample);
  Job InsertJob(Wtx& tx, const std::string& kind, const std::string& person_id, const std::vector<std::string>& ids);
  void ReembedItem(Job& job, const JobItem& item);
  void SwitchModel(Wtx& tx);
  Group CreateGroup(const std::string& id, std::string_view name, const std::string& kind, bool alerts_as_known);

  const std::filesystem::path dir_;
  Extractor* const extractor_;
  const Thresholds thresholds_;
  // What the thresholds were last made of; used and changed only under the
  // write lock (thresholds.cpp).
  struct ThresholdMemo;
  std::shared_ptr<ThresholdMemo> threshold_memo_;
  base::Clock& clock_;
  const std::function<void(std::string_view)> log_;
  const std::function<void()> yield_;
  BlobDir blobs_;
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<Keyset> keys_;
  OpenedNames opened_names_;  // people's names, kept opened under keys_

  std::mutex wmu_;                      // the write lock: serialises transactions, snapshot builds and Close
  std::mutex saved_mu_;                 // guards saved_; taken inside transactions too
  std::map<Modality, ModelTag> saved_;  // the rows of models
  // The cached matching snapshot and the moment it goes stale (the first
  // body-sample expiry, or the next retry after a failed build).
  struct Cached {
    gallery::Index index;
    std::optional<int64_t> stale_at_ms;
  };
  std::shared_ptr<const Cached> BuildSnapshot(const ModelTag& face, const ModelTag& body, int64_t now_ms);
  std::atomic<std::shared_ptr<const Cached>> snap_;
  std::shared_ptr<const Cached> last_good_;  // guarded by wmu_
  std::atomic<bool> snap_failing_{false};
  std::mutex cb_mu_;  // guards callbacks_
  std::vector<std::function<void()>> callbacks_;
  EventHub hub_;
  CancelSet cancels_;
  std::once_flag close_once_;
  std::exception_ptr close_err_;
  std::atomic<bool> closed_{false};
  std::stop_source stop_;  // the store's background work; requested by Close
  std::mutex wake_mu_;     // guards wake_
  std::condition_variable_any wake_cv_;
  bool wake_ = false;   // a wake-up signal for the runner (holds at most one)
  std::thread runner_;  // only with an extractor
};

}  // namespace tavrel::gallery
