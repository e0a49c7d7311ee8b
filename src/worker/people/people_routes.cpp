#include "worker/people/people_routes.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/names.h"
#include "base/round.h"
#include "httpserver/file_reply.h"
#include "httpserver/reply.h"
#include "store/checkins.h"
#include "store/events.h"
#include "vision/gallery/errors.h"
#include "vision/gallery/store.h"
#include "worker/checkin/checkin_state.h"
#include "worker/people/family.h"
#include "worker/people/gallery_error.h"
#include "worker/people/gallery_id.h"
#include "worker/people/member_groups.h"

namespace tavrel::worker {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;
using httpserver::WriteError;

// A person joins at most this many groups at creation.
constexpr size_t kMaxCreateGroups = 16;

constexpr char kNameMessage[] = "name must be 1 to 64 characters";

struct CreateBody {
  std::string name;
  bool consent = false;
  std::vector<std::string> groups;
};

CreateBody ReadCreate(const json::Json& v) {
  json::ObjectReader r(v);
  CreateBody b;
  b.name = r.Optional<std::string>("name").value_or("");
  b.consent = r.Optional<bool>("consent").value_or(false);
  b.groups = r.Optional<std::vector<std::string>>("groups").value_or(std::vector<std::string>{});
  r.Finish();
  return b;
}

std::string ReadRename(const json::Json& v) {
  json::ObjectReader r(v);
  std::string name = r.Optional<std::string>("name").value_or("");
  r.Finish();
  return name;
}

}  // namespace

void PeopleRoutes::BindRoutes(RouteBindings& b) {
  b.Bind("GET", "/v1/people", this, &PeopleRoutes::HandlePeople);
  b.Bind("POST", "/v1/people", this, &PeopleRoutes::HandlePersonCreate);
  b.Bind("GET", "/v1/people/{pid}", this, &PeopleRoutes::HandlePerson);
  b.Bind("PATCH", "/v1/people/{pid}", this, &PeopleRoutes::HandlePersonRename);
  b.Bind("DELETE", "/v1/people/{pid}", this, &PeopleRoutes::HandlePersonDelete);
  b.Bind("GET", "/v1/people/{pid}/profile", this, &PeopleRoutes::HandlePersonProfile);
  b.Bind("GET", "/v1/people/{pid}/export", this, &PeopleRoutes::HandlePersonExport);
}

std::shared_ptr<gallery::Store> PeopleRoutes::Gallery() const {
  auto g = o_.gallery ? o_.gallery() : nullptr;
  if (!g) throw Error(gallery::kErrClosed);
  return g;
}

void PeopleRoutes::Fail(ResponseWriter& w, std::string_view noun, const std::exception& e) const {
  GalleryError(w, "people", noun, e, o_.vision_why ? o_.vision_why() : "");
}

void PeopleRoutes::HandlePeople(ResponseWriter& w, Request&) {
  // No paging: every person in one reply.
  json::Json items = json::Json::array();
  try {
    for (const auto& p : Gallery()->ListPeople()) items.push_back(p);
  } catch (const std::exception& e) {
    return Fail(w, "person", e);
  }
  httpserver::WriteJson(w, 200, {{"items", items}, {"next", nullptr}});
}

void PeopleRoutes::HandlePersonCreate(ResponseWriter& w, Request& r) {
  CreateBody body;
  if (!httpserver::Decode(w, r, [&](const json::Json& v) { body = ReadCreate(v); })) return;
  if (!body.consent) return WriteError(w, 422, "consent_required", "the person's consent is required");
  if (!base::ValidUserName(body.name)) return WriteError(w, 422, "invalid_request", kNameMessage);
  if (body.groups.size() > kMaxCreateGroups) return WriteError(w, 422, "invalid_request", "at most 16 groups");
  std::shared_ptr<gallery::Store> g;
  try {
    g = Gallery();
  } catch (const std::exception& e) {
    return Fail(w, "person", e);
  }
  auto groups = CheckedGroups(w, *g, body.groups, "groups");
  if (!groups) return;
  if (groups->empty()) {
    if (std::string family = FamilyGroupID(g.get()); !family.empty()) groups->push_back(std::move(family));
  }
  gallery::Person person;
  try {
    person = g->CreatePerson(body.name, true);
  } catch (const std::exception& e) {
    return Fail(w, "person", e);
  }
  try {
    JoinGroups(*g, *o_.store, o_.clock->NowMs(), person.id, *groups);
  } catch (const std::exception& e) {
    return Fail(w, "group", e);
  }
  log::Info("person created", {{"person_id", person.id}, {"groups", groups->size()}});
  httpserver::WriteJson(w, 201, person);
}

void PeopleRoutes::HandlePerson(ResponseWriter& w, Request& r) {
  auto id = PersonID(w, r);
  if (!id) return;
  json::Json view;
  try {
    view = Gallery()->GetPerson(*id);
  } catch (const std::exception& e) {
    return Fail(w, "person", e);
  }
  if (o_.with_views) o_.with_views(*id, view);
  httpserver::WriteJson(w, 200, view);
}

void PeopleRoutes::HandlePersonRename(ResponseWriter& w, Request& r) {
  std::string name;
  if (!httpserver::Decode(w, r, [&](const json::Json& v) { name = ReadRename(v); })) return;
  auto id = PersonID(w, r);
  if (!id) return;
  if (!base::ValidUserName(name)) return WriteError(w, 422, "invalid_request", kNameMessage);
  try {
    httpserver::WriteJson(w, 200, Gallery()->RenamePerson(*id, name));
  } catch (const std::exception& e) {
    Fail(w, "person", e);
  }
}

void PeopleRoutes::HandlePersonDelete(ResponseWriter& w, Request& r) {
  auto id = PersonID(w, r);
  if (!id) return;
  const std::string checkins = r.QueryValue("checkins").value_or("");
  if (!checkins.empty() && checkins != "keep" && checkins != "delete") {
    return WriteError(w, 422, "invalid_request", "checkins must be keep or delete");
  }
  std::shared_ptr<gallery::Store> g;
  try {
    g = Gallery();
    g->GetPerson(*id);  // an unknown person: 404 before anything changes
  } catch (const std::exception& e) {
    return Fail(w, "person", e);
  }
  // The hub's own tables first: a failure here leaves the person in the
  // gallery, so the retry still finds them and finishes.
  try {
    store::UnlinkPerson(*o_.store, *id);
    if (o_.checkin != nullptr) o_.checkin->ForgetPerson(*id, checkins == "delete");
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "people", e);
  }
  try {
    g->DeletePerson(*id);
  } catch (const std::exception& e) {
    return Fail(w, "person", e);
  }
  if (o_.forgotten) o_.forgotten(*id);
  log::Info("person deleted", {{"person_id", *id}});
  w.WriteHeader(204);
}

void PeopleRoutes::HandlePersonProfile(ResponseWriter& w, Request& r) {
  auto id = PersonID(w, r);
  if (!id) return;
  gallery::Profile profile;
  try {
    profile = Gallery()->Profile(*id);
  } catch (const std::exception& e) {
    return Fail(w, "person", e);
  }
  if (o_.person_name) {
    for (auto& s : profile.similar_people) s.name = o_.person_name(s.person_id);
  }
  json::Json view = profile;
  for (auto& s : view["similar_people"]) s["similarity"] = base::RoundTo(s["similarity"].get<double>(), 100);
  if (o_.with_views) o_.with_views(*id, view);
  httpserver::WriteJson(w, 200, view);
}

void PeopleRoutes::HandlePersonExport(ResponseWriter& w, Request& r) {
  auto id = PersonID(w, r);
  if (!id) return;
  std::optional<gallery::ExportFile> file;
  try {
    // Written to an owner-only file under the data directory that is
    // already unlinked: it goes with the descriptor on every way out, also
    // when the client leaves mid-download.
    file.emplace(Gallery()->Export(*id, o_.data_dir));
  } catch (const std::exception& e) {
    return Fail(w, "person", e);
  }
  w.Header().Set("Content-Type", "application/zip");
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + *id + ".zip\"");
  // Made for this request: nothing a client holds can stand for it.
  httpserver::ServeFile(w, r, file->fd(), uint64_t(file->size()), std::nullopt);
  log::Info("person exported", {{"person_id", *id}, {"bytes", file->size()}});
}

}  // namespace tavrel::worker
