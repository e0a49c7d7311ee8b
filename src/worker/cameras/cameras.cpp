// The camera list: refreshed from the providers, served with each
// camera's settings, online flag, stream status and capabilities, and the
// owner's changes to a camera's settings.
#include <array>

#include "base/log.h"
#include "base/names.h"
#include "camid/camid.h"
#include "httpserver/reply.h"
#include "live/errors.h"
#include "live/stream.h"
#include "provider/provider.h"
#include "store/cameras.h"
#include "store/locks.h"
#include "worker/cameras/camera_records.h"
#include "worker/cameras/cameras.h"
#include "worker/hub/routes.h"

namespace tavrel::worker {

using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

constexpr std::chrono::seconds kRefreshEvery{120};
constexpr std::array<std::string_view, 9> kQualities = {"auto", "sd", "hd", "0", "1", "2", "3", "4", "5"};

bool IsQuality(std::string_view q) { return std::find(kQualities.begin(), kQualities.end(), q) != kQualities.end(); }
bool IsLevel(std::string_view q) { return q.size() == 1 && q[0] >= '0' && q[0] <= '5'; }

json::Json TextOrNull(const std::string& s) { return s.empty() ? json::Json(nullptr) : json::Json(s); }

// The update body; the connection member is read as strictly as the rest.
struct CameraUpdateBody {
  store::CameraUpdate update;
  std::optional<std::string> name;
  std::optional<ConnectionPatch> connection;
};

// What a share viewer sees of a camera: no address, settings or connection.
json::Json ViewerJson(const json::Json& full) {
  json::Json j = json::Json::object();
  for (const char* key : {"did", "id", "provider", "name", "model", "online", "state", "location", "enabled_at",
                          "capabilities"}) {
    j[key] = full[key];
  }
  j["enabled"] = true;
  const json::Json& st = full["stream"];
  j["stream"] = {{"state", st["state"]}, {"retries", st["retries"]}, {"since_ms", st["since_ms"]}};
  return j;
}

bool Covers(const Caller& viewer, const std::string& did) {
  return std::find(viewer.cameras.begin(), viewer.cameras.end(), did) != viewer.cameras.end();
}

CameraUpdateBody ReadUpdate(const json::Json& body) {
  json::ObjectReader r(body);
  CameraUpdateBody b;
  b.update.enabled = r.Optional<bool>("enabled");
  b.name = r.Optional<std::string>("name");
  b.update.location = r.Optional<std::string>("location");
  b.update.quality = r.Optional<std::string>("quality");
  b.update.notify = r.Optional<bool>("notify");
  if (auto conn = r.Raw("connection")) {
    json::ObjectReader c(*conn);
    ConnectionPatch p;
    p.url = c.Optional<std::string>("url");
    p.sd_url = c.Optional<std::string>("sd_url");
    p.username = c.Optional<std::string>("username");
    p.password = c.Optional<std::string>("password");
    c.Finish();
    b.connection = std::move(p);
  }
  r.Finish();
  return b;
}

}  // namespace

std::vector<provider::Camera> Cameras::SyncProvider(provider::Provider& p) {
  auto list = ListLock(p);
  auto [reported, complete] = p.Cameras();
  NoteFirmware(reported);
  const std::string id = p.GetInfo().id;
  std::vector<store::Camera> rows;
  rows.reserve(reported.size());
  for (const auto& c : reported) rows.push_back(RowOf(c, id));
  store::SyncProviderCameras(store_, id, rows, !complete, clock_.NowMs() / 1000);

  std::vector<const provider::Camera*> flipped;
  {
    std::lock_guard lock(mu_);
    for (const auto& c : reported) {
      auto it = online_.find(c.did);
      if (it != online_.end() && it->second != c.online) flipped.push_back(&c);
    }
    if (complete) std::erase_if(online_, [&](const auto& e) { return camid::Split(e.first).first == id; });
    for (const auto& c : reported) online_[c.did] = c.online;
  }
  list.unlock();
  for (const auto* c : flipped) opts_.system_event(c->online ? "camera.online" : "camera.offline", c->did, "");
  for (const auto& c : reported) Nb()->PublishCamera(c.did, c.online);
  // Streams made for an address the camera no longer has would otherwise
  // stay in the table for as long as the worker runs.
  PruneStreams(reported);
  return reported;
}

std::vector<provider::Camera> Cameras::RefreshCameras() {
  std::vector<provider::Camera> all;
  std::exception_ptr first;
  for (provider::Provider* p : provs_) {
    try {
      auto cams = SyncProvider(*p);
      all.insert(all.end(), cams.begin(), cams.end());
    } catch (const std::exception& e) {
      if (!IsSentinel(e, live::kErrNotLoggedIn)) {
        log::Warn("camera list not refreshed", {{"provider", p->GetInfo().id}, {"code", "provider_error"}});
      }
      if (!first) first = std::current_exception();
    }
  }
  if (first && all.empty()) std::rethrow_exception(first);
  opts_.sync_analysis();
  return all;
}

std::optional<base::Millis> Cameras::RefreshTick() {
  try {
    RefreshCameras();
  } catch (const std::exception& e) {
    log::Debug("camera refresh failed", {{"kind", KindOf(e)}});
  }
  return kRefreshEvery;
}

json::Json Cameras::CameraJson(const store::Camera& row, int locks_armed) {
  const auto [prov, local] = camid::Split(row.did);
  bool online = false;
  bool streaming = false;
  {
    std::lock_guard lock(mu_);
    auto it = online_.find(row.did);
    online = it != online_.end() && it->second;
    for (auto s = streams_.lower_bound(row.did + "|"); s != streams_.end() && s->first.starts_with(row.did + "|");
         ++s) {
      streaming = streaming || s->second->Active();
    }
  }
  json::Json j = {{"did", row.did}, {"id", prov + ":" + local}, {"provider", prov}};
  if (std::string brand = BrandOf(row.did); !brand.empty()) j["brand"] = brand;
  j["name"] = row.DisplayName();
  j["model"] = row.model;
  j["ip"] = row.ip;
  j["region"] = row.region;
  j["enabled"] = row.enabled;
  j["online"] = online;
  j["state"] = streaming ? "streaming" : "idle";
  j["location"] = TextOrNull(row.location);
  j["quality"] = row.quality;
  j["notify"] = row.notify;
  j["enabled_at"] = row.enabled_at > 0 ? json::Json(row.enabled_at) : json::Json(nullptr);
  const std::string activity = opts_.activity ? opts_.activity(row.did) : "";
  j["activity"] = activity.empty() ? json::Json(nullptr) : json::Json(activity);
  j["locks_armed"] = locks_armed;
  j["stream"] = live::ToJson(CameraStream(row.did));
  j["capabilities"] = provider::ToJson(CapabilitiesOf(row));
  return j;
}

void Cameras::WriteCameras(ResponseWriter& w, bool with_connection) {
  std::vector<store::Camera> rows;
  std::map<std::string, int64_t, std::less<>> armed;
  try {
    rows = store::Cameras(store_);
    armed = opts_.armed_locks ? opts_.armed_locks() : store::ArmedLocks(store_);
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "cameras", e);
    return;
  }
  json::Json items = json::Json::array();
  for (const auto& row : rows) {
    json::Json cam = CameraJson(row, static_cast<int>(armed[row.did]));
    if (with_connection) {
      if (auto conn = ConnectionOf(row.did)) cam["connection"] = *conn;
    }
    items.push_back(std::move(cam));
  }
  httpserver::WriteJson(w, 200, {{"items", items}, {"next", nullptr}});
}

void Cameras::HandleCameras(ResponseWriter& w, Request& r) {
  const Caller* viewer = ViewerOf(r);
  if (viewer == nullptr) {
    WriteCameras(w, OwnerOrAdmin(r));
    return;
  }
  std::vector<store::Camera> rows;
  try {
    rows = store::Cameras(store_);
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "cameras", e);
    return;
  }
  json::Json items = json::Json::array();
  for (const auto& row : rows) {
    if (Covers(*viewer, row.did)) items.push_back(ViewerJson(CameraJson(row, 0)));
  }
  httpserver::WriteJson(w, 200, {{"items", items}, {"next", nullptr}});
}

void Cameras::HandleCamerasRefresh(ResponseWriter& w, Request& r) {
  if (!httpserver::Decode(w, r, [](const json::Json& body) { json::ObjectReader(body).Finish(); }, true)) return;
  try {
    RefreshCameras();
  } catch (const std::exception& e) {
    if (IsSentinel(e, live::kErrNotLoggedIn)) {
      httpserver::WriteError(w, 409, "xiaomi_not_logged_in", "sign in to Mi Home first, or add a camera");
    } else {
      httpserver::WriteError(w, 502, "xiaomi_error", "could not list cameras");
    }
    return;
  }
  WriteCameras(w, OwnerOrAdmin(r));
}

void Cameras::HandleCameraUpdate(ResponseWriter& w, Request& r) {
  CameraUpdateBody body;
  if (!httpserver::Decode(w, r, [&](const json::Json& j) { body = ReadUpdate(j); })) return;
  const Caller* viewer = ViewerOf(r);
  if (viewer != nullptr && (body.update.enabled || body.connection)) {
    httpserver::WriteError(w, 403, "forbidden",
                           "only the owner switches a camera on or off or changes its connection");
    return;
  }
  const std::string did = r.PathValue("did");
  if (auto [id, ok] = camid::Normalize(did); !ok || id != did || (viewer != nullptr && !Covers(*viewer, did))) {
    httpserver::WriteError(w, 404, "not_found", "no such camera");
    return;
  }
  if (body.name && !body.name->empty() && !base::ValidUserName(*body.name)) {
    httpserver::WriteError(w, 422, "invalid_request", "name must be at most 64 characters");
    return;
  }
  body.update.custom_name = body.name;
  if (body.update.location && *body.update.location != "indoor" && *body.update.location != "outdoor") {
    httpserver::WriteError(w, 422, "invalid_request", "location must be indoor or outdoor");
    return;
  }
  if (body.update.quality) {
    if (!IsQuality(*body.update.quality)) {
      httpserver::WriteError(w, 422, "invalid_request", "quality must be auto, sd, hd or 0..5");
      return;
    }
    if (IsLevel(*body.update.quality) && !Levels(did)) {
      httpserver::WriteError(w, 422, "invalid_request", "quality levels 0..5 are for Mi Home cameras");
      return;
    }
  }
  if (body.connection) {
    try {
      store::GetCamera(store_, did);
    } catch (const std::exception&) {
      ManualResult(w, std::current_exception());
      return;
    }
    if (!PatchConnection(w, did, *body.connection)) return;
  }
  store::Camera row;
  try {
    row = store::UpdateCamera(store_, did, body.update, clock_.NowMs() / 1000);
  } catch (const std::exception&) {
    ManualResult(w, std::current_exception());
    return;
  }
  // Viewers reconnect at the new quality, and a camera switched off keeps
  // no connection.
  if (!row.enabled || body.update.quality) DropStreams(did);
  opts_.sync_analysis();
  int armed = 0;
  try {
    for (const auto& lock : store::Locks(store_, did)) armed += lock.armed ? 1 : 0;
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "cameras", e);
    return;
  }
  json::Json cam = CameraJson(row, armed);
  if (viewer != nullptr) cam = ViewerJson(cam);
  if (OwnerOrAdmin(r)) {
    if (auto conn = ConnectionOf(did)) cam["connection"] = *conn;
  }
  httpserver::WriteJson(w, 200, cam);
}

}  // namespace tavrel::worker
