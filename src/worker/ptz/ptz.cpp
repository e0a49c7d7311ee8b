#include "worker/ptz/ptz.h"

#include <algorithm>

#include "base/log.h"
#include "camid/camid.h"
#include "httpserver/reply.h"
#include "live/timer_queue.h"
#include "store/cameras.h"
#include "store/locks.h"
#include "worker/hub/neighbours.h"
#include "worker/hub/routes.h"
#include "worker/hub/task_group.h"
#include "worker/ptz/ptz_bodies.h"
#include "worker/ptz/ptz_cameras.h"

namespace tavrel::worker {

using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

// Decodes a body, checks its values and answers a refusal; false then.
template <typename Body>
bool ReadBody(ResponseWriter& w, const Request& r, Body& body,
              std::optional<PtzRefusal> (*read)(const json::Json&, Body&)) {
  std::optional<PtzRefusal> refusal;
  if (!httpserver::Decode(w, r, [&](const json::Json& value) { refusal = read(value, body); })) return false;
  if (!refusal) return true;
  json::Json extra = json::Json::object();
  if (refusal->index) extra["index"] = *refusal->index;
  httpserver::WriteError(w, 422, "invalid_request", refusal->message, extra);
  return false;
}

bool ReadEmpty(ResponseWriter& w, const Request& r) { return httpserver::Decode(w, r, ReadPtzEmpty, true); }

json::Json PresetsJson(const std::vector<PtzPreset>& presets) {
  json::Json items = json::Json::array();
  for (const auto& p : presets) items.push_back(PresetJson(p));
  return {{"items", std::move(items)}};
}

}  // namespace

Ptz::Ptz(PtzOptions options) : opts_(std::move(options)) {}

Ptz::~Ptz() { timers_.reset(); }

void Ptz::Close() {
  std::lock_guard lock(start_mu_);
  closed_ = true;
}

void Ptz::Start(std::function<void(std::stop_token)> fn) {
  std::lock_guard lock(start_mu_);
  if (!closed_) opts_.tasks->Start(std::move(fn));
}

bool Ptz::Paused(const std::string& did) {
  std::shared_ptr<PtzCam> cam;
  {
    std::lock_guard lock(mu_);
    if (auto it = cams_.find(did); it != cams_.end()) cam = it->second;
    if (!cam && unturned_.contains(did)) return false;
  }
  if (!cam) {
    // Only a camera with stored settings can have been left turned.
    std::string stored;
    try {
      stored = (*opts_.store).Meta(PtzKey(did));
    } catch (const std::exception&) {
      return false;
    }
    if (stored.empty()) {
      // Its settings are written only by a record, which Paused finds.
      std::lock_guard lock(mu_);
      unturned_.insert(did);
      return false;
    }
    cam = CamOf(did);
  }
  return cam->Paused(opts_.clock->NowMs());
}

std::shared_ptr<PtzCam> Ptz::CamOf(const std::string& did) {
  std::shared_ptr<PtzCam> cam;
  {
    std::lock_guard lock(mu_);
    if (auto it = cams_.find(did); it != cams_.end()) return it->second;
    PtzSaved saved;
    try {
      const std::string stored = (*opts_.store).Meta(PtzKey(did));
      if (!stored.empty()) saved = DecodePtzSaved(json::Parse(stored));
    } catch (const std::exception&) {
      // Unreadable settings start empty, as on a first use.
    }
    cam = Make(did, std::move(saved));
    cams_.emplace(did, cam);
  }
  // Left turned before a restart: the return is armed as after a burst.
  if (cam->Away()) cam->ArmReturn();
  return cam;
}

std::shared_ptr<PtzCam> Ptz::Make(const std::string& did, PtzSaved saved) {
  PtzHooks hooks;
  hooks.step = ConnStep(did);
  hooks.save = [this, did](const PtzSaved& s) {
    try {
      (*opts_.store).SetMeta(PtzKey(did), json::Dump(EncodePtzSaved(s)));
    } catch (const std::exception& e) {
      log::Warn("ptz state not stored", {{"did", did}, {"kind", KindOf(e)}});
    }
  };
  hooks.pub = [this, did](const json::Json& state) { opts_.publish(did, state); };
  hooks.needs_home = [this, did] { return NeedsHome(did); };
  if (!timers_) timers_ = std::make_unique<live::TimerQueue>(*opts_.clock);
  PtzEnv env{opts_.clock, timers_.get(), [this](std::function<void(std::stop_token)> fn) { Start(std::move(fn)); }};
  return PtzCam::New(did, std::move(saved), std::move(hooks), std::move(env));
}

PtzStepFn Ptz::ConnStep(const std::string& did) {
  return [this, did](std::stop_token stop, const std::string& direction) {
    return opts_.cameras->Step(stop, did, direction);
  };
}

bool Ptz::HasZones(const std::string& did) { return opts_.zone_binds && opts_.zone_binds(did); }

bool Ptz::NeedsHome(const std::string& did) {
  try {
    if (HasZones(did)) return true;
    const auto locks = store::Locks((*opts_.store), did);
    return std::any_of(locks.begin(), locks.end(), [](const store::StoredLock& l) { return l.armed; });
  } catch (const std::exception&) {
    return true;  // the default return stays on when the store cannot tell
  }
}

void Ptz::RereferenceLocks(const std::string& did) {
  std::vector<store::StoredLock> locks;
  try {
    locks = store::Locks((*opts_.store), did);
  } catch (const std::exception&) {
    return;
  }
  if (locks.empty()) return;
  Neighbours& nb = opts_.neighbours();
  for (const auto& lock : locks) {
    try {
      nb.RenewLockReference(lock);
    } catch (const std::exception& e) {
      log::Warn("lock not re-referenced", {{"did", did}, {"lock_id", lock.id}, {"kind", KindOf(e)}});
    }
  }
  nb.PushLocks(did);
}

std::shared_ptr<PtzCam> Ptz::CameraFor(ResponseWriter& w, Request& r) {
  const std::string did = r.PathValue("did");
  // A share viewer's camera was checked against its grant before this ran.
  auto [normal, valid] = camid::Normalize(did);
  store::Camera row;
  bool found = valid && normal == did;
  if (found) {
    try {
      row = store::GetCamera((*opts_.store), did);
    } catch (const std::exception&) {
      found = false;
    }
  }
  if (!found) {
    httpserver::WriteError(w, 404, "not_found", "no such camera");
    return nullptr;
  }
  if (!opts_.cameras->Turns(row)) {
    httpserver::WriteError(w, 422, "unsupported", "this camera does not turn");
    return nullptr;
  }
  return CamOf(did);
}

void Ptz::HandleGet(ResponseWriter& w, Request& r) {
  if (auto cam = CameraFor(w, r)) httpserver::WriteJson(w, 200, cam->State());
}

void Ptz::HandleSettings(ResponseWriter& w, Request& r) {
  int64_t seconds = 0;
  if (!ReadBody(w, r, seconds, ReadPtzSettings)) return;
  auto cam = CameraFor(w, r);
  if (!cam) return;
  if (seconds == 0) {
    try {
      if (HasZones(r.PathValue("did"))) {
        return httpserver::WriteError(w, 409, "zones_need_return",
                                      "a camera with restricted zones goes back home by itself");
      }
    } catch (const std::exception& e) {
      return httpserver::InternalError(w, "ptz", e);
    }
  }
  cam->SetAutoReturn(seconds);
  httpserver::WriteJson(w, 200, cam->State());
}

void Ptz::HandleStep(ResponseWriter& w, Request& r) {
  PtzStepBody body;
  if (!ReadBody(w, r, body, ReadPtzStep)) return;
  if (auto cam = CameraFor(w, r)) httpserver::WriteJson(w, 202, cam->Step(body.direction, body.steps));
}

void Ptz::HandleMove(ResponseWriter& w, Request& r) {
  PtzMoveBody body;
  if (!ReadBody(w, r, body, ReadPtzMove)) return;
  if (auto cam = CameraFor(w, r)) httpserver::WriteJson(w, 202, cam->Move(body.pan, body.tilt, body.speed));
}

void Ptz::HandleStop(ResponseWriter& w, Request& r) {
  if (!ReadEmpty(w, r)) return;
  if (auto cam = CameraFor(w, r)) httpserver::WriteJson(w, 200, cam->Stop());
}

void Ptz::HandleHome(ResponseWriter& w, Request& r) {
  if (!ReadEmpty(w, r)) return;
  auto cam = CameraFor(w, r);
  if (!cam) return;
  auto state = cam->GoHome("home");
  if (!state) return httpserver::WriteError(w, 409, "no_home", "the camera has not moved yet: it is home");
  httpserver::WriteJson(w, 202, *state);
}

void Ptz::HandleSetHome(ResponseWriter& w, Request& r) {
  if (!ReadEmpty(w, r)) return;
  auto cam = CameraFor(w, r);
  if (!cam) return;
  json::Json state = cam->SetHome();
  RereferenceLocks(r.PathValue("did"));
  httpserver::WriteJson(w, 200, state);
}

void Ptz::HandlePresets(ResponseWriter& w, Request& r) {
  if (auto cam = CameraFor(w, r)) httpserver::WriteJson(w, 200, PresetsJson(cam->Presets()));
}

void Ptz::HandlePresetsPut(ResponseWriter& w, Request& r) {
  std::vector<PtzPresetItem> items;
  if (!ReadBody(w, r, items, ReadPtzPresets)) return;
  if (auto cam = CameraFor(w, r)) httpserver::WriteJson(w, 200, PresetsJson(cam->PutPresets(items)));
}

void Ptz::HandlePresetGoto(ResponseWriter& w, Request& r) {
  if (!ReadEmpty(w, r)) return;
  auto cam = CameraFor(w, r);
  if (!cam) return;
  const auto preset = cam->Preset(r.PathValue("pid"));
  if (!preset) return httpserver::WriteError(w, 404, "not_found", "no such preset");
  httpserver::WriteJson(w, 202, cam->Goto(preset->at, "preset", preset->steps));
}

void Ptz::BindRoutes(RouteBindings& b) {
  b.Bind("GET", "/v1/cameras/{did}/ptz", this, &Ptz::HandleGet);
  b.Bind("PUT", "/v1/cameras/{did}/ptz", this, &Ptz::HandleSettings);
  b.Bind("POST", "/v1/cameras/{did}/ptz/step", this, &Ptz::HandleStep);
  b.Bind("POST", "/v1/cameras/{did}/ptz/move", this, &Ptz::HandleMove);
  b.Bind("POST", "/v1/cameras/{did}/ptz/stop", this, &Ptz::HandleStop);
  b.Bind("POST", "/v1/cameras/{did}/ptz/home", this, &Ptz::HandleHome);
  b.Bind("PUT", "/v1/cameras/{did}/ptz/home", this, &Ptz::HandleSetHome);
  b.Bind("GET", "/v1/cameras/{did}/ptz/presets", this, &Ptz::HandlePresets);
  b.Bind("PUT", "/v1/cameras/{did}/ptz/presets", this, &Ptz::HandlePresetsPut);
  b.Bind("POST", "/v1/cameras/{did}/ptz/presets/{pid}/goto", this, &Ptz::HandlePresetGoto);
}

}  // namespace tavrel::worker
