// The group member routes of CheckinRoutes: membership in the gallery and
// the member information beside it.
#include <algorithm>

#include "base/error.h"
#include "base/json.h"
#include "checkin/labels.h"
#include "checkin/names.h"
#include "httpserver/reply.h"
#include "store/checkins.h"
#include "vision/gallery/store.h"
#include "worker/checkin/checkin_routes.h"
#include "worker/checkin/checkin_state.h"
#include "worker/people/gallery_error.h"
#include "worker/people/gallery_id.h"

namespace tavrel::worker {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;
using httpserver::WriteError;
using json::Json;

constexpr size_t kMaxMemberText = 64;
constexpr size_t kMaxPurpose = 200;

// A member text of the body: absent, null (clear it) or a string; anything
// else is present but not valid.
struct OptField {
  bool present = false;
  std::optional<std::string> text = std::nullopt;
  bool valid = true;
};

OptField ReadOpt(const Json& body, std::string_view key) {
  auto it = body.find(key);
  if (it == body.end()) return {};
  if (it->is_null()) return {.present = true};
  if (it->is_string()) return {.present = true, .text = it->get<std::string>()};
  return {.present = true, .valid = false};
}

struct Consent {
  std::optional<std::string> confirmed_by = std::nullopt;  // none: absent or not a string
  bool written = false;
  OptField purpose = {};
};

struct MemberBody {
  OptField external_id = {}, role = {};
  std::optional<Consent> consent = std::nullopt;
};

// Strict: members other than the three, and in consent other than its
// three, are refused (json::DecodeError).
MemberBody ReadMemberBody(const Json& v) {
  if (!v.is_object()) throw json::DecodeError("json: the body must be an object");
  for (const auto& [key, _] : v.items()) {
    if (key != "external_id" && key != "role" && key != "consent") {
      throw json::DecodeError("json: unknown field \"" + key + "\"");
    }
  }
  MemberBody b{.external_id = ReadOpt(v, "external_id"), .role = ReadOpt(v, "role")};
  auto it = v.find("consent");
  if (it == v.end() || it->is_null()) return b;
  json::ObjectReader c(*it);
  Consent consent;
  const OptField by = ReadOpt(*it, "confirmed_by");
  consent.confirmed_by = by.text;
  consent.written = c.Optional<bool>("written").value_or(false);
  consent.purpose = ReadOpt(*it, "purpose");
  c.Raw("confirmed_by");
  c.Raw("purpose");
  c.Finish();
  b.consent = std::move(consent);
  return b;
}

bool ValidOpt(const OptField& f, size_t max) { return f.valid && (!f.text || checkin::ValidName(*f.text, max)); }

}  // namespace

void CheckinRoutes::HandleMemberAdd(ResponseWriter& w, Request& r) {
  MemberBody body;
  if (!httpserver::Decode(
          w, r, [&](const Json& v) { body = ReadMemberBody(v); }, true))
    return;
  const auto gid = GroupID(w, r);
  if (!gid) return;
  const auto pid = PersonID(w, r);
  if (!pid) return;
  if (!ValidOpt(body.external_id, kMaxMemberText) || !ValidOpt(body.role, kMaxMemberText)) {
    return WriteError(w, 422, "invalid_request", "external_id and role must be 1 to 64 characters or null");
  }
  if (body.consent &&
      (!body.consent->confirmed_by || !checkin::ValidName(*body.consent->confirmed_by, kMaxMemberText) ||
       !ValidOpt(body.consent->purpose, kMaxPurpose))) {
    return WriteError(w, 422, "invalid_request",
                      "consent.confirmed_by must be 1 to 64 characters, purpose at most 200");
  }
  const std::string why = o_.vision_why ? o_.vision_why() : "";
  std::shared_ptr<gallery::Store> g;
  gallery::Group group;
  bool is_new = false;
  const char* object = "group";
  try {
    g = Gallery();
    group = g->GetGroup(*gid);
    object = "person";
    g->GetPerson(*pid);
    object = "group";
    const auto members = g->Members(*gid);
    is_new = std::none_of(members.begin(), members.end(), [&](const auto& m) { return m.id == *pid; });
  } catch (const std::exception& e) {
    return GalleryError(w, "groups", object, e, why);
  }
  if (group.kind == "staff" && is_new && !body.consent) {
    return WriteError(w, 422, "consent_required", "adding a person to a staff group needs a consent record");
  }
  // Member fields are never stored in the clear: without a sealer nothing
  // is written at all.
  const bool seals = (body.external_id.text && !body.external_id.text->empty()) || body.consent;
  if (seals && !o_.state->CanSeal()) {
    return httpserver::InternalError(w, "groups", Error("checkin: no sealer", "checkin.NoSealer"));
  }
  try {
    g->AddToGroup(*gid, *pid);
  } catch (const std::exception& e) {
    return GalleryError(w, "groups", "group or person", e, why);
  }
  const int64_t now = o_.clock->NowMs();
  store::MemberInfo info;
  bool stored = true;
  try {
    info = store::GetMemberInfo(*o_.store, *gid, *pid);
  } catch (const std::exception& e) {
    if (!IsSentinel(e, store::kErrNotFound)) return httpserver::InternalError(w, "groups", e);
    stored = false;
    info = {.group_id = *gid, .person_id = *pid, .joined_ms = is_new ? now : 0};
  }
  const std::string record = checkin::MemberRecordID(*gid, *pid);
  if (body.external_id.present) {
    info.external_id = o_.state->Seal(checkin::kLabelMemberExternalID, record, body.external_id.text.value_or(""));
  }
  if (body.role.present) info.role = body.role.text.value_or("");
  // A consent on record is never replaced.
  if (body.consent && info.consent_by.empty()) {
    info.consent_by = o_.state->Seal(checkin::kLabelMemberConsentBy, record, *body.consent->confirmed_by);
    info.consent_written = body.consent->written;
    info.consent_ms = now;
    info.consent_purpose =
        o_.state->Seal(checkin::kLabelMemberConsentPurpose, record, body.consent->purpose.text.value_or(""));
  }
  if (body.external_id.present || body.role.present || body.consent) {
    try {
      store::PutMemberInfo(*o_.store, info);
    } catch (const std::exception& e) {
      return httpserver::InternalError(w, "groups", e);
    }
    return httpserver::WriteJson(w, 200, o_.state->MemberJSON(*pid, &info));
  }
  if (!stored && is_new) {
    try {
      store::PutMemberInfo(*o_.store, info);
    } catch (const std::exception&) {
      // The membership stands; its joining time is only lost.
    }
  }
  w.WriteHeader(204);
}

void CheckinRoutes::HandleMemberRemove(ResponseWriter& w, Request& r) {
  const auto gid = GroupID(w, r);
  if (!gid) return;
  const auto pid = PersonID(w, r);
  if (!pid) return;
  const std::string why = o_.vision_why ? o_.vision_why() : "";
  std::shared_ptr<gallery::Store> g;
  try {
    g = Gallery();
  } catch (const std::exception& e) {
    return GalleryError(w, "groups", "member", e, why);
  }
  try {
    const auto groups = g->GroupsOf(*pid);
    if (groups.size() == 1 && groups.front().id == *gid) {
      return WriteError(w, 409, "last_group",
                        "a person is always in at least one group: add them to another group first");
    }
  } catch (const std::exception&) {
    // Unreadable groups: the removal below answers for itself.
  }
  try {
    g->RemoveFromGroup(*gid, *pid);
  } catch (const std::exception& e) {
    return GalleryError(w, "groups", "member", e, why);
  }
  try {
    store::DeleteMemberInfo(*o_.store, *gid, *pid);
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "groups", e);
  }
  w.WriteHeader(204);
}

}  // namespace tavrel::worker
