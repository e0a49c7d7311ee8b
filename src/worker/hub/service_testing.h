// Test kit for one feature service: what the hub would hand it (a store in
// a fresh directory, a fake clock, a task group) and a mux over the
// service's own route bindings whose gate gives every request the role
// chosen, with the reply helpers. A feature's test builds its service over
// this with fakes for its neighbours, never the whole hub; CameraApiTest
// (api_testing.h) builds the whole hub on the same kit.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "httpserver/mux.h"
#include "httpserver/recorder.h"
#include "live/test_helpers.h"
#include "provider/provider.h"
#include "store/cameras.h"
#include "store/store.h"
#include "testkit/tempdir.h"
#include "worker/cameras/camera_records.h"
#include "worker/hub/principal.h"
#include "worker/hub/routes.h"
#include "worker/hub/task_group.h"
#include "worker/shares/grantview.h"

namespace tavrel::worker {

// A scripted camera connection with one H.264 video track.
inline std::shared_ptr<live::testing::TestProducer> VideoProducer() {
  return std::make_shared<live::testing::TestProducer>(std::vector<live::Media>{
      live::testing::RecvMedia("video", {live::testing::VideoCodec("H264", "", live::Codec::kWholeAccessUnits)})});
}

inline constexpr char kFingerprint[] =
    "sha-256 AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99";

// A browser-like offer of `video` receive-only H.264 m-lines (mids "0"..)
// and one audio m-line after them.
inline std::string Offer(int video, const std::string& ufrag = "abcd", const std::string& fingerprint = kFingerprint) {
  std::string s = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  for (int i = 0; i <= video; ++i) {
    const bool audio = i == video;
    s += audio ? "m=audio 9 UDP/TLS/RTP/SAVPF 8\r\n" : "m=video 9 UDP/TLS/RTP/SAVPF 102\r\n";
    s += "c=IN IP4 0.0.0.0\r\na=mid:" + std::to_string(i) + "\r\na=ice-ufrag:" + ufrag +
         "\r\na=ice-pwd:0123456789abcdefghijkl\r\na=setup:actpass\r\na=rtcp-mux\r\na=fingerprint:" + fingerprint +
         "\r\na=recvonly\r\n";
    s += audio ? "a=rtpmap:8 PCMA/8000\r\n"
               : "a=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1;profile-level-id=42e01f\r\n";
  }
  return s;
}

// Stamps the request with a principal of the role; a viewer's grant is the
// account's, with perms, over the cameras, and has the id given.
inline void StampCaller(httpserver::Request& r, Role role, const std::vector<std::string>& cameras,
                        const std::string& account, std::vector<std::string> perms, store::Store& s,
                        base::Clock& clock, const std::string& grant_id = "") {
  std::shared_ptr<const GrantView> view;
  if (role == Role::kViewer) {
    sharing::Grant g;
    g.id = grant_id;
    g.account_id = account;
    g.perms = std::move(perms);
    view = std::make_shared<const GrantView>(ViewerContext{&s, {}, &clock}, g, "local", 0);
  }
  r.SetValue(Caller{role, cameras, Credential::kNone, view});
}

struct ApiReply {
  int status = 0;
  std::string text;
  json::Json body;  // null when the text is not JSON
};

// Public throughout, so peer tests can drive one from inside a namespace.
class ServiceKit : public ::testing::Test {
 public:
  ServiceKit() { setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1); }
  // Stops and joins the kit's tasks before the service's fixture goes.
  ~ServiceKit() override {
    tasks_.Stop();
    tasks_.Join();
  }

  // The store the service and the callers' grants read: the kit's own,
  // opened on first use in its directory; the whole hub's in CameraApiTest.
  virtual store::Store& Store() {
    if (!store_) store_ = store::Store::Open(dir_ / "data");
    return *store_;
  }

  // A mux over the handlers whose gate gives every request the role chosen.
  std::unique_ptr<httpserver::Mux> GatedMux(const RouteBindings& bindings) {
    return std::make_unique<httpserver::Mux>(
        httpserver::MuxOptions{.listener = "api",
                               .viewer_check =
                                   [this](httpserver::ResponseWriter&, httpserver::Request& r) {
                                     // A viewer's grant has the words its tests use.
                                     StampCaller(r, role_, viewer_cameras_, viewer_account_, viewer_perms_, Store(),
                                                 clock_, viewer_grant_);
                                     return true;
                                   }},
        ApiRoutes(bindings));
  }

  ApiReply Call(const std::string& method, const std::string& target, const std::string& body = "") {
    return ServeOn(*mux_, method, target, body);
  }

  // The whole reply, headers included; the target may carry a query.
  static httpserver::ResponseRecorder Record(const httpserver::Mux& mux, const std::string& method,
                                             const std::string& target, const std::string& body = "") {
    httpserver::Request r;
    r.method = method;
    r.target = target;
    const size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    if (!body.empty()) r.headers.Set("Content-Type", "application/json");
    const uint64_t limit = mux.Prepare(r);
    r.SetBody(body, body.size() > limit);
    httpserver::ResponseRecorder w;
    mux.Serve(w, r);
    return w;
  }

  static ApiReply ServeOn(const httpserver::Mux& mux, const std::string& method, const std::string& target,
                          const std::string& body) {
    httpserver::ResponseRecorder w = Record(mux, method, target, body);
    ApiReply reply{w.status(), w.body(), nullptr};
    try {
      if (!w.body().empty()) reply.body = json::Parse(w.body());
    } catch (const std::exception&) {
    }
    return reply;
  }

  // A Mi Home camera as the provider reports it.
  static provider::Camera MiCamera(const std::string& did, const std::string& ip, bool online,
                                   const std::string& region = "cn") {
    provider::Camera c;
    c.did = did;
    c.name = "Cam " + did;
    c.model = "chuangmi.camera.v1";
    c.ip = ip;
    c.online = online;
    c.region = region;
    return c;
  }

  // A camera row of the Mi Home provider, as a refresh would write it.
  void PutMiCamera(const std::string& did, const std::string& ip, bool enabled, const std::string& region = "cn") {
    store::SyncProviderCameras(Store(), "mihome", {RowOf(MiCamera(did, ip, false, region), "mihome")}, true, 1);
    if (enabled) store::UpdateCamera(Store(), did, {.enabled = true}, 1);
  }

  testkit::TempDir dir_;
  base::FakeClock clock_;
  TaskGroup tasks_;  // the service's background tasks
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<httpserver::Mux> mux_;
  Role role_ = Role::kOwner;
  std::vector<std::string> viewer_cameras_;                       // the grant of a kViewer role
  std::string viewer_account_;                                    // its account
  std::vector<std::string> viewer_perms_ = {"live", "settings"};  // its permission words
  std::string viewer_grant_;                                      // its grant's id
};

}  // namespace tavrel::worker
