#include "worker/tracking/tracking_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "analysis/service.h"
#include "base/json.h"
#include "httpserver/mux.h"
#include "httpserver/recorder.h"
#include "store/cameras.h"
#include "store/db.h"
#include "store/locks.h"
#include "worker/hub/localviewer.h"
#include "worker/hub/routes.h"
#include "worker/hub/service_testing.h"
#include "worker/locks/lock_service.h"
#include "worker/shares/grant_testing.h"
#include "zones/track_zones.h"

namespace tavrel::worker {
namespace {

using json::Json;

constexpr char kCam[] = "rtsp:mine";
constexpr char kPath[] = "/v1/cameras/rtsp:mine/tracking";
constexpr char kShapeBody[] =
    R"({"enabled":true,"detect":{"person":true},"sensitivity":0.7,"zones":[{"id":"drive","name":"Drive",)"
    R"("color":"#30d158","include":[{"type":"rect","x":0.2,"y":0.2,"w":0.4,"h":0.4}]}]})";

// The analysis as the tracking settings see it: records each restart; Read
// is the restarted camera taking its settings through the callback.
class FakeAnalysis : public TrackingAnalysis {
 public:
  explicit FakeAnalysis(TrackingService*& service) : service_(service) {}
  void Restart(const std::string& did) override { restarts.push_back(did); }
  std::pair<analysis::Tracking, bool> Read(const std::string& did) { return service_->AnalysisTracking(did); }

  std::vector<std::string> restarts;

 private:
  TrackingService*& service_;
};

// One service over a store with the lock routes' camera check, its
// routes behind the kit's owner gate.
class TrackingServiceTest : public ServiceKit {
 protected:
  TrackingServiceTest() {
    AddCamera(Store(), kCam);
    locks_ = std::make_unique<LockService>(
        LockServiceOptions{.store = &Store(), .clock = &clock_, .data_dir = dir_ / "data"});
    tracking_ = std::make_unique<TrackingService>(TrackingServiceOptions{
        .store = &Store(),
        .analysis = [this]() -> std::shared_ptr<TrackingAnalysis> { return running_ ? analysis_ : nullptr; },
        .camera = [this](httpserver::ResponseWriter& w,
                         const httpserver::Request& r) { return locks_->LockCamera(w, r); }});
    service_ = tracking_.get();
    RouteBindings b;
    tracking_->BindRoutes(b);
    mux_ = GatedMux(b);
  }

  static void AddCamera(store::Store& s, const std::string& did) {
    store::SyncCameras(s, {store::Camera{.did = did, .name = did, .provider = "rtsp", .enabled = true}}, 1);
  }

  std::unique_ptr<LockService> locks_;
  std::unique_ptr<TrackingService> tracking_;
  TrackingService* service_ = nullptr;
  std::shared_ptr<FakeAnalysis> analysis_ = std::make_shared<FakeAnalysis>(service_);
  bool running_ = true;
};

TEST_F(TrackingServiceTest, APutRestartsTheCameraAndAppliedFollowsWhatTheAnalysisRead) {
  ApiReply got = Call("GET", kPath);
  ASSERT_EQ(got.status, 200) << got.text;
  EXPECT_EQ(got.body["applied"], false);  // the analysis has not set the camera up
  EXPECT_EQ(got.body["detect"]["animals_tracked"], Json::array());

  ASSERT_TRUE(analysis_->Read(kCam).second);
  EXPECT_EQ(Call("GET", kPath).body["applied"], true);  // the default document it read

  got = Call("PUT", kPath, kShapeBody);
  ASSERT_EQ(got.status, 200) << got.text;
  EXPECT_EQ(analysis_->restarts, std::vector<std::string>{kCam});
  EXPECT_EQ(got.body["applied"], false);  // restarted, not read yet
  const Json& zone = got.body["zones"][0];
  EXPECT_EQ(zone["color"], "#30D158");
  EXPECT_EQ(zone["polygon"], json::Parse("[[0.2,0.2],[0.6,0.2],[0.6,0.6],[0.2,0.6]]"));
  EXPECT_EQ(zone["shapes"].size(), 1u);

  const auto [t, found] = analysis_->Read(kCam);
  ASSERT_TRUE(found);
  EXPECT_TRUE(t.enabled && t.person && !t.vehicle);
  EXPECT_EQ(t.sensitivity, 0.7);
  ASSERT_EQ(t.zones.size(), 1u);
  EXPECT_EQ(t.zones[0].id, "drive");
  EXPECT_TRUE(t.zones[0].region && t.zones[0].region->Contains(0.3, 0.3));
  EXPECT_EQ(Call("GET", kPath).body["applied"], true);
  // What was read is the stored text itself.
  EXPECT_TRUE(tracking_->TrackingApplied(kCam, store::GetTracking(Store(), kCam)));
  EXPECT_EQ(analysis_->restarts.size(), 1u);

  // Stopped analysis: nothing counts as applied, nothing restarts.
  running_ = false;
  EXPECT_EQ(Call("GET", kPath).body["applied"], false);
  EXPECT_EQ(Call("PUT", kPath, kShapeBody).status, 200);
  EXPECT_EQ(analysis_->restarts.size(), 1u);
}

TEST_F(TrackingServiceTest, NothingIsRecordedForACameraTheStoreDoesNotKnow) {
  EXPECT_FALSE(analysis_->Read("rtsp:nosuch").second);
  EXPECT_FALSE(tracking_->TrackingApplied("rtsp:nosuch", std::string(zones::kDefaultTracking)));
  // An undecodable stored text is recorded but not handed over.
  store::SetTracking(Store(), kCam, "[1]");
  EXPECT_FALSE(analysis_->Read(kCam).second);
  EXPECT_TRUE(tracking_->TrackingApplied(kCam, "[1]"));
}

TEST_F(TrackingServiceTest, RefusalsAnswerInTheirOrderAndStoreNothing) {
  struct Case {
    const char* name;
    std::string method, path, body;
    int status;
    std::string code, message;
  };
  const std::string nine = R"({"zones":[1,2,3,4,5,6,7,8,9]})";
  const std::vector<Case> cases = {
      {"camera id not normal", "GET", "/v1/cameras/mihome:123/tracking", "", 404, "not_found", "no such camera"},
      {"unknown camera", "GET", "/v1/cameras/rtsp:other/tracking", "", 404, "not_found", "no such camera"},
      {"unknown camera on PUT", "PUT", "/v1/cameras/rtsp:other/tracking", "{}", 404, "not_found", "no such camera"},
      {"the body is read before the camera", "PUT", "/v1/cameras/rtsp:other/tracking", R"({"applied":false})", 422,
       "invalid_request", "unknown field or wrong type in the request"},
      {"not JSON", "PUT", kPath, "{", 400, "bad_json", "request body is not valid JSON"},
      {"a number past a double", "PUT", kPath, R"({"sensitivity":1e400})", 400, "bad_json",
       "request body is not valid JSON"},
      {"nine zones", "PUT", kPath, nine, 422, "invalid_request",
       "sensitivity 0..1, night from/to HH:MM, at most 8 zones"},
      {"a bad shape", "PUT", kPath, R"({"zones":[{"id":"a","name":"A","polygon":[[0,0],[1,1]]}]})", 422,
       "invalid_shape", "a polygon has 3 to 32 points"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ApiReply got = Call(c.method, c.path, c.body);
    EXPECT_EQ(got.status, c.status) << got.text;
    EXPECT_EQ(got.body["error"]["code"], c.code);
    EXPECT_EQ(got.body["error"]["message"], c.message);
  }
  EXPECT_EQ(store::GetTracking(Store(), kCam), "");
  EXPECT_TRUE(analysis_->restarts.empty());
}

TEST_F(TrackingServiceTest, StoreFailuresAreInternalErrors) {
  Store().Run([](store::Db& db) {
    db.Exec("CREATE TRIGGER no_tracking BEFORE UPDATE OF tracking ON cameras BEGIN SELECT RAISE(ABORT, 'x'); END");
  });
  ApiReply got = Call("PUT", kPath, kShapeBody);
  EXPECT_EQ(got.status, 500);
  EXPECT_EQ(got.body["error"]["code"], "internal");
  EXPECT_TRUE(analysis_->restarts.empty());
  // A stored text that is not an object cannot be shown.
  Store().Run([](store::Db& db) { db.Exec("DROP TRIGGER no_tracking"); });
  store::SetTracking(Store(), kCam, "[]");
  EXPECT_EQ(Call("GET", kPath).status, 500);
}

TEST(ServiceTrackingTest, OnlyARunningCameraManagerCounts) {
  EXPECT_EQ(ServiceTracking(nullptr), nullptr);
  // Without a vision set-up the service reports only: no camera manager.
  std::shared_ptr<analysis::Service> reporting = analysis::Service::New(analysis::ServiceConfig{});
  ASSERT_FALSE(reporting->Running());
  EXPECT_EQ(ServiceTracking(reporting), nullptr);
}

// Who reaches the two routes, through the real handlers on the API
// listener's gate and the session channel's guest.
enum class Who { kNoCertificate, kUnknownKey, kDevice, kAccount, kViewer, kOtherCameraViewer, kNoWordViewer, kGuest };

struct AuthRow {
  Who caller;
  const char* method;
  const char* path;
  const char* body;
  int status;
};

class TrackingAuthorisation : public ::testing::Test, public testing::GrantFixture {
 protected:
  TrackingAuthorisation() {
    AddCamera("rtsp:mine");
    AddCamera("rtsp:other");
    Share(viewer_.Public(), {"rtsp:mine", "rtsp:other"}, {"live", "settings"}, "g-settings");
    Share(other_viewer_.Public(), {"rtsp:other"}, {"live", "settings"}, "g-other");
    Share(live_viewer_.Public(), {"rtsp:mine"}, {"alerts", "live", "playback"}, "g-live");
    owner.PublishAccount(std::make_shared<const OwnerAccount>(OwnerAccount{account_.Public(), "acct"}));
    locks_ = std::make_unique<LockService>(
        LockServiceOptions{.store = store.get(), .clock = &clock, .data_dir = dir / "data"});
    tracking_ = std::make_unique<TrackingService>(
        TrackingServiceOptions{.store = store.get(),
                               .analysis = {},
                               .camera = [this](httpserver::ResponseWriter& w, const httpserver::Request& r) {
                                 return locks_->LockCamera(w, r);
                               }});
    RouteBindings b;
    tracking_->BindRoutes(b);
    api_ = std::make_unique<httpserver::Mux>(
        httpserver::MuxOptions{.listener = "api",
                               .viewer_check =
                                   [this](httpserver::ResponseWriter& w, httpserver::Request& r) {
                                     return ClassifyLocal(w, r, ctx, owner, testing::kWorkerId);
                                   },
                               .clock = &clock},
        ApiRoutes(b));
    channel_ = std::make_unique<httpserver::Mux>(httpserver::MuxOptions{.listener = "api-channel", .clock = &clock},
                                                 ApiRoutes(b));
  }

  httpserver::ResponseRecorder Call(const AuthRow& row) {
    httpserver::Request r;
    r.method = row.method;
    r.target = r.path = row.path;
    const std::string body = row.body;
    if (!body.empty()) r.headers.Set("Content-Type", "application/json");
    const httpserver::Mux* mux = api_.get();
    switch (row.caller) {
      case Who::kNoCertificate: break;
      case Who::kUnknownKey: r.client_key = stranger_.Public(); break;
      case Who::kDevice: r.client_key = owner_key.Public(); break;
      case Who::kAccount: r.client_key = account_.Public(); break;
      case Who::kViewer: r.client_key = viewer_.Public(); break;
      case Who::kOtherCameraViewer: r.client_key = other_viewer_.Public(); break;
      case Who::kNoWordViewer: r.client_key = live_viewer_.Public(); break;
      case Who::kGuest:
        r.SetValue(Caller{Role::kGuest, {}, Credential::kNone, nullptr, true});
        mux = channel_.get();
        break;
    }
    const uint64_t limit = mux->Prepare(r);
    r.SetBody(body, body.size() > limit);
    httpserver::ResponseRecorder w;
    mux->Serve(w, r);
    return w;
  }

  sharing::testing::TestKey viewer_, other_viewer_, live_viewer_, stranger_, account_;
  std::unique_ptr<LockService> locks_;
  std::unique_ptr<TrackingService> tracking_;
  std::unique_ptr<httpserver::Mux> api_, channel_;
};

constexpr char kGet[] = "GET";
constexpr char kPut[] = "PUT";
constexpr char kMine[] = "/v1/cameras/rtsp:mine/tracking";
constexpr char kBody[] = R"({"enabled":true,"sensitivity":0.4})";

TEST_F(TrackingAuthorisation, EveryCallerOnBothRoutes) {
  const std::vector<AuthRow> rows = {
      {Who::kNoCertificate, kGet, kMine, "", 403},    {Who::kUnknownKey, kGet, kMine, "", 403},
      {Who::kDevice, kGet, kMine, "", 200},           {Who::kAccount, kGet, kMine, "", 200},
      {Who::kViewer, kGet, kMine, "", 200},           {Who::kOtherCameraViewer, kGet, kMine, "", 404},
      {Who::kNoWordViewer, kGet, kMine, "", 403},     {Who::kGuest, kGet, kMine, "", 403},
      {Who::kNoCertificate, kPut, kMine, kBody, 403}, {Who::kUnknownKey, kPut, kMine, kBody, 403},
      {Who::kDevice, kPut, kMine, kBody, 200},        {Who::kAccount, kPut, kMine, kBody, 200},
      {Who::kViewer, kPut, kMine, kBody, 200},        {Who::kOtherCameraViewer, kPut, kMine, kBody, 404},
      {Who::kNoWordViewer, kPut, kMine, kBody, 403},  {Who::kGuest, kPut, kMine, kBody, 403},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " caller " + std::to_string(static_cast<int>(row.caller)));
    store::SetTracking(*store, "rtsp:mine", "");
    const httpserver::ResponseRecorder w = Call(row);
    EXPECT_EQ(w.status(), row.status) << w.body();
    // A refused PUT stores nothing.
    const bool stored = !store::GetTracking(*store, "rtsp:mine").empty();
    EXPECT_EQ(stored, row.method == kPut && row.status == 200);
    if (row.status == 200) {
      EXPECT_EQ(json::Parse(w.body())["sensitivity"], row.method == kPut ? 0.4 : 0.5);
    }
  }
}

}  // namespace
}  // namespace tavrel::worker
