#include "worker/hub/localviewer.h"

#include <gtest/gtest.h>

#include <set>

#include "httpserver/mux.h"
#include "httpserver/recorder.h"
#include "worker/hub/routes.h"
#include "worker/shares/grant_testing.h"

namespace tavrel::worker {
namespace {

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
const Keys kLiveSessionRoutes = {"POST /v1/live/sessions", "GET /v1/live/sessions/{id}",
                                 "PATCH /v1/live/sessions/{id}", "DELETE /v1/live/sessions/{id}"};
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

class AuthorisationMatrix : public ::testing::Test, public testing::GrantFixture {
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
                               httpserver::Request& r) { return ClassifyLocal(w, r, ctx, owner, testing::kWorkerId); },
        .clock = &clock};
    mux_ = std::make_unique<httpserver::Mux>(
        std::move(options), ApiRoutes({}, [this](httpserver::ResponseWriter& w, httpserver::Request&) {
          ++reached_;
          w.WriteHeader(200);
        }));
  }

  Cell Call(const ApiRow& row, Who who) {
    base::Bytes key;
    std::string did = "rtsp:mine";
    switch (who) {
      case Who::kNoCertificate:
        break;
      case Who::kUnknownKey:
        key = stranger_.Public();
        break;
      case Who::kOtherCameraViewer:
        key = all_viewer_.Public();
        did = "rtsp:other";
        break;
      case Who::kLiveViewer:
        key = live_viewer_.Public();
        break;
      case Who::kAllWordsViewer:
        key = all_viewer_.Public();
        break;
      case Who::kDevice:
        key = owner_key.Public();
        break;
      case Who::kAccount:
        key = account_.Public();
        break;
    }
    const int before = reached_;
    httpserver::ResponseRecorder w = testing::ServeKeyed(*mux_, row.method, testing::FilledPath(row.path, did), key);
    return {reached_ > before, w.status()};
  }

  sharing::testing::TestKey live_viewer_, all_viewer_, stranger_, account_;
  std::unique_ptr<httpserver::Mux> mux_;
  int reached_ = 0;
};

TEST_F(AuthorisationMatrix, EveryRouteForEveryCaller) {
  Keys local = kViewerRoutes;
  local.erase("GET /v1/layouts");
  local.insert(kLiveSessionRoutes.begin(), kLiveSessionRoutes.end());
  ASSERT_EQ(local.size(), 25u);

  int cells = 0, allowed = 0;
  for (const auto& row : ApiRows()) {
    const std::string key = std::string(row.method) + " " + std::string(row.path);
    const bool names_camera = key.find("{did}") != std::string::npos;
    const bool shared_route = local.count(key) != 0;
    const bool word_route = kWordRoutes.count(key) != 0;
    struct Expect {
      Who who;
      bool reach;
      int status;  // when refused
    } expect[] = {
        {Who::kNoCertificate, false, 403},
        {Who::kUnknownKey, false, 403},
        {Who::kOtherCameraViewer, (shared_route || word_route) && !names_camera,
         (shared_route || word_route) ? 404 : 403},
        {Who::kLiveViewer, shared_route, 403},
        {Who::kAllWordsViewer, shared_route || word_route, 403},
        {Who::kDevice, true, 0},
        {Who::kAccount, true, 0},
    };
    for (const auto& e : expect) {
      Cell cell = Call(row, e.who);
      ++cells;
      allowed += e.reach;
      EXPECT_EQ(cell.reached, e.reach) << key << " caller " << static_cast<int>(e.who);
      if (!e.reach) {
        EXPECT_EQ(cell.status, e.status) << key << " caller " << static_cast<int>(e.who);
      }
    }
  }
  EXPECT_EQ(cells, static_cast<int>(ApiRows().size()) * 7);
  EXPECT_GT(allowed, 0);
}

TEST_F(AuthorisationMatrix, AKeptAliveViewerLosesItsRightsAtTheNextRequest) {
  const ApiRow* events = nullptr;
  for (const auto& row : ApiRows()) {
    if (row.method == "GET" && row.path == "/v1/events") events = &row;
  }
  ASSERT_NE(events, nullptr);
  EXPECT_TRUE(Call(*events, Who::kLiveViewer).reached);
  store::SetGrantBlocked(*store, "g-live", true, clock.NowMs());
  Cell cell = Call(*events, Who::kLiveViewer);
  EXPECT_FALSE(cell.reached);
  EXPECT_EQ(cell.status, 403);
  // An owner reset: no owner, so no grant and no account key counts.
  owner.PublishDevice(nullptr);
  EXPECT_FALSE(Call(*events, Who::kAllWordsViewer).reached);
  EXPECT_FALSE(Call(*events, Who::kAccount).reached);
}

}  // namespace
}  // namespace tavrel::worker
