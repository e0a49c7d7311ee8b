// The two tag routes: the tags of one event's person tracks, and one tag
// over the single person of each of several events.
#include <algorithm>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/names.h"
#include "httpserver/reply.h"
#include "store/events.h"
#include "vision/gallery/errors.h"
#include "vision/gallery/store.h"
#include "worker/people/family.h"
#include "worker/people/gallery_error.h"
#include "worker/people/member_groups.h"
#include "worker/shares/grantview.h"
#include "worker/tags/errors.h"
#include "worker/tags/tags.h"

namespace tavrel::worker {
namespace {

using httpserver::WriteError;

constexpr char kFramesMessage[] = "frames: distinct frame ids of the track, with a person";
constexpr size_t kMaxNameChars = 64;

const GrantView* ViewOf(const httpserver::Request& r) {
  const Caller* viewer = ViewerOf(r);
  return viewer == nullptr ? nullptr : viewer->view.get();
}

// There is no rollback: a request that fails after creating people says
// which ones it left behind (ids only).
struct CreatedPeople {
  std::vector<gallery::Person> people;
  bool answered_ok = false;
  ~CreatedPeople() {
    if (answered_ok || people.empty()) return;
    std::string ids;
    for (const auto& p : people) ids += (ids.empty() ? "" : ",") + p.id;
    log::Warn("tag request failed after creating people", {{"person_ids", ids}});
  }
};

json::Json Undo(const TagResult& r) {
  if (!r.previous) return {{"track_id", r.track_id}, {"verdict", "clear"}};
  if (r.previous->verdict == "person" && !r.previous->person_id.empty())
    return {{"track_id", r.track_id}, {"person_id", r.previous->person_id}};
  return {{"track_id", r.track_id}, {"verdict", r.previous->verdict}};
}

}  // namespace

void Tags::BindRoutes(RouteBindings& b) {
  b.Bind("POST", "/v1/events/{id}/people/tags", this, &Tags::HandleEventPeopleTags);
  b.Bind("POST", "/v1/events/tags", this, &Tags::HandleEventsTags);
}

std::optional<std::map<std::string, gallery::Person>> Tags::NewPeopleOf(httpserver::ResponseWriter& w,
                                                                        const std::vector<TagReq>& tags,
                                                                        std::vector<gallery::Person>& created) {
  const std::string why = o_.vision_why ? o_.vision_why() : "";
  std::map<std::string, gallery::Person> named;
  std::optional<std::vector<gallery::Person>> all;
  const auto g = Gallery();
  for (const auto& t : tags) {
    if (!t.new_person) continue;
    const NewPersonReq& np = *t.new_person;
    const std::string key = PersonKey(np.name);
    if (named.contains(key)) continue;
    try {
      if (!g) throw Error(gallery::kErrClosed);
      if (!all) all = g->ListPeople();
    } catch (const std::exception& e) {
      GalleryError(w, "people", "person", e, why);
      return std::nullopt;
    }
    // A person of the same key is taken as they are, consent or not.
    auto same =
        std::find_if(all->begin(), all->end(), [&](const gallery::Person& p) { return PersonKey(p.name) == key; });
    if (same != all->end()) {
      named[key] = *same;
      continue;
    }
    if (!np.consent) {
      WriteError(w, 422, "consent_required", "the person's consent is required", {{"field", "new_person.consent"}});
      return std::nullopt;
    }
    auto groups = CheckedGroups(w, *g, np.groups, "new_person.groups");
    if (!groups) return std::nullopt;
    if (groups->empty()) {
      if (std::string family = FamilyGroupID(g.get()); !family.empty()) groups->push_back(std::move(family));
    }
    const std::string name = TrimName(np.name);
    if (base::CountCodePoints(name) > kMaxNameChars) {
      WriteError(w, 422, "invalid_request", "new_person.name must be 1 to 64 characters");
      return std::nullopt;
    }
    gallery::Person person;
    try {
      person = g->CreatePerson(name, true);
    } catch (const std::exception& e) {
      GalleryError(w, "people", "person", e, why);
      return std::nullopt;
    }
    created.push_back(person);
    try {
      JoinGroups(*g, *o_.store, o_.clock->NowMs(), person.id, *groups);
    } catch (const std::exception& e) {
      GalleryError(w, "people", "group", e, why);
      return std::nullopt;
    }
    log::Info("person created from a tag", {{"person_id", person.id}, {"groups", groups->size()}});
    try {
      person = g->GetPerson(person.id);
      created.back() = person;
    } catch (const std::exception&) {
      // The created record stands.
    }
    named[key] = person;
  }
  return named;
}

void Tags::HandleEventPeopleTags(httpserver::ResponseWriter& w, httpserver::Request& r) {
  std::vector<TagReq> reqs;
  if (!httpserver::Decode(w, r, [&](const json::Json& v) { reqs = ReadPeopleTags(v); })) return;
  if (const std::string bad = CheckPeopleTags(reqs); !bad.empty()) return WriteError(w, 422, "invalid_request", bad);
  const auto event = DisplayedEvent(w, r, *o_.store);
  if (!event) return;
  const bool names_person =
      std::any_of(reqs.begin(), reqs.end(), [](const TagReq& t) { return t.person_id || t.new_person; });
  const auto g = Gallery();
  if (names_person && !g) return WriteError(w, 404, "not_found", "no such person");
  EventPeopleList list;
  try {
    list = EventPeople(o_.people, *event);
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "people", e);
  }
  const std::string why = o_.vision_why ? o_.vision_why() : "";
  std::vector<const PersonTrack*> tracks;
  for (const auto& t : reqs) {
    auto it = std::find_if(list.people.begin(), list.people.end(),
                           [&](const PersonTrack& p) { return p.track_id == t.track_id; });
    if (it == list.people.end()) return WriteError(w, 404, "not_found", "no such track");
    tracks.push_back(&*it);
    if (!t.person_id) continue;
    try {
      g->GetPerson(*t.person_id);
    } catch (const std::exception& e) {
      return GalleryError(w, "people", "person", e, why);
    }
  }
  CreatedPeople created;
  const auto named = NewPeopleOf(w, reqs, created.people);
  if (!named) return;

  const std::string by = Tagger(r);
  const int64_t now = o_.clock->NowMs();
  std::vector<TrackTag> tags;
  for (size_t i = 0; i < reqs.size(); ++i) {
    const TagReq& q = reqs[i];
    TrackTag t{.t = tracks[i], .verdict = q.verdict.value_or("person"), .pid = {}, .frames = q.frames};
    if (q.person_id) t.pid = *q.person_id;
    if (q.new_person) t.pid = named->at(PersonKey(q.new_person->name)).id;
    tags.push_back(std::move(t));
  }
  TagBatch batch;
  try {
    ApplyTags(r.stop, tags, list.people,
              {.ev = *event, .by = by, .at_ms = now, .wait_until_ms = now + kTagHarvestWait.count(), .batch = &batch});
  } catch (const Error& e) {
    if (e.Is(kErrNotTrackFrame)) return WriteError(w, 422, "invalid_request", kFramesMessage);
    return GalleryError(w, "people", "person", e, why);
  } catch (const std::exception& e) {
    return GalleryError(w, "people", "person", e, why);
  }
  json::Json jobs = TagJobs(batch);
  AfterTags(list.people, *event);
  store::Review review;
  json::Json sheet;
  try {
    review = store::ReviewOf(*o_.store, event->id);
    sheet = PeopleJSON(o_.people, *event);
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "people", e);
  }
  json::Json results = json::Json::array();
  for (const auto& res : batch.results) results.push_back(TagResultJson(res));
  json::Json made = json::Json::array();
  for (const auto& p : created.people) made.push_back(p);
  log::Info(
      "event people tagged",
      {{"event_id", event->id}, {"tags", reqs.size()}, {"new_people", created.people.size()}, {"jobs", jobs.size()}});
  created.answered_ok = true;
  httpserver::WriteJson(w, 200,
                        {{"event", o_.review_json ? o_.review_json(ViewOf(r), review) : json::Json(nullptr)},
                         {"people", std::move(sheet)},
                         {"results", std::move(results)},
                         {"jobs", std::move(jobs)},
                         {"created_people", std::move(made)}});
}

void Tags::HandleEventsTags(httpserver::ResponseWriter& w, httpserver::Request& r) {
  BatchTagReq req;
  if (!httpserver::Decode(w, r, [&](const json::Json& v) { req = ReadBatchTags(v); })) return;
  if (const std::string bad = CheckBatchTags(req); !bad.empty()) return WriteError(w, 422, "invalid_request", bad);
  const std::string why = o_.vision_why ? o_.vision_why() : "";
  if (req.person_id) {
    const auto g = Gallery();
    if (!g) return WriteError(w, 404, "not_found", "no such person");
    try {
      g->GetPerson(*req.person_id);
    } catch (const std::exception& e) {
      return GalleryError(w, "people", "person", e, why);
    }
  }
  const std::string verdict = req.verdict.value_or("person");
  const std::string pid = req.person_id.value_or("");
  const GrantView* view = ViewOf(r);
  if (ViewerOf(r) != nullptr && (view == nullptr || !view->Has("playback")))
    return WriteError(w, 403, "forbidden", "this share does not include playback");

  const std::string by = Tagger(r);
  const int64_t now = o_.clock->NowMs();
  // One second of waiting for harvests, shared by all the events.
  const int64_t deadline = now + kTagHarvestWait.count();
  TagBatch batch;
  json::Json results = json::Json::array();
  for (const auto& id : req.event_ids) {
    json::Json res = {
        {"event_id", id}, {"status", "skipped"}, {"reason", ""}, {"event", nullptr}, {"undo", json::Json::array()}};
    store::Event ev;
    try {
      ev = store::GetEvent(*o_.store, id);
      if (view != nullptr && !view->Allows(ev.did)) throw Error(store::kErrNotFound);
    } catch (const std::exception&) {
      res["reason"] = "not_found";
      results.push_back(std::move(res));
      continue;
    }
    try {
      const store::Review own = store::ReviewOf(*o_.store, ev.id);
      if (!own.merged_into.empty()) ev = store::GetEvent(*o_.store, own.merged_into);
    } catch (const std::exception&) {
      // The row stands for itself.
    }
    EventPeopleList list;
    try {
      list = EventPeople(o_.people, ev);
    } catch (const std::exception& e) {
      return httpserver::InternalError(w, "people", e);
    }
    std::vector<const PersonTrack*> candidates;
    for (const auto& p : list.people)
      if (!p.tag || p.tag->verdict != "not_a_person") candidates.push_back(&p);
    if (candidates.empty() && list.people.size() == 1) candidates.push_back(&list.people.front());
    if (candidates.size() != 1) {
      res["reason"] = candidates.empty() ? "no_person" : "several_people";
    } else {
      const size_t before = batch.results.size();
      try {
        ApplyTags(r.stop, {TrackTag{.t = candidates.front(), .verdict = verdict, .pid = pid, .frames = {}}},
                  list.people, {.ev = ev, .by = by, .at_ms = now, .wait_until_ms = deadline, .batch = &batch});
      } catch (const std::exception& e) {
        return GalleryError(w, "people", "person", e, why);
      }
      res["status"] = "tagged";
      if (batch.results.size() > before) res["undo"].push_back(Undo(batch.results.back()));
      AfterTags(list.people, ev);
    }
    try {
      res["event"] = o_.review_json ? o_.review_json(view, store::ReviewOf(*o_.store, ev.id)) : json::Json(nullptr);
    } catch (const std::exception&) {
      // A review that cannot be read leaves the event null.
    }
    results.push_back(std::move(res));
  }
  const size_t tagged = batch.results.size();
  json::Json jobs = TagJobs(batch);
  log::Info("events tagged together", {{"events", req.event_ids.size()}, {"tagged", tagged}, {"jobs", jobs.size()}});
  httpserver::WriteJson(w, 200, {{"results", std::move(results)}, {"jobs", std::move(jobs)}});
}

}  // namespace tavrel::worker
