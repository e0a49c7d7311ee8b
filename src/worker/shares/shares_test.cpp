// The sharing service on its own: built over the service kit with an owner
// key and recorders for the journal and the shared viewers, no hub.
#include "worker/shares/shares.h"

#include <gtest/gtest.h>

#include "live/rtc_errors.h"
#include "worker/hub/service_testing.h"
#include "worker/owner/ownerkey.h"
#include "worker/shares/grant_testing.h"

namespace tavrel::worker {
namespace {

using json::Json;

// Records which grants' viewers were closed ("" for every shared viewer).
class ClosedViewers final : public SharedViewers {
 public:
  void CloseShared(std::string_view grant_id) override { closed.emplace_back(grant_id); }
  int ViewersOnline(std::string_view) override { return 0; }
  std::vector<std::string> closed;
};

class SharesServiceTest : public ServiceKit {
 protected:
  SharesServiceTest() {
    clock_.Set(1'700'000'000'000);
    owner_.PublishDevice(std::make_shared<const base::Bytes>(owner_key_.Public()));
    shares_ = std::make_unique<Shares>(
        SharesOptions{&Store(), &clock_, ViewerContext{&Store(), {}, &clock_}, &owner_, std::string(testing::kWorkerId),
                      [this](std::function<void(std::stop_token)> fn) { tasks_.Start(std::move(fn)); },
                      [this](std::string_view action, std::string_view via, std::vector<std::string> detail) {
                        std::string line = std::string(action) + " " + std::string(via);
                        for (const auto& d : detail) line += " " + d;
                        journal_.push_back(line);
                      },
                      [this](std::string_view kind, std::string_view detail) {
                        events_.push_back(std::string(kind) + " " + std::string(detail));
                      },
                      [this](const std::string& did, const std::string&) -> std::shared_ptr<live::Stream> {
                        sourced_.push_back(did);
                        return nullptr;
                      }});
    shares_->SetSharedViewers(viewers_);
    RouteBindings b;
    shares_->BindRoutes(b);
    mux_ = GatedMux(b);
    for (const char* did : {"rtsp:porch", "rtsp:hall"}) {
      store::SyncCameras(Store(), {store::Camera{.did = did, .name = did, .provider = "rtsp", .enabled = true}}, 1);
      store::UpdateCamera(Store(), did, {.enabled = true}, 1);
    }
  }

  sharing::Grant Grant(const std::string& id, uint32_t version) {
    sharing::Grant g;
    g.id = id;
    g.version = version;
    g.worker_id = std::string(testing::kWorkerId);
    g.account_id = "viewer-1";
    g.account_key = viewer_key_.Public();
    g.cameras = {"rtsp:porch"};
    g.perms = {"live"};
    g.issued_at = 1'700'000'000;
    return g;
  }
  std::string Document(const sharing::Grant& g) { return testing::SignedRow(g, owner_key_, 0).blob; }

  sharing::testing::TestKey owner_key_, viewer_key_;
  OwnerKeys owner_;
  std::shared_ptr<ClosedViewers> viewers_ = std::make_shared<ClosedViewers>();
  std::vector<std::string> journal_, events_, sourced_;
  std::unique_ptr<Shares> shares_;
};

TEST_F(SharesServiceTest, GrantsTakenThroughItsRoutesAreJournalledAndReplaceTheirViewers) {
  ApiReply r = Call("POST", "/v1/grants", json::Dump(Json{{"blob", Document(Grant("g1", 1))}}));
  ASSERT_EQ(r.status, 201) << r.text;
  EXPECT_EQ(r.body["effective_cameras"], Json({"rtsp:porch"}));
  EXPECT_TRUE(viewers_->closed.empty());
  r = Call("POST", "/v1/grants", json::Dump(Json{{"blob", Document(Grant("g1", 2))}}));
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(viewers_->closed, std::vector<std::string>{"g1"});
  EXPECT_EQ(journal_, (std::vector<std::string>{"grant owner g1 1", "grant owner g1 2"}));
  EXPECT_EQ(events_, (std::vector<std::string>{"share.granted viewer-1", "share.granted viewer-1"}));

  // Unpaired, nothing is taken.
  owner_.PublishDevice(nullptr);
  r = Call("POST", "/v1/grants", json::Dump(Json{{"blob", Document(Grant("g1", 3))}}));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body["error"]["code"], "not_paired");
}

TEST_F(SharesServiceTest, AGroupChangeClosesEverySharedViewer) {
  ApiReply r = Call("POST", "/v1/camera-groups", json::Dump(Json{{"name", "Inside"}, {"cameras", {"rtsp:hall"}}}));
  ASSERT_EQ(r.status, 201) << r.text;
  EXPECT_TRUE(viewers_->closed.empty());
  const std::string id = r.body["id"];
  EXPECT_EQ(Call("PUT", "/v1/camera-groups/" + id, json::Dump(Json{{"cameras", Json::array()}})).status, 200);
  EXPECT_EQ(viewers_->closed, std::vector<std::string>{""});
}

TEST_F(SharesServiceTest, TheSharedSourceHandsOnOnlyTheGrantsCameras) {
  shares_->ApplyGrant(Document(Grant("g1", 1)), "");
  auto view = std::make_shared<const GrantView>(ViewerContext{&Store(), {}, &clock_}, Grant("g1", 1), "local", 0);
  StreamSource source = shares_->SharedSource(view);
  source("rtsp:porch", "hd");
  EXPECT_EQ(sourced_, std::vector<std::string>{"rtsp:porch"});
  try {
    source("rtsp:hall", "hd");
    ADD_FAILURE() << "a camera outside the grant was handed on";
  } catch (const live::StreamError& e) {
    EXPECT_EQ(e.code(), live::kCodeCameraNotFound);
  }
  EXPECT_EQ(sourced_.size(), 1u);
}

}  // namespace
}  // namespace tavrel::worker
