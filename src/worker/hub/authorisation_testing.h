// The API listener's authorisation table as the local sharing rules make
// it: every route for every kind of caller (no certificate, an unknown key,
// viewers of another camera, of live view alone and of every word, the
// owner's device and the owner's account), with the route sets typed here
// apart from the code's own. The fixture serves the routes with a stub
// handler that counts the requests that reach it; Expected tells what each
// caller gets.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "httpserver/mux.h"
#include "httpserver/recorder.h"
#include "worker/hub/localviewer.h"
#include "worker/hub/routes.h"
#include "worker/shares/grant_testing.h"

namespace tavrel::worker::testing {

using Keys = std::set<std::string>;

// The route sets as the sharing rules list them, typed here apart from the
// code's own sets.
const Keys kViewerRoutes = {
    "GET /v1/worker",
    "GET /v1/cameras",
    "GET /v1/layouts",
    "GET /v1/events",
    "GET /v1/events/{id}",
    "GET /v1/events/{id}/snapshot",
    "GET /v1/events/{id}/clip",
    "GET /v1/recordings/{did}/timeline",
    "GET /v1/recordings/{did}/days",
    "GET /v1/recordings/{did}/export",
    "GET /v1/events/summary",
    "GET /v1/stats",
    "GET /v1/events/{id}/thumb",
    "GET /v1/events/{id}/timeline",
    "GET /v1/events/{id}/thumbnails",
    "GET /v1/events/{id}/frame",
    "GET /v1/cameras/{did}/snapshot",
    "GET /v1/cameras/{did}/keyframe",
    "POST /v1/playback/sessions",
    "GET /v1/playback/sessions/{id}",
    "PATCH /v1/playback/sessions/{id}",
    "DELETE /v1/playback/sessions/{id}",
};
const Keys kLiveSessionRoutes = {"POST /v1/live/sessions", "GET /v1/live/sessions/{id}", "PATCH /v1/live/sessions/{id}",
                                 "DELETE /v1/live/sessions/{id}"};
// Opened by their words; with every word, all of them.
const Keys kWordRoutes = {
    // rules
    "GET /v1/rules", "POST /v1/rules", "GET /v1/rules/{id}", "PUT /v1/rules/{id}", "DELETE /v1/rules/{id}",
    "POST /v1/rules/{id}/test", "GET /v1/rules/{id}/runs",
    // people
    "GET /v1/people", "POST /v1/people", "GET /v1/people/{pid}", "PATCH /v1/people/{pid}",
    "GET /v1/people/{pid}/samples", "GET /v1/samples/{sid}/thumb", "GET /v1/samples/{sid}/skeleton",
    "POST /v1/people/{pid}/samples/capture", "POST /v1/people/{pid}/guided", "GET /v1/guided/{gsid}/events",
    "POST /v1/guided/{gsid}/trust", "POST /v1/guided/{gsid}/finish", "DELETE /v1/guided/{gsid}",
    "GET /v1/people/{pid}/selftest", "POST /v1/events/{id}/feedback", "GET /v1/events/{id}/faces",
    "GET /v1/events/{id}/faces/{fid}/thumb", "GET /v1/events/{id}/people", "GET /v1/events/{id}/people/{tid}/body",
    "POST /v1/events/{id}/people/tags", "GET /v1/events/{id}/people/frames",
    "GET /v1/events/{id}/people/frames/{fid}/thumb", "POST /v1/events/tags",
    // alerts
    "GET /v1/restricted-zones", "GET /v1/restricted-zones/presets", "GET /v1/restricted-zones/{rzid}",
    "PUT /v1/restricted-zones/{rzid}/state", "GET /v1/restricted-zones/{rzid}/incidents", "GET /v1/incidents",
    "GET /v1/incidents/{iid}", "POST /v1/incidents/{iid}/ack",
    // settings
    "PUT /v1/cameras/{did}", "GET /v1/cameras/{did}/tracking", "PUT /v1/cameras/{did}/tracking",
    "GET /v1/cameras/{did}/alarm-listening", "PUT /v1/cameras/{did}/alarm-listening", "POST /v1/restricted-zones",
    "PUT /v1/restricted-zones/{rzid}", "DELETE /v1/restricted-zones/{rzid}",
    // notify or alerts
    "GET /v1/devices/{device_id}/notify-key", "PUT /v1/devices/{device_id}/notify-key",
    "DELETE /v1/devices/{device_id}/notify-key", "POST /v1/devices/{device_id}/seen", "PUT /v1/cameras/{did}/mute",
    "DELETE /v1/cameras/{did}/mute", "POST /v1/alerts/{id}/ack",
    // live with alerts: talk
    "GET /v1/cameras/{did}/talk", "POST /v1/cameras/{did}/talk", "PUT /v1/cameras/{did}/talk/{cid}",
    "DELETE /v1/cameras/{did}/talk/{cid}",
    // live with settings: PTZ
    "GET /v1/cameras/{did}/ptz", "PUT /v1/cameras/{did}/ptz", "POST /v1/cameras/{did}/ptz/step",
    "POST /v1/cameras/{did}/ptz/move", "POST /v1/cameras/{did}/ptz/stop", "POST /v1/cameras/{did}/ptz/home",
    "PUT /v1/cameras/{did}/ptz/home", "GET /v1/cameras/{did}/ptz/presets", "PUT /v1/cameras/{did}/ptz/presets",
    "POST /v1/cameras/{did}/ptz/presets/{pid}/goto"};

const std::vector<std::string> kAllWords = {"alerts", "live",     "names", "notify",
                                            "people", "playback", "rules", "settings"};

enum class Who { kNoCertificate, kUnknownKey, kOtherCameraViewer, kLiveViewer, kAllWordsViewer, kDevice, kAccount };

struct Cell {
  bool reached;
  int status;
};

class AuthorisationMatrix : public ::testing::Test, public GrantFixture {
 protected:
  AuthorisationMatrix() {
    AddCamera("rtsp:mine");
    AddCamera("rtsp:other");
    Share(live_viewer_.Public(), {"rtsp:mine"}, {"live"}, "g-live");
    Share(all_viewer_.Public(), {"rtsp:mine"}, kAllWords, "g-all");
    owner.PublishAccount(std::make_shared<const OwnerAccount>(OwnerAccount{account_.Public(), "acct"}));
    httpserver::MuxOptions options{
        .listener = "api",
        .viewer_check = [this](httpserver::ResponseWriter& w,
                               httpserver::Request& r) { return ClassifyLocal(w, r, ctx, owner, kWorkerId); },
        .clock = &clock};
    mux_ = std::make_shared<httpserver::Mux>(std::move(options),
                                             ApiRoutes({}, [this](httpserver::ResponseWriter& w, httpserver::Request&) {
                                               ++reached_;
                                               w.WriteHeader(200);
                                             }));
  }

  // The caller's key (none without a certificate), and the camera it asks for.
  const sharing::testing::TestKey* KeyOf(Who who) const {
    switch (who) {
      case Who::kNoCertificate: return nullptr;
      case Who::kUnknownKey: return &stranger_;
      case Who::kOtherCameraViewer:
      case Who::kAllWordsViewer: return &all_viewer_;
      case Who::kLiveViewer: return &live_viewer_;
      case Who::kDevice: return &owner_key;
      case Who::kAccount: return &account_;
    }
    return nullptr;
  }
  static std::string CameraOf(Who who) { return who == Who::kOtherCameraViewer ? "rtsp:other" : "rtsp:mine"; }

  Cell Call(const ApiRow& row, Who who) {
    const sharing::testing::TestKey* k = KeyOf(who);
    const base::Bytes key = k != nullptr ? k->Public() : base::Bytes{};
    const std::string did = CameraOf(who);
    const int before = reached_;
    httpserver::ResponseRecorder w = ServeKeyed(*mux_, row.method, FilledPath(row.path, did), key);
    return {reached_ > before, w.status()};
  }

  sharing::testing::TestKey live_viewer_, all_viewer_, stranger_, account_;
  std::shared_ptr<httpserver::Mux> mux_;
  std::atomic<int> reached_{0};  // the handler may run on a server's threads
};

inline constexpr Who kCallers[] = {Who::kNoCertificate, Who::kUnknownKey,     Who::kOtherCameraViewer,
                                   Who::kLiveViewer,    Who::kAllWordsViewer, Who::kDevice,
                                   Who::kAccount};

// The routes a viewer's grant opens on the local listener.
inline const Keys& LocalRoutes() {
  static const Keys local = [] {
    Keys k = kViewerRoutes;
    k.erase("GET /v1/layouts");
    k.insert(kLiveSessionRoutes.begin(), kLiveSessionRoutes.end());
    return k;
  }();
  return local;
}

// Whether a caller's request on a row reaches its handler, and the status
// of the refusal when it does not.
inline Cell Expected(const ApiRow& row, Who who) {
  const Keys& local = LocalRoutes();
  const std::string key = std::string(row.method) + " " + std::string(row.path);
  const bool names_camera = key.find("{did}") != std::string::npos;
  const bool shared_route = local.count(key) != 0;
  const bool word_route = kWordRoutes.count(key) != 0;
  switch (who) {
    case Who::kNoCertificate:
    case Who::kUnknownKey: return {false, 403};
    case Who::kOtherCameraViewer:
      return {(shared_route || word_route) && !names_camera, (shared_route || word_route) ? 404 : 403};
    case Who::kLiveViewer: return {shared_route, 403};
    case Who::kAllWordsViewer: return {shared_route || word_route, 403};
    case Who::kDevice:
    case Who::kAccount: return {true, 0};
  }
  return {false, 0};
}

}  // namespace tavrel::worker::testing
