#include "worker/checkin/checkin_routes.h"

#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "checkin/errors.h"
#include "httpserver/reply.h"
#include "rules/rule.h"
#include "store/cameras.h"
#include "store/checkins.h"
#include "vision/gallery/errors.h"
#include "vision/gallery/store.h"
#include "worker/checkin/checkin_state.h"
#include "worker/people/gallery_error.h"

namespace tavrel::worker {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;
using httpserver::WriteError;
using json::OrderedJson;

constexpr char kZoneSuffix[] = " is not a zone of the camera's tracking settings";

void Invalid(ResponseWriter& w, const std::string& message) { WriteError(w, 422, "invalid_request", message); }

// A stored point: the row's id and creation time are the true ones.
checkin::Point FromRow(const store::StoredPoint& row) {
  checkin::Point p = checkin::DecodePoint(row.definition);
  p.id = row.id;
  p.created_at_ms = row.created_ms;
  p.Normalize();
  return p;
}

}  // namespace

void CheckinRoutes::BindRoutes(RouteBindings& b) {
  b.Bind("GET", "/v1/checkin/points", this, &CheckinRoutes::HandlePoints);
  b.Bind("POST", "/v1/checkin/points", this, &CheckinRoutes::HandlePointCreate);
  b.Bind("GET", "/v1/checkin/points/{id}", this, &CheckinRoutes::HandlePoint);
  b.Bind("PUT", "/v1/checkin/points/{id}", this, &CheckinRoutes::HandlePointReplace);
  b.Bind("DELETE", "/v1/checkin/points/{id}", this, &CheckinRoutes::HandlePointDelete);
  b.Bind("GET", "/v1/checkin/settings", this, &CheckinRoutes::HandleSettings);
  b.Bind("PUT", "/v1/checkin/settings", this, &CheckinRoutes::HandleSettingsPut);
  b.Bind("PUT", "/v1/groups/{gid}/members/{pid}", this, &CheckinRoutes::HandleMemberAdd);
  b.Bind("DELETE", "/v1/groups/{gid}/members/{pid}", this, &CheckinRoutes::HandleMemberRemove);
}

std::shared_ptr<gallery::Store> CheckinRoutes::Gallery() const {
  auto g = o_.gallery ? o_.gallery() : nullptr;
  if (!g) throw Error(gallery::kErrClosed);
  return g;
}

std::vector<checkin::Point> CheckinRoutes::LoadPoints() {
  std::vector<checkin::Point> out;
  for (const auto& row : store::CheckinPoints(*o_.store)) {
    try {
      out.push_back(FromRow(row));
    } catch (const std::exception&) {
      // A definition this version cannot read is left out, not fatal.
    }
  }
  return out;
}

std::optional<checkin::Point> CheckinRoutes::LoadPoint(const std::string& id) {
  try {
    return FromRow(store::GetCheckinPoint(*o_.store, id));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

OrderedJson CheckinRoutes::PointOut(const checkin::Point& p) const {
  OrderedJson j = checkin::PointJSON(p);
  auto [available, reason] =
      o_.gesture_available
          ? o_.gesture_available(p)
          : std::pair<bool, std::string>{false, p.gesture == "off" ? "gesture_off" : "pose_model_missing"};
  j["gesture_available"] = available;
  if (available) {
    j["gesture_unavailable_reason"] = nullptr;
    j["gesture_unavailable_detail"] = nullptr;
    return j;
  }
  j["gesture_unavailable_reason"] = reason;
  j["gesture_unavailable_detail"] = o_.gesture_detail ? o_.gesture_detail(reason) : OrderedJson{{"code", reason}};
  return j;
}

std::optional<checkin::Point> CheckinRoutes::PointParam(ResponseWriter& w, const Request& r) {
  const std::string id(r.PathValue("id"));
  std::optional<checkin::Point> p;
  if (rules::ValidPointID(id)) p = LoadPoint(id);
  if (!p) WriteError(w, 404, "not_found", "no such check-in point");
  return p;
}

bool CheckinRoutes::IsCamera(const std::string& did) {
  try {
    store::GetCamera(*o_.store, did);
    return true;
  } catch (const Error& e) {
    if (e.Is(store::kErrNotFound)) return false;
    throw;
  }
}

std::string CheckinRoutes::HubRefusal(const checkin::Point& p) {
  for (const auto& did : p.cameras) {
    if (!IsCamera(did)) return "did is not a camera of this mini PC";
  }
  if (p.method == "zone" && p.direction != "any" && p.zones.size() < p.cameras.size()) {
    return "direction in, out or both needs a zone_id on every camera";
  }
  if (p.TwoCamera() && (!IsCamera(p.outside_did) || !IsCamera(p.inside_did))) {
    return "outside_did and inside_did must be cameras of this mini PC";
  }
  const auto zone = [&](const std::string& did, const std::string& id) {
    return o_.tracking_zone && o_.tracking_zone(did, id);
  };
  if (!p.zone_outside_id.empty() && !zone(p.did, p.zone_outside_id))
    return std::string("zone_outside_id") + kZoneSuffix;
  if (!p.zone_inside_id.empty() && !zone(p.did, p.zone_inside_id)) return std::string("zone_inside_id") + kZoneSuffix;
  for (const auto& [did, id] : p.zones) {
    if (!zone(did, id)) return std::string("zone_id") + kZoneSuffix;
  }
  for (const auto& [did, id] : p.gesture_zones) {
    if (!zone(did, id)) return std::string("gesture_zone_id") + kZoneSuffix;
  }
  auto g = Gallery();
  for (const auto& id : p.groups) {
    try {
      g->GetGroup(id);
    } catch (const Error& e) {
      if (e.Is(gallery::kErrNotFound)) return "groups holds a group that does not exist";
      throw;
    }
  }
  return "";
}

std::optional<checkin::Point> CheckinRoutes::FromRequest(ResponseWriter& w, std::string id, int64_t created_ms,
                                                         const checkin::PointInput& in) {
  checkin::Point p;
  try {
    p = checkin::FromInput(std::move(id), created_ms, in);
  } catch (const Error& e) {
    if (!e.Is(checkin::kErrInvalid)) throw;
    Invalid(w, checkin::InvalidMessage(e));
    return std::nullopt;
  }
  try {
    if (std::string refusal = HubRefusal(p); !refusal.empty()) {
      Invalid(w, refusal);
      return std::nullopt;
    }
  } catch (const std::exception& e) {
    if (IsSentinel(e, gallery::kErrClosed) || IsSentinel(e, gallery::kErrClosing)) {
      GalleryError(w, "checkin", "group", e, o_.vision_why ? o_.vision_why() : "");
    } else {
      httpserver::InternalError(w, "checkin", e);
    }
    return std::nullopt;
  }
  return p;
}

void CheckinRoutes::HandlePoints(ResponseWriter& w, Request&) {
  OrderedJson items = OrderedJson::array();
  try {
    for (const auto& p : LoadPoints()) items.push_back(PointOut(p));
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "checkin", e);
  }
  // Moved in, not listed in an initializer: that would copy every point.
  OrderedJson reply = OrderedJson::object();
  reply["items"] = std::move(items);
  reply["next"] = nullptr;
  reply["max_cameras"] = checkin::kMaxCameras;
  httpserver::WriteOrderedJson(w, 200, reply);
}

void CheckinRoutes::HandlePointCreate(ResponseWriter& w, Request& r) {
  checkin::PointInput in;
  if (!httpserver::Decode(w, r, [&](const json::Json& v) { in = checkin::ParsePointInput(v); })) return;
  auto p = FromRequest(w, base::NewId("cpt_"), o_.clock->NowMs(), in);
  if (!p) return;
  try {
    store::AddCheckinPoint(*o_.store, {p->id, json::Dump(checkin::PointJSON(*p)), p->created_at_ms}, kMaxPoints);
  } catch (const std::exception& e) {
    if (IsSentinel(e, store::kErrTooManyPoints))
      return WriteError(w, 409, "too_many_points", "at most 64 check-in points");
    return httpserver::InternalError(w, "checkin", e);
  }
  httpserver::WriteOrderedJson(w, 201, PointOut(*p));
}

void CheckinRoutes::HandlePoint(ResponseWriter& w, Request& r) {
  if (auto p = PointParam(w, r)) httpserver::WriteOrderedJson(w, 200, PointOut(*p));
}

void CheckinRoutes::HandlePointReplace(ResponseWriter& w, Request& r) {
  checkin::PointInput in;
  if (!httpserver::Decode(w, r, [&](const json::Json& v) { in = checkin::ParsePointInput(v); })) return;
  auto old = PointParam(w, r);
  if (!old) return;
  auto p = FromRequest(w, old->id, old->created_at_ms, in);
  if (!p) return;
  try {
    store::PutCheckinPoint(*o_.store, p->id, json::Dump(checkin::PointJSON(*p)), p->created_at_ms);
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "checkin", e);
  }
  httpserver::WriteOrderedJson(w, 200, PointOut(*p));
}

void CheckinRoutes::HandlePointDelete(ResponseWriter& w, Request& r) {
  auto p = PointParam(w, r);
  if (!p) return;
  try {
    store::DeleteCheckinPoint(*o_.store, p->id);
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "checkin", e);
  }
  w.WriteHeader(204);
}

void CheckinRoutes::HandleSettings(ResponseWriter& w, Request&) {
  httpserver::WriteOrderedJson(w, 200, checkin::SettingsJSON(o_.state->Settings()));
}

void CheckinRoutes::HandleSettingsPut(ResponseWriter& w, Request& r) {
  std::optional<double> threshold;
  std::optional<int64_t> dwell, absent, door, hold, cooldown;
  const bool read = httpserver::Decode(w, r, [&](const json::Json& v) {
    json::ObjectReader in(v);
    threshold = in.Optional<double>("threshold");
    dwell = in.Optional<int64_t>("min_dwell_seconds");
    absent = in.Optional<int64_t>("absent_minutes");
    door = in.Optional<int64_t>("door_window_seconds");
    hold = in.Optional<int64_t>("gesture_hold_ms");
    cooldown = in.Optional<int64_t>("gesture_cooldown_seconds");
    in.Finish();
  });
  if (!read) return;
  if (!threshold && !dwell && !absent && !door && !hold && !cooldown) return Invalid(w, "nothing to change");
  checkin::Settings s = o_.state->Settings();
  s.threshold = threshold.value_or(s.threshold);
  s.min_dwell_seconds = dwell.value_or(s.min_dwell_seconds);
  s.absent_minutes = absent.value_or(s.absent_minutes);
  s.door_window_seconds = door.value_or(s.door_window_seconds);
  s.gesture_hold_ms = hold.value_or(s.gesture_hold_ms);
  s.gesture_cooldown_seconds = cooldown.value_or(s.gesture_cooldown_seconds);
  try {
    s.Validate();
  } catch (const Error& e) {
    return Invalid(w, checkin::InvalidMessage(e));
  }
  try {
    o_.state->SaveSettings(s);
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "checkin", e);
  }
  HandleSettings(w, r);
}

}  // namespace tavrel::worker
