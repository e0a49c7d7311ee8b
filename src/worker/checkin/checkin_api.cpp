#include "worker/checkin/checkin_api.h"

#include <algorithm>
#include <functional>

#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "checkin/labels.h"
#include "httpserver/reply.h"
#include "rules/rule.h"
#include "store/events.h"
#include "vision/gallery/errors.h"
#include "vision/gallery/store.h"
#include "worker/checkin/checkin_query.h"
#include "worker/people/gallery_error.h"

namespace tavrel::worker {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;
using httpserver::WriteError;
using json::Json;

// A check-in may be stamped at most this far ahead of the worker's clock.
constexpr int64_t kFutureSlackMs = 60'000;

void Invalid(ResponseWriter& w, const std::string& message) { WriteError(w, 422, "invalid_request", message); }

Json TextOrNull(const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); }

bool Kind(const std::string& k) { return k == "in" || k == "out" || k == "seen"; }

// The members of a manual check-in body or of an edit.
struct CheckinBody {
  std::optional<std::string> person_id, point_id, kind;
  std::optional<int64_t> at_ms;
};

bool DecodeCheckinBody(ResponseWriter& w, const Request& r, CheckinBody& b) {
  return httpserver::Decode(w, r, [&](const Json& v) {
    json::ObjectReader in(v);
    b.person_id = in.Optional<std::string>("person_id");
    b.point_id = in.Optional<std::string>("point_id");
    b.kind = in.Optional<std::string>("kind");
    b.at_ms = in.Optional<int64_t>("at_ms");
    in.Finish();
  });
}

// The {id} record: its id of that prefix and in the store, else 404 with
// the message; a store failure is answered 500.
template <typename T>
std::optional<T> RecordParam(ResponseWriter& w, const Request& r, std::string_view prefix, std::string_view missing,
                             const std::function<T(const std::string&)>& read) {
  const std::string id(r.PathValue("id"));
  if (base::IsId(id, prefix)) {
    try {
      return read(id);
    } catch (const std::exception& e) {
      if (!IsSentinel(e, store::kErrNotFound)) {
        httpserver::InternalError(w, "checkin", e);
        return std::nullopt;
      }
    }
  }
  WriteError(w, 404, "not_found", missing);
  return std::nullopt;
}

Json RunJSON(const store::ActionRun& run) {
  Json j = {{"rule_id", TextOrNull(run.rule_id)}, {"kind", run.kind},  {"ok", run.ok}, {"error", TextOrNull(run.error)},
            {"duration_ms", run.duration_ms},     {"at_ms", run.at_ms}};
  if (!run.fallback.empty()) j["fallback"] = run.fallback;
  return j;
}

}  // namespace

void CheckinApi::BindRoutes(RouteBindings& b) {
  b.Bind("GET", "/v1/checkins", this, &CheckinApi::HandleCheckins);
  b.Bind("POST", "/v1/checkins", this, &CheckinApi::HandleCheckinCreate);
  b.Bind("GET", "/v1/checkins/summary", this, &CheckinApi::HandleCheckinSummary);
  b.Bind("GET", "/v1/checkins/export.csv", this, &CheckinApi::HandleCheckinExport);
  b.Bind("GET", "/v1/checkins/pending", this, &CheckinApi::HandlePendingList);
  b.Bind("POST", "/v1/checkins/pending/{id}/confirm", this, &CheckinApi::HandlePendingConfirm);
  b.Bind("POST", "/v1/checkins/pending/{id}/reject", this, &CheckinApi::HandlePendingReject);
  b.Bind("GET", "/v1/checkins/{id}", this, &CheckinApi::HandleCheckin);
  b.Bind("PUT", "/v1/checkins/{id}", this, &CheckinApi::HandleCheckinUpdate);
  b.Bind("DELETE", "/v1/checkins/{id}", this, &CheckinApi::HandleCheckinDelete);
}

std::shared_ptr<gallery::Store> CheckinApi::Gallery() const {
  auto g = o_.gallery ? o_.gallery() : nullptr;
  if (!g) throw Error(gallery::kErrClosed);
  return g;
}

bool CheckinApi::GroupPeople(ResponseWriter& w, const std::string& group,
                             std::optional<std::vector<std::string>>& ids) {
  ids.reset();
  if (group.empty()) return true;
  try {
    std::vector<std::string> members;
    for (const auto& m : Gallery()->Members(group)) members.push_back(m.id);
    ids = std::move(members);
    return true;
  } catch (const std::exception& e) {
    GalleryError(w, "checkin", "group", e, o_.vision_why ? o_.vision_why() : "");
    return false;
  }
}

std::optional<store::Checkin> CheckinApi::CheckinParam(ResponseWriter& w, const Request& r) {
  return RecordParam<store::Checkin>(w, r, "chk_", "no such check-in",
                                     [this](const std::string& id) { return store::GetCheckin(Store(), id); });
}

std::optional<store::PendingCheckin> CheckinApi::PendingParam(ResponseWriter& w, const Request& r) {
  return RecordParam<store::PendingCheckin>(w, r, "cpn_", "no such pending check-in",
                                            [this](const std::string& id) { return store::GetPending(Store(), id); });
}

std::optional<std::string> CheckinApi::CheckPerson(ResponseWriter& w, const std::string& person_id) {
  if (!rules::ValidPersonID(person_id)) {
    Invalid(w, "person_id is malformed");
    return std::nullopt;
  }
  try {
    return Gallery()->GetPerson(person_id).name;
  } catch (const std::exception& e) {
    if (IsSentinel(e, gallery::kErrNotFound)) {
      Invalid(w, "person_id does not exist");
    } else {
      GalleryError(w, "checkin", "person", e, o_.vision_why ? o_.vision_why() : "");
    }
    return std::nullopt;
  }
}

bool CheckinApi::CheckAt(ResponseWriter& w, int64_t at_ms) {
  const int64_t now = o_.presence->options().clock->NowMs();
  if (at_ms > 0 && at_ms <= now + kFutureSlackMs) return true;
  Invalid(w, "at_ms must not be in the future");
  return false;
}

void CheckinApi::HandleCheckins(ResponseWriter& w, Request& r) {
  CheckinListQuery q;
  if (auto refused = CheckCheckinList(r.query, q)) {
    std::optional<std::vector<std::string>> ids;
    // A group that cannot be resolved is answered first, as its check comes first.
    if (refused->after_group && !GroupPeople(w, q.group, ids)) return;
    return Invalid(w, refused->message);
  }
  std::optional<std::vector<std::string>> people;
  if (!GroupPeople(w, q.group, people)) return;
  if (!q.person.empty()) {
    const bool member = !people || std::find(people->begin(), people->end(), q.person) != people->end();
    people = member ? std::vector<std::string>{q.person} : std::vector<std::string>{};
  }
  store::CheckinFilter f{.from_ms = q.from_ms,
                         .to_ms = q.to_ms,
                         .person_ids = std::move(people),
                         .kind = q.kind,
                         .with_provisional = true,
                         .ascending = false,
                         .limit = q.limit + 1};
  if (!q.point.empty()) f.point_ids = std::vector<std::string>{q.point};
  if (q.cursor) {
    f.cursor_ms = q.cursor->at_ms;
    f.cursor_id = q.cursor->id;
    // Bounded by the cursor too, so a deep page seeks in the time index.
    if (f.cursor_ms > 0 && (f.to_ms == 0 || f.cursor_ms < f.to_ms)) f.to_ms = f.cursor_ms;
  }
  std::vector<store::Checkin> rows;
  try {
    rows = store::Checkins(Store(), f);
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "checkin", e);
  }
  Json next = nullptr;
  if (static_cast<int64_t>(rows.size()) > q.limit) {
    rows.resize(static_cast<size_t>(q.limit));
    next = EncodeCheckinCursor(rows.back().at_ms, rows.back().id);
  }
  Json items = Json::array();
  for (const auto& c : rows) items.push_back(o_.presence->CheckinJSON(c));
  Json reply = Json::object();
  reply["items"] = std::move(items);
  reply["next"] = std::move(next);
  httpserver::WriteJson(w, 200, reply);
}

void CheckinApi::HandleCheckin(ResponseWriter& w, Request& r) {
  auto c = CheckinParam(w, r);
  if (!c) return;
  Json j = o_.presence->CheckinJSON(*c);
  // The rule runs are the owner's: a shared viewer sees the check-in alone.
  if (ViewerOf(r) == nullptr) {
    Json actions = Json::array();
    try {
      for (const auto& run : store::ActionRuns(Store(), c->id)) actions.push_back(RunJSON(run));
    } catch (const std::exception& e) {
      return httpserver::InternalError(w, "checkin", e);
    }
    j["actions"] = std::move(actions);
  }
  httpserver::WriteJson(w, 200, j);
}

void CheckinApi::HandleCheckinCreate(ResponseWriter& w, Request& r) {
  CheckinBody b;
  if (!DecodeCheckinBody(w, r, b)) return;
  const std::string kind = b.kind.value_or("");
  if (!Kind(kind)) return Invalid(w, "kind must be in, out or seen");
  const std::string point_id = b.point_id.value_or("");
  std::optional<checkin::Point> p;
  if (rules::ValidPointID(point_id) && o_.point) p = o_.point(point_id);
  if (!p) return Invalid(w, "point_id does not exist");
  const std::string person = b.person_id.value_or("");
  const auto name = CheckPerson(w, person);
  if (!name) return;
  const int64_t at = b.at_ms.value_or(o_.presence->options().clock->NowMs());
  if (!CheckAt(w, at)) return;
  store::Checkin c = NewManual(person, *name);
  c.point_id = p->id;
  c.kind = kind;
  c.at_ms = at;
  c.method = "manual";
  WriteManual(w, c, *p, "");
}

store::Checkin CheckinApi::NewManual(const std::string& person_id, const std::string& name) {
  CheckinState& state = *o_.presence->options().state;
  store::Checkin c;
  c.id = base::NewId("chk_");
  c.person_id = c.person_key = person_id;
  c.person_name = state.Seal(checkin::kLabelCheckinName, c.id, name);
  c.source = "manual";
  c.edited_by = state.EditedBy();
  return c;
}

void CheckinApi::WriteManual(ResponseWriter& w, const store::Checkin& c, const checkin::Point& p,
                             const std::string& pending_id) {
  std::vector<std::string> deleted;
  try {
    auto l = o_.presence->options().state->Lock();
    store::PutCheckin(Store(), c);
    if (!pending_id.empty()) store::DeletePending(Store(), pending_id);
    deleted = o_.presence->ManualState(l, c);
    o_.presence->RecomputeDays(l, c.person_key, {c.at_ms});
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "checkin", e);
  }
  // Viewers drop the provisional check-outs the move removed.
  for (const auto& id : deleted) o_.presence->PublishCheckinDeleted(id);
  o_.presence->CheckinCreatedAs("", 0, {c, p});
  httpserver::WriteJson(w, 201, o_.presence->CheckinJSON(c));
}

void CheckinApi::HandleCheckinUpdate(ResponseWriter& w, Request& r) {
  CheckinBody b;
  if (!DecodeCheckinBody(w, r, b)) return;
  const auto old = CheckinParam(w, r);
  if (!old) return;
  store::Checkin c = *old;
  if (b.kind) {
    if (!Kind(*b.kind)) return Invalid(w, "kind must be in, out or seen");
    c.kind = *b.kind;
  }
  if (b.point_id) {
    std::optional<checkin::Point> p;
    if (rules::ValidPointID(*b.point_id) && o_.point) p = o_.point(*b.point_id);
    if (!p) return Invalid(w, "point_id does not exist");
    c.point_id = p->id;
    // A camera the new point does not watch did not see the person there.
    if (!p->OnCamera(c.did)) c.did.clear();
  }
  if (b.at_ms) {
    if (!CheckAt(w, *b.at_ms)) return;
    c.at_ms = *b.at_ms;
  }
  CheckinState& state = *o_.presence->options().state;
  if (b.person_id && *b.person_id != c.person_id) {
    const auto name = CheckPerson(w, *b.person_id);
    if (!name) return;
    c.person_id = c.person_key = *b.person_id;
    c.person_name = state.Seal(checkin::kLabelCheckinName, c.id, *name);
  }
  c.source = "manual";
  c.method = "manual";
  c.edited_by = state.EditedBy();
  c.provisional = false;
  try {
    auto l = state.Lock();
    store::PutCheckin(Store(), c);
    o_.presence->CheckinGone(l, &c, *old);
    o_.presence->RecomputeDays(l, c.person_key, {c.at_ms, old->at_ms});
    if (c.person_key != old->person_key) o_.presence->RecomputeDays(l, old->person_key, {old->at_ms});
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "checkin", e);
  }
  httpserver::WriteJson(w, 200, o_.presence->CheckinJSON(c));
}

void CheckinApi::HandleCheckinDelete(ResponseWriter& w, Request& r) {
  const auto old = CheckinParam(w, r);
  if (!old) return;
  try {
    auto l = o_.presence->options().state->Lock();
    store::DeleteCheckin(Store(), old->id);
    o_.presence->CheckinGone(l, nullptr, *old);
    o_.presence->RecomputeDays(l, old->person_key, {old->at_ms});
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "checkin", e);
  }
  w.WriteHeader(204);
}

void CheckinApi::HandlePendingList(ResponseWriter& w, Request& r) {
  if (!EmptyQuery(r.query)) return Invalid(w, "unknown or repeated query parameter");
  Json items = Json::array();
  try {
    for (const auto& p : store::PendingList(Store(), kMaxPendingRows)) items.push_back(o_.presence->PendingJSON(p));
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "checkin", e);
  }
  Json reply = Json::object();
  reply["items"] = std::move(items);
  reply["next"] = nullptr;
  httpserver::WriteJson(w, 200, reply);
}

void CheckinApi::HandlePendingConfirm(ResponseWriter& w, Request& r) {
  std::optional<std::string> named;
  const bool read = httpserver::Decode(
      w, r,
      [&](const Json& v) {
        json::ObjectReader in(v);
        named = in.Optional<std::string>("person_id");
        in.Finish();
      },
      true);
  if (!read) return;
  const auto pend = PendingParam(w, r);
  if (!pend) return;
  const std::string person = named.value_or(pend->person_id);
  if (person.empty()) return Invalid(w, "person_id is required: the person was deleted");
  const auto name = CheckPerson(w, person);
  if (!name) return;
  const auto p = o_.point ? o_.point(pend->point_id) : std::nullopt;
  if (!p) return Invalid(w, "the check-in point was deleted");
  store::Checkin c = NewManual(person, *name);
  c.point_id = pend->point_id;
  c.kind = pend->kind;
  c.at_ms = pend->at_ms;
  c.confidence = pend->confidence;
  c.masked = pend->masked;
  c.event_id = pend->event_id;
  c.method = pend->method.empty() ? std::string("zone") : pend->method;
  c.did = pend->did;
  WriteManual(w, c, *p, pend->id);
}

void CheckinApi::HandlePendingReject(ResponseWriter& w, Request& r) {
  const bool read = httpserver::Decode(
      w, r, [](const Json& v) { json::ObjectReader(v).Finish(); }, true);
  if (!read) return;
  const auto pend = PendingParam(w, r);
  if (!pend) return;
  try {
    store::DeletePending(Store(), pend->id);
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "checkin", e);
  }
  w.WriteHeader(204);
}

}  // namespace tavrel::worker
