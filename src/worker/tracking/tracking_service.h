// Camera tracking settings in the worker: GET and PUT
// /v1/cameras/{did}/tracking, the settings the analysis takes for a camera
// each time it sets the camera up, and the record of what it took, so a
// reply can say whether the analysis runs with exactly the stored text
// ("applied").
//
// Who may call: the route table decides: the owner, and a shared viewer
// whose grant gives the word "settings" on the camera. Threads: every method may run on any task; the analysis calls
// AnalysisTracking on its own tasks. One lock, applied_mu_, held for one
// map read or write, never across a store call or the analysis restart.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "analysis/pipeline_sink.h"
#include "httpserver/request.h"
#include "httpserver/response.h"
#include "store/store.h"

namespace tavrel::analysis {
class Service;
}

namespace tavrel::worker {

class RouteBindings;

// What the tracking settings use of the running analysis.
class TrackingAnalysis {
 public:
  virtual ~TrackingAnalysis() = default;
  // Sets the camera up anew, so that it reads its settings again; nothing
  // for a camera the analysis does not run.
  virtual void Restart(const std::string& did) = 0;
};

// The analysis service as TrackingAnalysis; null unless it runs its
// camera manager.
std::shared_ptr<TrackingAnalysis> ServiceTracking(std::shared_ptr<analysis::Service> service);

struct TrackingServiceOptions {
  store::Store* store = nullptr;
  // The running analysis; null (or none) while it does not run.
  std::function<std::shared_ptr<TrackingAnalysis>()> analysis = {};
  // The {did} path check: the camera id when it is normal and stored, else
  // none after answering 404 "no such camera" (the locks' check).
  std::function<std::optional<std::string>(httpserver::ResponseWriter&, const httpserver::Request&)> camera = {};
};

class TrackingService {
 public:
  explicit TrackingService(TrackingServiceOptions options);
  TrackingService(const TrackingService&) = delete;
  TrackingService& operator=(const TrackingService&) = delete;

  // Binds its routes to b by route key; it must outlive the table.
  void BindRoutes(RouteBindings& b);

  void HandleTracking(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleTrackingPut(httpserver::ResponseWriter& w, httpserver::Request& r);

  // The analysis' tracking callback: the camera's stored settings (the
  // default document when it stored none) with its effective animal
  // classes and its zones' regions, the text taken recorded as applied.
  // Not found, and nothing recorded, when the store fails or knows no such
  // camera; not found (the text still recorded) when it does not decode.
  std::pair<analysis::Tracking, bool> AnalysisTracking(const std::string& did);

  // Whether the analysis runs and last took exactly this text for the camera.
  bool TrackingApplied(const std::string& did, const std::string& text);

  // The reply body for the camera's settings text (empty: the default).
  // Throws json::DecodeError when the text is not a JSON object, and the
  // store's errors.
  json::Json WithApplied(const std::string& did, const std::string& text);

 private:
  std::shared_ptr<TrackingAnalysis> Analysis() const;

  TrackingServiceOptions opts_;
  store::Store& store_;

  std::mutex applied_mu_;
  // Camera id -> the exact text its analysis last took; overwritten, never
  // removed. Guarded by applied_mu_.
  std::map<std::string, std::string, std::less<>> applied_;
};

}  // namespace tavrel::worker
