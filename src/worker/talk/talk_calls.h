// The hub's two-way talk service: at most one call per camera, the four talk
// routes (GET, POST /v1/cameras/{did}/talk, PUT and DELETE
// /v1/cameras/{did}/talk/{cid}), opening the camera side of a call and the
// "talk" state each camera's viewers see.
//
// A share viewer's account is shown only to the owner and to that
// viewer's own party: the published state and the busy answer to anyone
// else say {"kind": "shared"} alone.
//
// Locks: the table's lock only finds, enters or removes calls; no session,
// speaker, store or state hub is called under it. A call's own locks come
// after it is released (talk_call.h).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json_fwd.h"
#include "httpserver/handler.h"
#include "worker/talk/talk_call.h"

namespace tavrel::store {
class Store;
}

namespace tavrel::worker {

class RouteBindings;

class TaskGroup;
class TalkCameras;

// The camera side of a call: the speaker, the consumer of the camera's
// sound (none when it cannot come) and how to open the speaker again.
struct TalkCameraSide {
  std::unique_ptr<provider::Speaker> speaker;
  std::shared_ptr<live::CameraSound> sound;
  TalkSpeakerOpen reopen;
};

// What the service needs of the hub; everything given outlives it.
struct TalkOptions {
  store::Store* store = nullptr;   // the cameras' rows and duplex levels
  TalkCameras* cameras = nullptr;  // speakers, streams and sessions
  base::Clock* clock = nullptr;
  TaskGroup* tasks = nullptr;
  // Hands a camera's "talk" state to its viewers; none without an engine.
  std::function<void(const std::string& did, const json::Json& state)> publish;
  // Stops speech on the camera's speaker (waits at most 1 s).
  std::function<void(const std::string& did)> interrupt;
};

class TalkCalls {
 public:
  explicit TalkCalls(TalkOptions options);
  ~TalkCalls();
  // No task starts after this.
  void Close();

  // The camera's current call, or null.
  std::shared_ptr<TalkCall> CallOf(const std::string& did);

  // Binds its routes to b by route key; it must outlive the table.
  void BindRoutes(RouteBindings& b);
  void HandleGet(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleStart(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleUpdate(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleEnd(httpserver::ResponseWriter& w, httpserver::Request& r);

  // Ends the call once: table, speaker, sound, log and the "talk" state.
  void EndCall(const std::shared_ptr<TalkCall>& call, const std::string& reason);

 private:
  // The path's camera when it exists for the requester and has a speaker;
  // else answers and returns none.
  std::optional<provider::Talk> CameraFor(httpserver::ResponseWriter& w, httpserver::Request& r);
  // The path's call when it is the requester's; else answers 404.
  std::shared_ptr<TalkCall> LoadCall(httpserver::ResponseWriter& w, httpserver::Request& r);
  TalkCameraSide OpenCameraSide(const std::shared_ptr<TalkCall>& call, const live::TalkLine& line);
  void Remove(const std::shared_ptr<TalkCall>& call);
  json::Json State(const std::string& did);
  void Publish(const std::string& did);
  void PublishEnded(const std::shared_ptr<TalkCall>& ended);
  void OnDuplex(const std::shared_ptr<TalkCall>& call, const DuplexInfo& info);
  void Start(std::function<void(std::stop_token)> fn);
  TalkCallEnv Env();
  // The calls' timer queue, started with the first call.
  live::TimerQueue& Timers();

  TalkOptions opts_;
  std::mutex start_mu_;
  bool closed_ = false;  // guarded by start_mu_
  std::mutex mu_;        // guards calls_
  std::map<std::string, std::shared_ptr<TalkCall>> calls_;
  std::mutex timers_mu_;  // guards timers_; last, so the queue stops first
  std::unique_ptr<live::TimerQueue> timers_;
};

}  // namespace tavrel::worker
