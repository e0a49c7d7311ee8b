// The work on one tagged track: the stored tag, its samples, the
// correction of recognition and the recompute of the displayed event.
#include <algorithm>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "sharing/grant.h"
#include "store/events.h"
#include "vision/gallery/cosine/cosine.h"
#include "vision/gallery/errors.h"
#include "vision/gallery/source.h"
#include "vision/gallery/store.h"
#include "worker/events/event_faces.h"
#include "worker/people/people_settings.h"
#include "worker/review/labelled_rows.h"
#include "worker/review/reviewer.h"
#include "worker/shares/grantview.h"
#include "worker/tags/tags.h"

namespace tavrel::worker {
namespace {

bool SameSet(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  return std::all_of(a.begin(), a.end(),
                     [&](const std::string& id) { return std::find(b.begin(), b.end(), id) != b.end(); });
}

std::vector<std::string> IdsOf(const std::vector<gallery::Sample>& samples) {
  std::vector<std::string> ids;
  for (const auto& s : samples) ids.push_back(s.id);
  return ids;
}

}  // namespace

std::string Tagger(const httpserver::Request& r) {
  if (const Caller* viewer = ViewerOf(r)) {
    return "shared:" + (viewer->view ? viewer->view->Current().account_id : std::string());
  }
  const Caller* c = r.Value<Caller>();
  return c != nullptr && c->credential == Credential::kAccount ? "owner:account" : "owner";
}

json::Json TagResultJson(const TagResult& r) {
  json::Json samples = json::Json::array();
  for (const auto& s : r.samples) samples.push_back(s);
  return {{"track_id", r.track_id},
          {"verdict", r.verdict},
          {"person_id", r.person_id.empty() ? json::Json(nullptr) : json::Json(r.person_id)},
          {"changed", r.changed},
          {"correction", r.correction},
          {"previous", r.previous ? TagJson(*r.previous) : json::Json(nullptr)},
          {"samples", std::move(samples)},
          {"skipped", r.skipped},
          {"frames_used", r.frames_used},
          {"samples_pending", r.samples_pending}};
}

std::vector<gallery::Sample> Tags::ExistingSamples(const std::vector<std::string>& ids) {
  std::vector<gallery::Sample> out;
  const auto g = Gallery();
  if (!g) return out;
  for (const auto& id : ids) {
    try {
      out.push_back(g->GetSample(id));
    } catch (const std::exception&) {
      // A sample removed since the tag is left out.
    }
  }
  return out;
}

TagResult Tags::TagTrack(std::stop_token stop, const TrackTag& tag, int64_t at_ms, const TrackContext& c) {
  const PersonTrack& t = *tag.t;
  TagResult res{.track_id = t.track_id, .verdict = tag.verdict, .person_id = tag.pid};
  std::optional<store::TrackLabel> stored;
  try {
    stored = store::GetTrackLabel(*o_.store, t.track_id);
  } catch (const Error& e) {
    if (!e.Is(store::kErrNotFound)) throw;
  }
  if (stored) res.previous = TagOf(*stored);

  if (tag.verdict == "clear") {
    if (!stored) return res;
    DropSamples(stored->sample_ids);
    res.changed = true;
    store::DeleteTrackLabel(*o_.store, t.track_id);
    TeachLook(t, {}, nullptr, store::TrackLabel{.track_id = t.track_id, .verdict = "clear"});
    return res;
  }

  const bool same_frames = !c.frames || (stored && stored->frame_ids && SameSet(*stored->frame_ids, *c.frames));
  if (stored && stored->verdict == tag.verdict && stored->person_id == tag.pid &&
      (tag.verdict != "person" || same_frames)) {
    res.correction = stored->correction;
    res.samples_pending = stored->pending;
    res.frames_used = stored->frame_ids.value_or(std::vector<std::string>{});
    res.samples = ExistingSamples(stored->sample_ids);
    return res;
  }

  if (stored) DropSamples(stored->sample_ids);
  const store::Event& row = t.row;
  const std::string was = row.person_id;
  store::TrackLabel label{.track_id = t.track_id,
                          .event_id = c.ev->id,
                          .did = row.did,
                          .track = row.track_id,
                          .start_ms = row.start_ms,
                          .end_ms = std::max(row.end_ms, row.start_ms),
                          .verdict = tag.verdict,
                          .person_id = tag.verdict == "person" ? tag.pid : "",
                          .was_person_id = was,
                          .was_kind = row.kind,
                          .was_by = IdentityBy(row.identity),
                          .correction = (!was.empty() && was != tag.pid) || tag.verdict == "not_a_person",
                          .by_device = c.by,
                          .at_ms = at_ms};
  res.changed = true;
  res.correction = label.correction;

  std::vector<HarvestFrame> used;
  if (tag.verdict == "person") {
    const bool empty_list = c.frames && c.frames->empty();
    if (c.view != nullptr || !c.has_job || empty_list) {
      MadeSamples made = MakeTagSamples(stop, t, tag.pid, c.frames, c.view, *c.ev);
      res.samples = std::move(made.samples);
      res.skipped = std::move(made.skipped);
      res.frames_used = made.frame_ids;
      label.sample_ids = IdsOf(res.samples);
      // The request's list (also an empty one) or the frames chosen; none
      // for samples of the track's own picture.
      if (c.frames || !made.frame_ids.empty()) label.frame_ids = std::move(made.frame_ids);
      used = std::move(made.frames);
    } else {
      label.pending = true;
      res.samples_pending = true;
      if (c.frames) {
        label.frame_ids = *c.frames;
        res.frames_used = *c.frames;
      }
    }
  }
  if (tag.verdict != "unknown") {
    try {
      store::ForgetUnknownFace(*o_.store, t.track_id);
    } catch (const std::exception&) {
      // The unknown face goes with its event row at the latest.
    }
  }
  store::PutTrackLabel(*o_.store, label);
  if (label.correction && !was.empty()) Correct(stop, label.person_id, label, t);
  if (!label.pending) TeachLook(t, used, c.view, label);
  return res;
}

int Tags::Correct(std::stop_token stop, const std::string& new_pid, const store::TrackLabel& row,
                  const PersonTrack& t) {
  log::Info(
      "recognition corrected by a tag",
      {{"event_id", row.event_id}, {"was_person_id", row.was_person_id}, {"person_id", new_pid}, {"by", row.was_by}});
  const auto g = Gallery();
  gallery::Extractor* ex = o_.face_extractor ? o_.face_extractor() : nullptr;
  if (!g || ex == nullptr) return 0;
  const auto crop = TrackFace(o_.people.data_dir, t.row.snapshot, t.row.start_ms, t.row.end_ms);
  if (!crop) return 0;
  std::vector<float> face;
  try {
    const gallery::WithSource source("tag");
    gallery::Extraction x = ex->Extract(stop, "face", crop->bytes);
    if (!x.reason.empty()) return 0;
    auto it = x.embeddings.find("plain");
    if (it == x.embeddings.end() || it->second.empty()) return 0;
    face = std::move(it->second);
  } catch (const std::exception&) {
    return 0;
  }
  std::vector<gallery::Sample> listed;
  try {
    listed = g->ListSamples(row.was_person_id, "face", "accepted");
  } catch (const std::exception&) {
    return 0;
  }
  const float match = g->thresholds().WithDefaults().face_match;
  int removed = 0;
  for (const auto& s : listed) {
    // What the user added is theirs: a correction never takes it.
    if (s.origin != "auto") continue;
    try {
      const auto emb = g->SampleEmbedding(s.id);
      if (!emb || emb->size() != face.size() || gallery::Cosine(*emb, face) < match) continue;
      g->DeleteSample(s.id);
      ++removed;
    } catch (const std::exception&) {
      // An unreadable or vanished sample stays as it is.
    }
  }
  if (removed > 0)
    log::Info("auto samples removed after a correction", {{"person_id", row.was_person_id}, {"removed", removed}});
  return removed;
}

void Tags::DropSamples(const std::vector<std::string>& ids) {
  const auto g = Gallery();
  if (!g) return;
  for (const auto& id : ids) {
    try {
      g->DeleteSample(id);
    } catch (const Error& e) {
      if (!e.Is(gallery::kErrNotFound)) log::Warn("tag sample not removed", {{"sample_id", id}, {"kind", KindOf(e)}});
    } catch (const std::exception& e) {
      log::Warn("tag sample not removed", {{"sample_id", id}, {"kind", KindOf(e)}});
    }
  }
}

void Tags::AfterTags(const std::vector<PersonTrack>& people, const store::Event& displayed) {
  if (o_.relabelled) {
    try {
      o_.relabelled(displayed.id);
    } catch (const std::exception& e) {
      log::Warn("tagged event not recomputed", {{"event_id", displayed.id}, {"kind", KindOf(e)}});
    }
  } else {
    try {
      store::Review r = store::ReviewOf(*o_.store, displayed.id);
      if (!r.kind.empty()) {
        auto members = store::Members(*o_.store, displayed.id);
        if (!members.empty()) {
          MergeRows(r, LabelledRows(*o_.store, std::move(members), {}));
          store::PutReview(*o_.store, r);
        }
      }
    } catch (const std::exception&) {
      // Nothing is published without a reviewer; the next recompute fixes it.
    }
  }
  if (people.empty()) return;
  std::vector<std::string> ids;
  for (const auto& p : people) ids.push_back(p.track_id);
  try {
    const auto tags = store::TrackLabels(*o_.store, ids);
    const bool all_wrong = tags.size() == ids.size() && std::all_of(tags.begin(), tags.end(), [](const auto& kv) {
                             return kv.second.verdict == "not_a_person";
                           });
    if (!all_wrong) return;
    // Feedback the user gave is never overwritten.
    if (store::ReviewOf(*o_.store, displayed.id).feedback.empty())
      store::SetFeedback(*o_.store, displayed.id, R"({"verdict":"wrong"})");
  } catch (const std::exception&) {
    // The feedback is a convenience; the tags stand.
  }
}

}  // namespace tavrel::worker
