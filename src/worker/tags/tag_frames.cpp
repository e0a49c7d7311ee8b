// Samples from the harvested frames of a tagged track, the wait for the
// harvest, and the completion of tags that went pending.
#include <algorithm>
#include <deque>
#include <set>
#include <variant>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "store/events.h"
#include "store/training.h"
#include "vision/gallery/store.h"
#include "vision/skeleton/carrier.h"
#include "worker/events/event_faces.h"
#include "worker/people/skeleton_record.h"
#include "worker/people/tag_samples.h"
#include "worker/tags/errors.h"
#include "worker/tags/tags.h"

namespace tavrel::worker {
namespace {

bool Has(const FrameMeta& m, std::string_view part) {
  return std::find(m.has.begin(), m.has.end(), part) != m.has.end();
}

// Within one frameSamples call the reasons form a set.
void Skip(std::vector<std::string>& skipped, const std::string& why) {
  if (std::find(skipped.begin(), skipped.end(), why) == skipped.end()) skipped.push_back(why);
}

const std::vector<HarvestFrame>* FramesOf(const HarvestView* view, const std::string& track_id) {
  if (view == nullptr) return nullptr;
  auto it = view->tracks.find(track_id);
  return it == view->tracks.end() ? nullptr : &it->second;
}

const PersonTrack* Find(const std::vector<PersonTrack>& people, const std::string& id) {
  auto it = std::find_if(people.begin(), people.end(), [&](const PersonTrack& p) { return p.track_id == id; });
  return it == people.end() ? nullptr : &*it;
}

}  // namespace

Tags::Tags(TagsOptions options) : o_(std::move(options)), alarms_(*o_.clock) {}

void Tags::StartTask(std::function<void(std::stop_token)> fn) {
  if (o_.start) o_.start(std::move(fn));
}

std::optional<HarvestView> Tags::Within(const HarvestJob& job, int64_t until_ms, std::stop_token stop) {
  if (job.Done()) return job.view();
  if (o_.clock->NowMs() >= until_ms) return std::nullopt;
  std::stop_source limit;
  const auto guard = alarms_.Watch(limit, until_ms);
  std::stop_callback chain(stop, [&limit] { limit.request_stop(); });
  if (!job.Wait(limit.get_token())) return std::nullopt;
  return job.view();
}

void Tags::ApplyTags(std::stop_token stop, const std::vector<TrackTag>& tags, const std::vector<PersonTrack>& people,
                     const TagContext& c) {
  TagBatch& batch = *c.batch;
  if (!batch.queue) batch.queue.emplace();
  std::shared_ptr<const HarvestJob> job;
  std::optional<HarvestView> view;
  const bool wants_frames = std::any_of(tags.begin(), tags.end(), [](const TrackTag& t) {
    return t.verdict == "person" && (!t.frames || !t.frames->empty());
  });
  if (wants_frames && o_.start_harvest) {
    job = o_.start_harvest(people, c.ev);
    if (job) view = Within(*job, c.wait_until_ms, stop);
  }
  if (view) {
    for (const auto& t : tags) {
      if (!t.frames) continue;
      const auto* frames = FramesOf(&*view, t.t->track_id);
      for (const auto& id : *t.frames) {
        if (frames == nullptr ||
            std::none_of(frames->begin(), frames->end(), [&](const HarvestFrame& f) { return f.id == id; }))
          throw Error(kErrNotTrackFrame);
      }
    }
  }
  for (const auto& t : tags) {
    TagResult res = TagTrack(
        stop, t, c.at_ms,
        {.ev = &c.ev, .by = c.by, .frames = t.frames, .view = view ? &*view : nullptr, .has_job = job != nullptr});
    QueueModelled(*batch.queue, res.samples);
    if (res.samples_pending && res.changed)
      batch.pending.push_back(
          {.ev = c.ev, .track = t.t->track_id, .pid = t.pid, .at_ms = c.at_ms, .frames = t.frames, .job = job});
    batch.results.push_back(std::move(res));
  }
}

void Tags::QueueModelled(std::map<std::string, std::vector<std::string>>& queue,
                         const std::vector<gallery::Sample>& samples) {
  const auto g = Gallery();
  if (!g) return;
  for (const auto& s : samples) {
    if (s.status != "pending") continue;
    bool model = false;
    try {
      model = g->HasModel(s.type);
    } catch (const std::exception&) {
    }
    if (model) queue[s.person_id].push_back(s.id);
  }
}

json::Json Tags::TagJobs(TagBatch& batch) {
  std::set<std::string> pending;
  for (const auto& p : batch.pending) pending.insert(p.pid);
  json::Json entries = json::Json::array();
  if (batch.queue) {
    // The map is ordered by person id, as the entries are to be.
    for (const auto& [pid, ids] : *batch.queue) {
      json::Json e =
          EnrolmentEntryJson(o_.queue_enrollment ? o_.queue_enrollment(pid, ids) : EnrolmentEntry{.person_id = pid});
      if (pending.erase(pid) > 0) e["pending_samples"] = true;
      entries.push_back(std::move(e));
    }
  }
  for (const auto& pid : pending)
    entries.push_back({{"job", nullptr}, {"person_id", pid}, {"queued", true}, {"pending_samples", true}});
  if (!batch.pending.empty()) {
    QueueFinishing(std::move(batch.pending));
    batch.pending.clear();
  }
  return entries;
}

void Tags::QueueFinishing(std::vector<PendingTag> pending) {
  {
    std::lock_guard lock(finish_mu_);
    // Each task holds a thread while it waits: requests cannot pile them
    // up, so the rest wait in a bounded queue for the next free task.
    if (o_.start && finishing_ < kMaxFinishing) {
      ++finishing_;
    } else if (o_.start && waiting_.size() < kMaxWaitingBatches) {
      waiting_.push_back(std::move(pending));
      return;
    } else {
      ++left_over_;
      log::Warn("tag samples left for the next start", {{"tags", pending.size()}});
      return;
    }
  }
  StartTask([this, list = std::move(pending)](std::stop_token stop) mutable { RunFinishing(stop, std::move(list)); });
}

void Tags::RunFinishing(std::stop_token stop, std::vector<PendingTag> pending) {
  for (;;) {
    FinishTags(stop, pending);
    std::lock_guard lock(finish_mu_);
    // On the worker's stop what waits stays stored, pending, for the next start.
    if (waiting_.empty() || stop.stop_requested()) {
      --finishing_;
      return;
    }
    pending = std::move(waiting_.front());
    waiting_.pop_front();
  }
}

Tags::FinishingFigures Tags::Finishing() const {
  std::lock_guard lock(finish_mu_);
  return {static_cast<int64_t>(waiting_.size()), left_over_};
}

MadeSamples Tags::MakeTagSamples(std::stop_token stop, const PersonTrack& t, const std::string& pid,
                                 const std::optional<std::vector<std::string>>& frames, const HarvestView* view,
                                 const store::Event& ev) {
  MadeSamples out;
  if (frames && frames->empty()) return out;
  std::vector<HarvestFrame> chosen;
  if (view != nullptr) {
    const auto* have = FramesOf(view, t.track_id);
    if (frames) {
      for (const auto& id : *frames) {
        const HarvestFrame* f = nullptr;
        if (have != nullptr)
          for (const auto& h : *have)
            if (h.id == id) f = &h;
        if (f == nullptr) {
          out.skipped.push_back("frame:not_found");
          continue;
        }
        chosen.push_back(*f);
      }
    } else if (have != nullptr) {
      for (const auto& h : *have)
        if (h.m.suggested) chosen.push_back(h);
    }
  }
  if (!chosen.empty() || frames) {
    for (const auto& f : chosen) out.frame_ids.push_back(f.id);
    const Walk* walk = nullptr;
    if (view != nullptr)
      if (auto it = view->walks.find(t.track_id); it != view->walks.end()) walk = &it->second;
    FrameSamples(stop, t, pid, chosen, ev, walk, out);
    out.frames = std::move(chosen);
    return out;
  }
  const TagSampleDeps deps{.data_dir = o_.people.data_dir,
                           .gallery = Gallery(),
                           .face_extractor = o_.face_extractor ? o_.face_extractor() : nullptr,
                           .pose = o_.pose ? o_.pose() : PoseEstimate{},
                           .observe = o_.observe};
  TagSamplesResult own = TagSamples(stop, deps, t, pid, ev);
  out.samples = std::move(own.samples);
  out.skipped = std::move(own.skipped);
  return out;
}

void Tags::FrameSamples(std::stop_token stop, const PersonTrack& t, const std::string& pid,
                        const std::vector<HarvestFrame>& frames, const store::Event& ev, const Walk* walk,
                        MadeSamples& out) {
  const auto g = Gallery();
  // The pictures go to the gallery in one batch at the end, so their files
  // share one flush of the folder and their rows one commit. Each step
  // keeps its place: a reason, or the index of a picture in the batch, so
  // the reasons come out in the order they arose.
  std::deque<base::Bytes> pictures;
  std::vector<gallery::NewSample> batch;
  std::vector<std::variant<std::string, size_t>> steps;
  const auto add = [&](const std::string& type, base::Bytes bytes, const std::optional<gallery::GuidedLabel>& label) {
    steps.emplace_back(batch.size());
    batch.push_back({.type = type, .bytes = pictures.emplace_back(std::move(bytes)), .guided = label});
  };
  const auto skip = [&](std::string why) { steps.emplace_back(std::move(why)); };

  int faces = 0;
  if (const auto crop = TrackFace(o_.people.data_dir, t.row.snapshot, t.row.start_ms, t.row.end_ms)) {
    gallery::Extractor* ex = o_.face_extractor ? o_.face_extractor() : nullptr;
    if (const std::string why = FaceGate(stop, ex, crop->bytes); why.empty()) {
      add("face", crop->bytes, std::nullopt);
      ++faces;  // counts also when the gallery refuses it
    } else {
      skip("face:" + why);
    }
  } else if (std::none_of(frames.begin(), frames.end(), [](const HarvestFrame& f) { return Has(f.m, "face"); })) {
    skip("face:no_face");
  }

  const HarvestFrame* skeleton_frame = nullptr;
  if (walk != nullptr)
    for (const auto& f : frames)
      if (Has(f.m, "skeleton") && (skeleton_frame == nullptr || f.m.quality > skeleton_frame->m.quality))
        skeleton_frame = &f;

  const std::string session = TagSession(ev.id);
  for (const auto& f : frames) {
    store::EventFrame stored;
    try {
      stored = store::GetEventFrame(*o_.store, ev.id, f.id);
    } catch (const std::exception&) {
      skip("frame:not_found");
      continue;
    }
    if (Has(f.m, "face") && faces < kTagFaces) {
      add("face", stored.jpeg, std::nullopt);
      ++faces;
    }
    if (!Has(f.m, "body")) {
      if (!f.m.reason.empty()) skip("body:" + f.m.reason);
      continue;
    }
    std::optional<gallery::GuidedLabel> label;
    if (!f.m.facing.empty())
      label = gallery::GuidedLabel{.session = session, .step = 1, .label = f.m.facing, .view = f.m.view};
    add("body", stored.jpeg, label);
    const auto record = SkeletonRecord(f.m, f.ts_ms, t.did, session, &f == skeleton_frame ? walk : nullptr);
    if (!record || !Has(f.m, "skeleton")) {
      skip("skeleton:no_keypoints");
      continue;
    }
    std::vector<uint8_t> with_record;
    try {
      with_record = skeleton::Embed(stored.jpeg, *record);
    } catch (const std::exception& e) {
      skip("skeleton:" + KindOf(e));
      continue;
    }
    add("skeleton", std::move(with_record), label);
  }

  std::vector<gallery::AddedSample> added;
  if (g) added = AddTagSamples(*g, pid, batch);
  std::vector<std::string> skipped;
  for (auto& step : steps) {
    if (auto* why = std::get_if<std::string>(&step)) {
      Skip(skipped, *why);
      continue;
    }
    const size_t i = std::get<size_t>(step);
    if (!g) {
      Skip(skipped, batch[i].type + ":" + KindOf(Error(gallery::kErrClosed)));
    } else if (added[i].sample) {
      out.samples.push_back(std::move(*added[i].sample));
    } else {
      try {
        std::rethrow_exception(added[i].error);
      } catch (const std::exception& e) {
        Skip(skipped, batch[i].type + ":" + KindOf(e));
      }
    }
  }
  for (auto& why : skipped) out.skipped.push_back(std::move(why));
}

void Tags::FinishTags(std::stop_token stop, const std::vector<PendingTag>& pending) {
  std::map<std::string, std::vector<std::string>> queue;
  for (const auto& p : pending) {
    // Bounded by the worker's stop: its task group ends before the
    // gallery and the look store close.
    if (p.job && !p.job->Wait(stop)) return;
    store::TrackLabel tag;
    try {
      tag = store::GetTrackLabel(*o_.store, p.track);
    } catch (const std::exception&) {
      continue;
    }
    if (tag.at_ms != p.at_ms || !tag.pending || tag.verdict != "person" || tag.person_id != p.pid) continue;
    if (!Gallery()) continue;
    EventPeopleList list;
    const PersonTrack* t = nullptr;
    try {
      list = EventPeople(o_.people, p.ev);
      t = Find(list.people, p.track);
    } catch (const std::exception&) {
    }
    if (t == nullptr) {
      try {
        store::SetLabelSamples(*o_.store, p.track, p.at_ms, {}, tag.frame_ids);
      } catch (const std::exception&) {
      }
      continue;
    }
    const HarvestView* view = p.job ? &p.job->view() : nullptr;
    MadeSamples made = MakeTagSamples(stop, *t, p.pid, tag.frame_ids, view, p.ev);
    std::vector<std::string> ids;
    for (const auto& s : made.samples) ids.push_back(s.id);
    std::optional<std::vector<std::string>> frame_ids;
    if (tag.frame_ids || !made.frame_ids.empty()) frame_ids = made.frame_ids;
    bool stored = false;
    try {
      stored = store::SetLabelSamples(*o_.store, p.track, p.at_ms, ids, frame_ids);
    } catch (const std::exception&) {
    }
    if (!stored) {
      // The tag was replaced or cleared meanwhile: its samples are not ours.
      DropSamples(ids);
      continue;
    }
    QueueModelled(queue, made.samples);
    tag.sample_ids = ids;
    tag.frame_ids = frame_ids;
    tag.pending = false;
    TeachLook(*t, made.frames, view, tag);
    std::string reasons;
    for (const auto& why : made.skipped) reasons += (reasons.empty() ? "" : ",") + why;
    log::Info("tag samples made after the frames were read", {{"event_id", p.ev.id},
                                                              {"track_id", p.track},
                                                              {"samples", ids.size()},
                                                              {"frames", made.frame_ids.size()},
                                                              {"skipped", reasons}});
  }
  if (!o_.queue_enrollment) return;
  for (const auto& [pid, ids] : queue) o_.queue_enrollment(pid, ids);
}

void Tags::ResumePendingTags(std::stop_token stop) {
  std::vector<store::TrackLabel> labels;
  try {
    labels = store::PendingLabels(*o_.store, kResumeTags);
  } catch (const std::exception&) {
    return;
  }
  if (labels.empty() || !Gallery()) return;
  std::vector<PendingTag> pending;
  for (const auto& l : labels) {
    store::Event ev;
    try {
      ev = store::GetEvent(*o_.store, l.event_id);
    } catch (const Error& e) {
      if (!e.Is(store::kErrNotFound)) continue;
      try {
        store::SetLabelSamples(*o_.store, l.track_id, l.at_ms, {}, l.frame_ids);
      } catch (const std::exception&) {
      }
      continue;
    } catch (const std::exception&) {
      continue;
    }
    EventPeopleList list;
    try {
      list = EventPeople(o_.people, ev);
    } catch (const std::exception&) {
      continue;  // stays pending for a later start
    }
    pending.push_back({.ev = ev,
                       .track = l.track_id,
                       .pid = l.person_id,
                       .at_ms = l.at_ms,
                       .frames = l.frame_ids,
                       .job = o_.start_harvest ? o_.start_harvest(list.people, ev) : nullptr});
  }
  log::Info("finishing tag samples a restart interrupted", {{"tags", pending.size()}});
  FinishTags(stop, pending);
}

}  // namespace tavrel::worker
