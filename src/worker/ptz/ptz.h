// The hub's motor control service: one PtzCam record per camera, made on
// first use and kept while the service lives, the ten PTZ routes (bound by
// BindRoutes), the steps over the camera's live connection, whether a
// camera must come home by itself (restricted zones or armed locks watch
// it), and the question other parts ask before alerting: is analysis of
// this camera paused?
//
// It owns its records, its lock and its timer queue (started with the
// first record, so an idle hub holds no thread for it). What it needs of
// the hub comes in PtzOptions: the store, the clock, the task group, the
// cameras through the narrow PtzCameras, the state hub's publish and the
// object locks. Everything given must outlive the service.
//
// Threads: any. The record table has its own lock, held only to find or
// make a record; no record lock is held while a camera, the store (but for
// the record's own save), the state hub or the locks are called.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/json_fwd.h"
#include "httpserver/handler.h"
#include "worker/ptz/ptz_cam.h"

namespace tavrel::store {
class Store;
}

namespace tavrel::worker {

class RouteBindings;

class TaskGroup;
class Neighbours;
class PtzCameras;

struct PtzOptions {
  store::Store* store = nullptr;  // settings ("ptz:<did>"), zones and locks
  PtzCameras* cameras = nullptr;  // whether a camera turns; its steps
  base::Clock* clock = nullptr;
  TaskGroup* tasks = nullptr;  // bursts and return checks run here
  // Hands a camera's "ptz" state to its viewers (the state hub).
  std::function<void(const std::string& did, const json::Json& state)> publish;
  // Object locks: renewing references after a new home.
  std::function<Neighbours&()> neighbours;
  // Whether a restricted zone the zone watcher has loaded binds the camera;
  // none: no zone does.
  std::function<bool(const std::string& did)> zone_binds = {};
};

class Ptz {
 public:
  explicit Ptz(PtzOptions options);
  ~Ptz();
  // No task starts after this; the worker calls it before its group is
  // gone.
  void Close();

  // Whether analysis of the camera must pause now. A camera without a
  // record gets one when its stored settings say it was left turned.
  bool Paused(const std::string& did);
  // The camera's record, made on first use.
  std::shared_ptr<PtzCam> CamOf(const std::string& did);
  // Restricted zones or armed locks watch the camera; a store failure
  // counts as needing home.
  bool NeedsHome(const std::string& did);

  // Binds its routes to b by route key; it must outlive the table.
  void BindRoutes(RouteBindings& b);
  void HandleGet(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleSettings(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleStep(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleMove(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleStop(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleHome(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleSetHome(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandlePresets(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandlePresetsPut(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandlePresetGoto(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  // The route prelude: the path's camera when it exists and turns; else
  // the refusal is answered and null returned.
  std::shared_ptr<PtzCam> CameraFor(httpserver::ResponseWriter& w, httpserver::Request& r);
  std::shared_ptr<PtzCam> Make(const std::string& did, PtzSaved saved);
  PtzStepFn ConnStep(const std::string& did);
  // Whether a restricted zone binds the camera (the zone watcher says).
  bool HasZones(const std::string& did);
  void RereferenceLocks(const std::string& did);
  void Start(std::function<void(std::stop_token)> fn);

  PtzOptions opts_;
  std::mutex start_mu_;
  bool closed_ = false;  // guarded by start_mu_
  std::mutex mu_;        // guards cams_ and unturned_
  std::map<std::string, std::shared_ptr<PtzCam>> cams_;
  // Cameras Paused found without record or stored settings: asked often
  // (every lock event and track), they are not read again.
  std::set<std::string> unturned_;
  // Made with the first record (guarded by mu_); last, so it stops before
  // the records and the rest go.
  std::unique_ptr<live::TimerQueue> timers_;
};

}  // namespace tavrel::worker
