// Tags of person tracks: the user says who a person track of an event is
// (a gallery person, a new person, "unknown", "not_a_person", or "clear"
// to take a tag back). A tag is stored beside the event row, makes the
// person's gallery samples from the event's harvested frames (or from the
// track's own picture), removes the automatic face samples recognition got
// wrong, queues enrolment, teaches the look service and has the displayed
// event recomputed. A person tag whose harvest is not ready within the
// request's wait stays pending; its samples are made in the background
// when the harvest ends, also after a restart.
//
// Threads: the routes run on the API server's request tasks; finishing of
// pending tags and the look teaching run as tasks started through
// TagsOptions::start (the worker's task group, whose stop ends their waits
// and which the worker joins before the gallery and the look store close).
// Nothing here holds a lock: the store, the gallery, the harvests and the
// look service lock themselves, and the conditional SetLabelSamples keeps
// an outdated finishing task from completing a newer tag.
//
// Log lines carry ids and counts only, never names, crops or embeddings.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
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
#include "httpserver/request.h"
#include "httpserver/response.h"
#include "store/review.h"
#include "store/track_labels.h"
#include "vision/gallery/person.h"
#include "vision/gallery/sample.h"
#include "vision/gallery/types.h"
#include "vision/look/describer.h"
#include "vision/pipeline/alarms.h"
#include "vision/xcam/track.h"
#include "worker/events/enrol_after_tags.h"
#include "worker/harvest/harvester.h"
#include "worker/hub/routes.h"
#include "worker/people/event_people.h"
#include "worker/people/person_reading.h"
#include "worker/tags/tag_body.h"

namespace tavrel::gallery {
class Store;
}

namespace tavrel::worker {

class GrantView;

// How long the tag routes wait for harvest views, across all their events.
inline constexpr base::Millis kTagHarvestWait{1'000};
// At most this many face samples come from one tag.
inline constexpr int kTagFaces = 3;
// Pending tags taken up after a start, oldest first.
inline constexpr int64_t kResumeTags = 200;
// At most this many finishing tasks wait for harvests at once; the pending
// tags of a request beyond them wait for the next free task, up to
// kMaxWaitingBatches requests, and past that stay stored for the next start.
inline constexpr int kMaxFinishing = 16;
inline constexpr size_t kMaxWaitingBatches = 256;
// The look is taught at most this many frames of a track.
inline constexpr size_t kTeachFrames = 6;
// Crops of harvested frames decode up to this size.
inline constexpr int64_t kMaxCropPixels = 4096LL * 4096;

// Each function may be empty unless said otherwise.
struct TagsOptions {
  store::Store* store = nullptr;                               // outlives the service; required
  base::Clock* clock = nullptr;                                // the worker's; required
  PeopleContext people{};                                      // the sheet's reading of the event
  std::function<std::shared_ptr<gallery::Store>()> gallery{};  // null while recognition is not open
  std::function<std::string()> vision_why{};
  std::function<gallery::Extractor*()> face_extractor{};  // FaceGateExtractor; null: none
  std::function<PoseEstimate()> pose{};
  ObserveView observe{};
  // Starts or joins the event's harvest; empty: there are no harvests.
  std::function<std::shared_ptr<const HarvestJob>(const std::vector<PersonTrack>&, const store::Event&)>
      start_harvest{};
  // queueEnrollment of the tag enrolment; empty: no enrolment.
  std::function<EnrolmentEntry(const std::string&, const std::vector<std::string>&)> queue_enrollment{};
  // Starts a task on the worker's task group; required for pending tags
  // and teaching (without it they are left to the next start).
  std::function<void(std::function<void(std::stop_token)>)> start{};
  // The reviewer's recompute of a displayed event (stores and publishes);
  // throws its failure. Empty: merged and stored here, nothing published.
  std::function<void(const std::string& displayed_id)> relabelled{};
  std::function<json::Json(const GrantView* view, const store::Review& r)> review_json{};
  // The look service: whether it learns, and its Tagged.
  std::function<bool()> look_on{};
  std::function<void(const std::vector<xcam::Sample>&, const std::vector<float>&, const store::TrackLabel&,
                     const xcam::Track&)>
      look_tagged{};
  std::function<std::optional<look::Describer>()> describer{};
};

// One tag resolved for the work.
struct TrackTag {
  const PersonTrack* t = nullptr;
  std::string verdict{};  // person, unknown, not_a_person, clear
  std::string pid{};      // with person only
  std::optional<std::vector<std::string>> frames{};
};

struct TagResult {
  std::string track_id{};
  std::string verdict{};
  std::string person_id{};  // empty: null
  bool changed = false;
  bool correction = false;
  std::optional<TagOut> previous{};
  std::vector<gallery::Sample> samples{};
  std::vector<std::string> skipped{};
  std::vector<std::string> frames_used{};
  bool samples_pending = false;
};
json::Json TagResultJson(const TagResult& r);

struct PendingTag {
  store::Event ev{};
  std::string track{};
  std::string pid{};
  int64_t at_ms = 0;  // the stored tag's version
  std::optional<std::vector<std::string>> frames{};
  std::shared_ptr<const HarvestJob> job{};
};

// What one request collects; owned by it.
struct TagBatch {
  std::vector<TagResult> results{};
  std::optional<std::map<std::string, std::vector<std::string>>> queue{};  // person -> sample ids to enrol
  std::vector<PendingTag> pending{};
};

struct TagContext {
  store::Event ev{};          // the displayed event
  std::string by{};           // the tagger
  int64_t at_ms = 0;          // worker clock; versions the stored tags
  int64_t wait_until_ms = 0;  // harvest views are waited for until then (worker clock)
  TagBatch* batch = nullptr;
};

// What tagTrack is given per track besides the tag.
struct TrackContext {
  const store::Event* ev = nullptr;
  std::string by{};
  std::optional<std::vector<std::string>> frames{};
  const HarvestView* view = nullptr;  // none ready
  bool has_job = false;
};

struct MadeSamples {
  std::vector<gallery::Sample> samples{};
  std::vector<std::string> skipped{};
  std::vector<std::string> frame_ids{};
  std::vector<HarvestFrame> frames{};
};

// "shared:" and the viewer's grant account for a share viewer (grants carry
// no device id); "owner:account" for the owner's account credential;
// "owner" otherwise.
std::string Tagger(const httpserver::Request& r);

// The look sample of one harvested frame, and whether it is usable.
std::pair<xcam::Sample, bool> FrameLook(store::Store& s, const std::optional<look::Describer>& pair,
                                        const std::string& event_id, const HarvestFrame& f);

class Tags {
 public:
  explicit Tags(TagsOptions options);
  Tags(const Tags&) = delete;
  Tags& operator=(const Tags&) = delete;

  // POST /v1/events/{id}/people/tags and POST /v1/events/tags.
  void BindRoutes(RouteBindings& b);
  void HandleEventPeopleTags(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleEventsTags(httpserver::ResponseWriter& w, httpserver::Request& r);

  // Applies the tags in order through TagTrack, after waiting for the
  // event's harvest view when a person tag may need frames. Throws
  // kErrNotTrackFrame before anything is applied when a named frame is not
  // one of its track's in the view, and TagTrack's failures (tags applied
  // before stay).
  void ApplyTags(std::stop_token stop, const std::vector<TrackTag>& tags, const std::vector<PersonTrack>& people,
                 const TagContext& c);
  // The work on one track; throws the store's failures.
  TagResult TagTrack(std::stop_token stop, const TrackTag& tag, int64_t at_ms, const TrackContext& c);
  // The enrolment entries of a batch; starts finishing its pending tags,
  // or queues them while kMaxFinishing tasks run.
  json::Json TagJobs(TagBatch& batch);
  // Finishing work for the metrics: requests waiting for a task, and
  // requests left stored for the next start since this start.
  struct FinishingFigures {
    int64_t waiting = 0;
    int64_t left_over = 0;
  };
  FinishingFigures Finishing() const;
  MadeSamples MakeTagSamples(std::stop_token stop, const PersonTrack& t, const std::string& pid,
                             const std::optional<std::vector<std::string>>& frames, const HarvestView* view,
                             const store::Event& ev);
  // Waits for each job with stop (the task group's), then completes each
  // tag still at its version.
  void FinishTags(std::stop_token stop, const std::vector<PendingTag>& pending);
  // The harvest loop's hook after a start: the oldest kResumeTags pending
  // tags, finished on the caller's task.
  void ResumePendingTags(std::stop_token stop);
  // Removes the automatic face samples of the person recognition named on
  // the row that match the track's face; counts the ones removed.
  int Correct(std::stop_token stop, const std::string& new_pid, const store::TrackLabel& row, const PersonTrack& t);
  void DropSamples(const std::vector<std::string>& ids);
  void AfterTags(const std::vector<PersonTrack>& people, const store::Event& displayed);
  // Starts the teaching task of a stored (or cleared) tag.
  void TeachLook(const PersonTrack& t, const std::vector<HarvestFrame>& frames, const HarvestView* view,
                 const store::TrackLabel& record);

 private:
  std::shared_ptr<gallery::Store> Gallery() const { return o_.gallery ? o_.gallery() : nullptr; }
  // The people named by key, or none after answering.
  std::optional<std::map<std::string, gallery::Person>> NewPeopleOf(httpserver::ResponseWriter& w,
                                                                    const std::vector<TagReq>& tags,
                                                                    std::vector<gallery::Person>& created);
  // Waits for the job until the worker clock reads until_ms (or stop).
  std::optional<HarvestView> Within(const HarvestJob& job, int64_t until_ms, std::stop_token stop);
  std::vector<gallery::Sample> ExistingSamples(const std::vector<std::string>& ids);
  void FrameSamples(std::stop_token stop, const PersonTrack& t, const std::string& pid,
                    const std::vector<HarvestFrame>& frames, const store::Event& ev, const Walk* walk,
                    MadeSamples& out);
  void QueueModelled(std::map<std::string, std::vector<std::string>>& queue,
                     const std::vector<gallery::Sample>& samples);
  void StartTask(std::function<void(std::stop_token)> fn);
  // Hands the pending tags to a finishing task, or queues them.
  void QueueFinishing(std::vector<PendingTag> pending);
  // One finishing task: its own list, then what waits, until none does.
  void RunFinishing(std::stop_token stop, std::vector<PendingTag> pending);

  TagsOptions o_;
  mutable std::mutex finish_mu_;  // guards the three below
  int finishing_ = 0;             // finishing tasks running
  std::deque<std::vector<PendingTag>> waiting_;
  int64_t left_over_ = 0;
  vision::pipeline::Alarms alarms_;  // the worker clock's harvest deadlines as stop requests
};

}  // namespace tavrel::worker
