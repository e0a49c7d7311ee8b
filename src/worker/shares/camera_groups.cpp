// Camera groups: named sets of cameras that share grants may name.
#include <algorithm>
#include <regex>

#include "base/ids.h"
#include "base/names.h"
#include "camid/camid.h"
#include "httpserver/reply.h"
#include "store/cameras.h"
#include "store/sharing.h"
#include "worker/shares/shares.h"

namespace tavrel::worker {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;
using httpserver::WriteError;
using json::Json;

constexpr int64_t kMaxGroups = 32;
constexpr size_t kMaxGroupCameras = 64;
constexpr size_t kGroupIdBytes = 8;

// A group's body: each member absent (or null) when not given.
struct GroupBody {
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> cameras;
};

bool DecodeGroup(ResponseWriter& w, const Request& r, GroupBody& body) {
  return httpserver::Decode(w, r, [&](const Json& value) {
    json::ObjectReader o(value);
    body.name = o.Optional<std::string>("name");
    if (auto list = o.Raw("cameras")) {
      if (!list->is_array()) throw json::DecodeError("json: cameras is not a list");
      std::vector<std::string> cameras;
      for (const auto& c : *list) {
        if (!c.is_string()) throw json::DecodeError("json: cameras holds a non-string");
        cameras.push_back(c.get<std::string>());
      }
      body.cameras = std::move(cameras);
    }
    o.Finish();
  });
}

Json GroupJson(const store::CameraGroup& g) {
  return {{"id", g.id}, {"name", g.name}, {"cameras", g.cameras}, {"created_at", g.created_ms / 1000}};
}

bool CheckName(ResponseWriter& w, const std::string& name) {
  if (base::ValidUserName(name)) return true;
  WriteError(w, 422, "invalid_request", "name must be 1 to 64 characters");
  return false;
}

// Brings the ids to canonical form, without duplicates, ascending; answers
// 422 and returns false for too many, malformed or unknown ones. Throws the
// store's error.
bool CheckCameras(ResponseWriter& w, store::Store& s, std::vector<std::string>& cameras) {
  // Counted before anything else: 65 copies of one id are still 65.
  if (cameras.size() > kMaxGroupCameras) {
    WriteError(w, 422, "invalid_request", "at most 64 cameras in a group");
    return false;
  }
  for (auto& did : cameras) {
    auto [canonical, valid] = camid::Normalize(did);
    if (!valid) {
      WriteError(w, 422, "invalid_request", "cameras are camera ids");
      return false;
    }
    did = std::move(canonical);
  }
  std::sort(cameras.begin(), cameras.end());
  cameras.erase(std::unique(cameras.begin(), cameras.end()), cameras.end());
  for (const auto& did : cameras) {
    try {
      store::GetCamera(s, did);
    } catch (const Error& e) {
      if (!e.Is(store::kErrNotFound)) throw;
      WriteError(w, 422, "invalid_request", "no camera " + did);
      return false;
    }
  }
  return true;
}

// The stored group of the path's {cgid}; answers 404 when the id is
// malformed or names no group. Throws the store's other errors.
std::optional<store::CameraGroup> PathGroup(ResponseWriter& w, const Request& r, store::Store& s) {
  static const std::regex kGroupId("^cg_[0-9a-f]{16}$");
  const std::string id = r.PathValue("cgid");
  if (std::regex_match(id, kGroupId)) {
    try {
      return store::GetCameraGroup(s, id);
    } catch (const Error& e) {
      if (!e.Is(store::kErrNotFound)) throw;
    }
  }
  WriteError(w, 404, "not_found", "no such camera group");
  return std::nullopt;
}

void NameTaken(ResponseWriter& w) { WriteError(w, 409, "name_taken", "a camera group has that name"); }

}  // namespace

void Shares::HandleCameraGroups(ResponseWriter& w, Request&) {
  Json items = Json::array();
  try {
    for (const auto& g : store::CameraGroups(*opts_.store)) items.push_back(GroupJson(g));
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "camera-groups", e);
    return;
  }
  httpserver::WriteJson(w, 200, {{"items", items}, {"next", nullptr}});
}

void Shares::HandleCameraGroupCreate(ResponseWriter& w, Request& r) {
  GroupBody body;
  if (!DecodeGroup(w, r, body)) return;
  store::CameraGroup g;
  g.name = body.name.value_or("");
  g.cameras = body.cameras.value_or(std::vector<std::string>{});
  if (!CheckName(w, g.name)) return;
  try {
    if (!CheckCameras(w, *opts_.store, g.cameras)) return;
    g.id = "cg_" + base::HexEncode(base::RandomBytes(kGroupIdBytes));
    g.created_ms = opts_.clock->NowMs();
    store::AddCameraGroup(*opts_.store, g, kMaxGroups);
    g = store::GetCameraGroup(*opts_.store, g.id);
  } catch (const Error& e) {
    if (e.Is(store::kErrNameTaken)) return NameTaken(w);
    if (e.Is(store::kErrTooManyGroups)) return WriteError(w, 409, "too_many_groups", "at most 32 camera groups");
    httpserver::InternalError(w, "camera-groups", e);
    return;
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "camera-groups", e);
    return;
  }
  httpserver::WriteJson(w, 201, GroupJson(g));
}

void Shares::HandleCameraGroup(ResponseWriter& w, Request& r) {
  std::optional<store::CameraGroup> g;
  try {
    g = PathGroup(w, r, *opts_.store);
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "camera-groups", e);
    return;
  }
  if (g) httpserver::WriteJson(w, 200, GroupJson(*g));
}

void Shares::HandleCameraGroupUpdate(ResponseWriter& w, Request& r) {
  // The body first: a bad body is refused even for an unknown group.
  GroupBody body;
  if (!DecodeGroup(w, r, body)) return;
  std::optional<store::CameraGroup> g;
  try {
    g = PathGroup(w, r, *opts_.store);
    if (!g) return;
    if (body.name && !CheckName(w, *body.name)) return;
    if (body.cameras && !CheckCameras(w, *opts_.store, *body.cameras)) return;
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "camera-groups", e);
    return;
  }
  if (body.name) g->name = *body.name;
  if (body.cameras) g->cameras = *body.cameras;
  std::exception_ptr failed;
  try {
    store::PutCameraGroup(*opts_.store, *g);
    g = store::GetCameraGroup(*opts_.store, g->id);
  } catch (...) {
    failed = std::current_exception();
  }
  // Shared viewers may have lost cameras, even by a write that half failed.
  shared_->CloseShared("");
  if (!failed) return httpserver::WriteJson(w, 200, GroupJson(*g));
  try {
    std::rethrow_exception(failed);
  } catch (const Error& e) {
    if (e.Is(store::kErrNameTaken)) return NameTaken(w);
    httpserver::InternalError(w, "camera-groups", e);
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "camera-groups", e);
  }
}

void Shares::HandleCameraGroupDelete(ResponseWriter& w, Request& r) {
  try {
    if (!PathGroup(w, r, *opts_.store)) return;
    // Grants naming it keep the name; it simply adds no cameras any more.
    store::DeleteCameraGroup(*opts_.store, r.PathValue("cgid"));
  } catch (const Error& e) {
    if (e.Is(store::kErrNotFound)) return WriteError(w, 404, "not_found", "no such camera group");
    httpserver::InternalError(w, "camera-groups", e);
    return;
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "camera-groups", e);
    return;
  }
  w.WriteHeader(204);
}

}  // namespace tavrel::worker
