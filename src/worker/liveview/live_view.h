// The viewers' live view: the live sessions of the API listener (create,
// read, retarget, ICE restart, close; at most 4 at once), still pictures
// of a camera (a keyframe as JPEG or raw), the owner's two layouts and the
// events' thumbnails. It binds those routes (BindRoutes); the recorded-
// video sessions are Playbacks' (playback_sessions.h).
//
// It owns the live table and its lock. What it needs of the hub comes in
// LiveViewOptions: the store, the clock, the task group, the cameras as
// CameraAccess, the WebRTC engine, and hooks for the shares, the viewer
// registry, the relay host's sessions and the state hub. Everything given
// must outlive the service.
//
// Threads: any. The live lock only reads or swaps table entries; the
// engine, the sessions, the cameras and every hook are called with it
// released.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/encoding.h"
#include "base/json.h"
#include "httpserver/handler.h"
#include "worker/hub/neighbours.h"
#include "worker/media/keyframe_picture.h"
#include "worker/shares/grantview.h"
#include "worker/shares/viewer_entry.h"

namespace tavrel::cloud {
class RelaySessions;
}
namespace tavrel::live {
class RtcEngine;
class RtcSession;
class Stream;
}  // namespace tavrel::live
namespace tavrel::store {
class Store;
}

namespace tavrel::worker {

class CameraAccess;
class RouteBindings;
class TaskGroup;

struct LiveViewOptions {
  store::Store* store = nullptr;  // cameras, layouts, events
  base::Clock* clock = nullptr;
  std::filesystem::path data_dir;  // where event snapshots and thumbnails lie
  TaskGroup* tasks = nullptr;      // each session's watch for its end
  CameraAccess* cameras = nullptr;
  live::RtcEngine* engine = nullptr;
  ViewerContext viewers;  // what a shared viewer's session view reads
  // A shared viewer's stream source: cameras the view allows while usable.
  std::function<std::function<std::shared_ptr<live::Stream>(const std::string&, const std::string&)>(
      std::shared_ptr<const GrantView> view)>
      shared_source;
  // Registers an opened session with the viewer registry.
  std::function<void(const std::shared_ptr<live::RtcSession>&, const ViewerEntry&)> track;
  // The relay host's remote sessions; null while no host runs.
  std::function<cloud::RelaySessions*()> relay_sessions;
  // The state hub and the features built elsewhere; asked at each use.
  std::function<std::shared_ptr<Neighbours>()> neighbours;
};

class LiveView {
 public:
  explicit LiveView(LiveViewOptions options);
  LiveView(const LiveView&) = delete;
  LiveView& operator=(const LiveView&) = delete;

  void BindRoutes(RouteBindings& b);

  // --- Live sessions (live_sessions.cpp) ---
  // Takes every live session out of the table and closes it with reason.
  void CloseLiveSessions(const std::string& reason);
  size_t LiveSessionCount();
  // The live sessions now, copied out of the table.
  std::vector<std::shared_ptr<live::RtcSession>> LiveSessions();
  // Whether the session is one of the table's.
  bool Holds(const std::shared_ptr<live::RtcSession>& session);
  // The live session of the id when it belongs to the asker's party (null
  // asker: the owner); else null.
  std::shared_ptr<live::RtcSession> LiveSession(const std::string& id, const GrantView* asker);
  // LiveSession, else the relay host's session of the id, on the same terms.
  std::shared_ptr<live::RtcSession> LiveOrRelaySession(const std::string& id, const GrantView* asker);

  // --- Pictures (snapshots.cpp) ---
  using Picture = KeyframePicture;
  // The latest keyframe of the running stream, else of the HD stream
  // (waiting at most 10 s or until stop), decoded by ffmpeg and scaled to
  // width when it is above 0. Leaves no consumer on the stream.
  Picture KeyframeJPEG(std::stop_token stop, const std::string& camera_id, int width);

 private:
  // live_sessions.cpp
  void HandleLiveCreate(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleLiveGet(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleLiveUpdate(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleLiveDelete(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleLiveRestart(httpserver::ResponseWriter& w, httpserver::Request& r);
  // The path's live session when it belongs to the request's party.
  std::shared_ptr<live::RtcSession> LiveSessionOf(const httpserver::Request& r);
  // snapshots.cpp
  void HandleCameraSnapshot(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleCameraKeyframe(httpserver::ResponseWriter& w, httpserver::Request& r);
  // A valid camera id in normal form whose row exists and is enabled; else
  // answers 404 "no such camera" and false.
  bool ViewableCamera(httpserver::ResponseWriter& w, const std::string& camera_id);
  // thumb_routes.cpp
  void HandleEventThumb(httpserver::ResponseWriter& w, httpserver::Request& r);
  // layout_routes.cpp
  void HandleLayouts(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleLayoutPut(httpserver::ResponseWriter& w, httpserver::Request& r);
  // The stored layout of a class, or its default when none is stored, it
  // cannot be read or it is not JSON.
  json::Json StoredLayout(const std::string& layout_class);

  LiveViewOptions opts_;
  store::Store& store_;
  base::Clock& clock_;
  CameraAccess& cameras_;

  // The live lock: guards the viewers' live sessions by id, and the places
  // taken by creates whose session the engine is still opening (at most 4
  // both).
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<live::RtcSession>> live_;
  size_t live_reserved_ = 0;
};

}  // namespace tavrel::worker
