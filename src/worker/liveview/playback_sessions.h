// Playback sessions: the owner or a shared viewer watches one camera's
// recordings from a chosen time at 1, 2, 4 or 8 times speed, with pause and
// seek. Each session is a recorded-video player delivered over WebRTC,
// either through a WebRTC session of its own (opened from the offer of the
// creating request) or through a "playback:<id>" data channel that the
// same viewer opens on any of its WebRTC sessions (the engine's playback
// hook, Stream below).
//
// A session of another viewer is indistinguishable from one that does not
// exist. At most kMaxSessions live at once; a shared account holds at most
// kMaxPerAccount of them, and the last place is kept for the owner. A
// session ends on DELETE, when nobody watched it for kIdleMs (checked every
// kTick by its watcher), when its own WebRTC session ends, or at CloseAll.
//
// Threads: handlers, the engine's hook and the watchers run concurrently;
// mu_ guards only the table and the places taken, and is never held while
// a player or a WebRTC session is made or closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/cancel.h"
#include "base/clock.h"
#include "httpserver/mux.h"
#include "worker/hub/task_group.h"
#include "worker/shares/viewer_entry.h"

namespace tavrel::live {
class RtcEngine;
class RtcSession;
struct PlaybackStream;
}  // namespace tavrel::live
namespace tavrel::recording {
class Manager;
class Player;
}  // namespace tavrel::recording
namespace tavrel::store {
class Store;
}

namespace tavrel::worker {

class RouteBindings;

struct PlaybackOptions {
  store::Store* store = nullptr;  // camera rows; required
  base::Clock* clock = nullptr;   // players and watchers; required
  // The recording manager, or null while recording is off.
  std::function<std::shared_ptr<recording::Manager>()> recorder;
  live::RtcEngine* rtc = nullptr;  // sessions of their own; required
  // Registers the viewer of a session's own WebRTC session.
  std::function<void(const std::shared_ptr<live::RtcSession>&, const ViewerEntry&)> track_viewer;
};

class Playbacks {
 public:
  static constexpr size_t kMaxSessions = 4;
  static constexpr size_t kMaxPerAccount = 2;
  static constexpr base::Millis kTick{5'000};
  static constexpr int64_t kIdleMs = 120'000;
  static constexpr size_t kMaxMid = 16;

  explicit Playbacks(PlaybackOptions options);
  // Closes every session and joins the watchers.
  ~Playbacks();
  Playbacks(const Playbacks&) = delete;
  Playbacks& operator=(const Playbacks&) = delete;

  // POST /v1/playback/sessions, GET, PATCH and DELETE
  // /v1/playback/sessions/{id}.
  // Binds its routes to b by route key; it must outlive the table.
  void BindRoutes(RouteBindings& b);
  void HandleCreate(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleGet(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleUpdate(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleDelete(httpserver::ResponseWriter& w, httpserver::Request& r);

  // The engine's playback hook: the session's stream and camera for a
  // channel opened on `asking` by the session's own viewer; throws
  // kErrNoPlayback otherwise.
  live::PlaybackStream Stream(const std::string& id, const live::RtcSession& asking);
  // Ends every session (before recording stops).
  void CloseAll();
  size_t Count();

 private:
  struct Session;
  struct Body;

  // The session of the path's {id} when the request's viewer may see it;
  // else answers 404 and gives none.
  std::shared_ptr<Session> SessionOf(httpserver::ResponseWriter& w, const httpserver::Request& r);
  // Takes a place for the account ("" for the owner); false when none is
  // free. Give it back with Release, or turn it into a session with Add.
  bool Reserve(const std::string& account);
  void Release(const std::string& account);
  void Add(const std::shared_ptr<Session>& s);
  // Opens the session's own WebRTC session from the offer; answers the
  // failure and closes the player when it cannot.
  bool OpenOwn(httpserver::ResponseWriter& w, const httpserver::Request& r, Session& s, const Body& body);
  void Watch(const std::shared_ptr<Session>& s, std::stop_token stop);
  void End(const std::shared_ptr<Session>& s);

  const PlaybackOptions opt_;
  std::mutex mu_;  // guards sessions_ and reserved_
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::map<std::string, size_t> reserved_;  // places taken by creations in progress, by account
  TaskGroup watchers_;  // last: joined before the rest goes
};

}  // namespace tavrel::worker
