// Cameras entered by hand: add, remove, their brands, discovery on the
// home network, a trial of an address before adding, and the connection
// shown with a camera and changed through its settings. The checks, the
// sealing and the network work are the RTSP/ONVIF provider's.
#include "base/log.h"
#include "camid/camid.h"
#include "httpserver/reply.h"
#include "provider/rtsp/brands.h"
#include "provider/rtsp/provider.h"
#include "store/cameras.h"
#include "store/locks.h"
#include "worker/cameras/cameras.h"
#include "worker/hub/task_group.h"

namespace tavrel::worker {

using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

provider::Manual* ManualOf(provider::Provider* p) { return dynamic_cast<provider::Manual*>(p); }

json::Json ConnectionJson(const provider::Connection& c) {
  json::Json j = json::Json::object();
  if (!c.brand.empty()) j["brand"] = c.brand;
  j["url"] = c.url;
  j["sd_url"] = c.sd_url;
  j["username"] = c.username;
  j["has_password"] = c.has_password;
  return j;
}

}  // namespace

bool Cameras::ManualResult(ResponseWriter& w, std::exception_ptr error) {
  if (!error) return true;
  try {
    std::rethrow_exception(error);
  } catch (const provider::Invalid& e) {
    httpserver::WriteError(w, 422, "invalid_request", e.message());
  } catch (const std::exception& e) {
    if (IsSentinel(e, store::kErrNotFound)) {
      httpserver::WriteError(w, 404, "not_found", "no such camera");
    } else {
      httpserver::InternalError(w, "cameras", e);
    }
  }
  return false;
}

void Cameras::SyncManual(provider::Provider& p) {
  try {
    SyncProvider(p);
  } catch (const std::exception& e) {
    log::Warn("camera list not refreshed", {{"provider", p.GetInfo().id}, {"kind", KindOf(e)}});
  }
  opts_.sync_analysis();
}

std::optional<json::Json> Cameras::ConnectionOf(const std::string& camera_id) {
  provider::Manual* m = ManualOf(ProviderOf(camera_id));
  if (m == nullptr) return std::nullopt;
  try {
    return ConnectionJson(m->GetConnection(camera_id));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string Cameras::BrandOf(const std::string& camera_id) {
  if (camid::Split(camera_id).first != "rtsp") return "";
  try {
    return store::GetManualCamera(store_, camera_id).brand;
  } catch (const std::exception&) {
    return "";
  }
}

bool Cameras::PatchConnection(ResponseWriter& w, const std::string& camera_id, const ConnectionPatch& patch) {
  provider::Provider* p = ProviderOf(camera_id);
  provider::Manual* m = ManualOf(p);
  if (m == nullptr) {
    httpserver::WriteError(w, 422, "invalid_request", "only cameras entered by hand have a connection");
    return false;
  }
  provider::Connection stored;
  try {
    stored = m->GetConnection(camera_id);
  } catch (const std::exception&) {
    return ManualResult(w, std::current_exception());
  }
  // Name and model empty: the provider keeps its own.
  provider::Connection next = stored;
  next.name.clear();
  next.model.clear();
  next.password.clear();
  if (patch.url) {
    if (patch.url->empty()) {
      httpserver::WriteError(w, 422, "invalid_request", "url cannot be removed");
      return false;
    }
    next.url = *patch.url;
  }
  if (patch.sd_url) next.sd_url = *patch.sd_url;
  if (patch.username) next.username = *patch.username;
  try {
    m->Update(camera_id, next, patch.password);
  } catch (const std::exception&) {
    return ManualResult(w, std::current_exception());
  }
  // The next consumer dials with the new connection.
  DropStreams(camera_id);
  SyncManual(*p);
  return true;
}

void Cameras::HandleCameraCreate(ResponseWriter& w, Request& r) {
  std::string prov;
  provider::Connection c;
  if (!httpserver::Decode(w, r, [&](const json::Json& body) {
        json::ObjectReader rd(body);
        prov = rd.Optional<std::string>("provider").value_or("");
        c.brand = rd.Optional<std::string>("brand").value_or("");
        c.name = rd.Optional<std::string>("name").value_or("");
        c.model = rd.Optional<std::string>("model").value_or("");
        c.url = rd.Optional<std::string>("url").value_or("");
        c.sd_url = rd.Optional<std::string>("sd_url").value_or("");
        c.username = rd.Optional<std::string>("username").value_or("");
        c.password = rd.Optional<std::string>("password").value_or("");
        rd.Finish();
      })) {
    return;
  }
  provider::Provider* p = nullptr;
  for (provider::Provider* candidate : provs_) {
    if (candidate->GetInfo().id == prov) p = candidate;
  }
  provider::Manual* m = ManualOf(p);
  if (m == nullptr) {
    httpserver::WriteError(w, 422, "invalid_request", "provider must be one whose cameras are entered by hand (rtsp)");
    return;
  }
  provider::Camera added;
  try {
    added = m->Add(c);
  } catch (const std::exception&) {
    ManualResult(w, std::current_exception());
    return;
  }
  SyncManual(*p);
  store::Camera row;
  try {
    row = store::GetCamera(store_, added.did);
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "cameras", e);
    return;
  }
  json::Json cam = CameraJson(row, 0);
  if (auto conn = ConnectionOf(added.did)) cam["connection"] = *conn;
  httpserver::WriteJson(w, 201, cam);
}

void Cameras::HandleCameraDelete(ResponseWriter& w, Request& r) {
  const std::string did = r.PathValue("did");
  if (auto [id, ok] = camid::Normalize(did); !ok || id != did) {
    httpserver::WriteError(w, 404, "not_found", "no such camera");
    return;
  }
  provider::Provider* p = ProviderOf(did);
  provider::Manual* m = ManualOf(p);
  if (m == nullptr) {
    bool stored = false;
    try {
      store::GetCamera(store_, did);
      stored = true;
    } catch (const std::exception& e) {
      if (!IsSentinel(e, store::kErrNotFound)) {
        httpserver::InternalError(w, "cameras", e);
        return;
      }
    }
    if (stored) {
      httpserver::WriteError(w, 409, "not_removable", "this camera leaves with its account; sign out instead");
    } else {
      httpserver::WriteError(w, 404, "not_found", "no such camera");
    }
    return;
  }
  try {
    auto list = ListLock(*p);
    m->Remove(did);
  } catch (const std::exception&) {
    ManualResult(w, std::current_exception());
    return;
  }
  ForgetCameras([&did](const std::string& id) { return id == did; });
  opts_.sync_analysis();
  w.WriteHeader(204);
}

void Cameras::HandleCameraBrands(ResponseWriter& w, Request&) {
  json::Json items = json::Json::array();
  for (const auto& b : provider::rtsp::Brands()) items.push_back(provider::rtsp::BrandJson(b));
  httpserver::WriteJson(w, 200, {{"items", items}});
}

void Cameras::HandleCameraDiscover(ResponseWriter& w, Request& r) {
  if (!httpserver::Decode(w, r, [](const json::Json& body) { json::ObjectReader(body).Finish(); }, true)) return;
  std::vector<std::string> known;
  try {
    for (const auto& row : store::Cameras(store_)) {
      if (!row.ip.empty()) known.push_back(row.ip);
    }
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "cameras", e);
    return;
  }
  json::Json items = json::Json::array();
  for (const auto& f : rtsp_->Discover(opts_.tasks->token(), known)) items.push_back(provider::rtsp::FoundJson(f));
  httpserver::WriteJson(w, 200, {{"items", items}});
}

void Cameras::HandleBrandProbe(ResponseWriter& w, Request& r) {
  std::string brand, host, user, password;
  int64_t port = 0;
  if (!httpserver::Decode(w, r, [&](const json::Json& body) {
        json::ObjectReader rd(body);
        brand = rd.Optional<std::string>("brand").value_or("");
        host = rd.Optional<std::string>("host").value_or("");
        port = rd.Optional<int64_t>("port").value_or(0);
        user = rd.Optional<std::string>("username").value_or("");
        password = rd.Optional<std::string>("password").value_or("");
        rd.Finish();
      })) {
    return;
  }
  if (brand.empty()) brand = "onvif";
  if (port < 0 || port > 65535) {
    httpserver::WriteError(w, 422, "invalid_request", "port must be 1–65535");
    return;
  }
  try {
    auto result = rtsp_->ProbeCamera(opts_.tasks->token(), brand, host, static_cast<int>(port), user, password);
    httpserver::WriteJson(w, 200, provider::rtsp::ProbeResultJson(result));
  } catch (const provider::Invalid& e) {
    httpserver::WriteError(w, 422, "invalid_request", e.message());
  } catch (const std::exception& e) {
    if (IsSentinel(e, provider::rtsp::kErrWrongPassword)) {
      httpserver::WriteError(w, 401, "camera_wrong_password", "the camera did not accept the user name or password");
    } else if (IsSentinel(e, provider::rtsp::kErrRTSPOff)) {
      httpserver::WriteError(w, 502, "camera_rtsp_off", "the camera answers, but its RTSP is off", {{"brand", brand}});
    } else if (IsSentinel(e, provider::rtsp::kErrNoStream)) {
      httpserver::WriteError(w, 502, "camera_no_stream", "no stream found; enter the camera's address",
                             {{"brand", brand}});
    } else {
      log::Info("camera probe failed", {{"brand", brand}, {"kind", KindOf(e)}});
      httpserver::WriteError(w, 502, "camera_unreachable", "nothing answers at this address");
    }
  }
}

}  // namespace tavrel::worker
