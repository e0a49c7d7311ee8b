// The cameras service alone on the service kit: a fake Mi Home provider,
// an RTSP provider that reaches no network, and recording hooks in place of
// the hub, so what the service hands the rest of the hub is seen directly.
#include <gtest/gtest.h>

#include "live/stream.h"
#include "provider/rtsp/provider.h"
#include "testkit/fake_provider.h"
#include "testkit/netns.h"
#include "worker/cameras/cameras.h"
#include "worker/hub/config.h"
#include "worker/hub/periodic.h"
#include "worker/hub/service_testing.h"

namespace tavrel::worker {
namespace {

// What the neighbours were handed; read under mu.
class RecordingNeighbours final : public StandInNeighbours {
 public:
  void PublishCamera(const std::string& did, bool online) override {
    std::lock_guard lock(mu);
    cameras.push_back(did + (online ? " online" : " offline"));
  }
  void ForgetCamerasIf(const CameraPredicate& accept) override {
    std::lock_guard lock(mu);
    for (const char* did : {"101", "rtsp:cam1"}) {
      if (accept(did)) forgotten.push_back(did);
    }
  }
  void PublishStream(const std::string& did, const live::StreamStatus& status) override {
    std::lock_guard lock(mu);
    streams.push_back(did + " " + live::StreamStateName(status.state));
  }
  std::mutex mu;
  std::vector<std::string> cameras, forgotten, streams;
};

class CamerasServiceTest : public ServiceKit {
 protected:
  void SetUp() override {
    config_.data_dir = dir_ / "data";
    config_.new_mihome = [this](const MiHomeDeps&) {
      auto fake = std::make_unique<testkit::FakeProvider>();
      mi_ = fake.get();
      return fake;
    };
    config_.rtsp_test = [](provider::rtsp::Options& o) {
      o.discover_net.subnets = [] { return std::vector<provider::rtsp::Prefix>{}; };
    };
    CamerasOptions o;
    o.store = &Store();
    o.clock = &clock_;
    o.config = &config_;
    o.tasks = &tasks_;
    o.periodic = &periodic_;
    o.neighbours = [this] { return nb_; };
    o.system_event = [this](std::string_view kind, std::string_view did, std::string_view) {
      events_.push_back(std::string(kind) + " " + std::string(did));
    };
    o.sync_analysis = [this] { ++syncs_; };
    o.restart_recording = [](const std::string&) {};
    o.refresh_later = [] {};
    o.publish_event = [](const json::Json&) {};
    o.activity = [](const std::string& did) { return did == "101" ? std::string("motion") : std::string(); };
    cameras_ = std::make_unique<Cameras>(std::move(o));
    RouteBindings b;
    cameras_->BindRoutes(b);
    mux_ = GatedMux(b);
  }
  void TearDown() override {
    // Nothing of the service runs once it goes.
    periodic_.Stop();
    cameras_->CloseDrains();
    tasks_.Stop();
    tasks_.Join();
    cameras_->CloseStreams();
  }

  Config config_;
  Periodic periodic_{clock_, tasks_};
  testkit::FakeProvider* mi_ = nullptr;  // owned by the service
  std::shared_ptr<RecordingNeighbours> nb_ = std::make_shared<RecordingNeighbours>();
  std::vector<std::string> events_;
  int syncs_ = 0;
  std::unique_ptr<Cameras> cameras_;
};

TEST_F(CamerasServiceTest, RefreshAndSignOutReachTheHubThroughItsHooks) {
  mi_->SetReady(true);
  mi_->SetCameras({MiCamera("101", "192.168.1.9", true)});
  cameras_->RefreshCameras();
  EXPECT_TRUE(events_.empty());  // first sight records nothing
  EXPECT_EQ(nb_->cameras, (std::vector<std::string>{"101 online"}));
  EXPECT_EQ(syncs_, 1);

  mi_->SetCameras({MiCamera("101", "192.168.1.9", false)});
  cameras_->RefreshCameras();
  EXPECT_EQ(events_, (std::vector<std::string>{"camera.offline 101"}));
  EXPECT_EQ(nb_->cameras.back(), "101 offline");
  EXPECT_FALSE(cameras_->Online("101"));
  auto list = Call("GET", "/v1/cameras");
  ASSERT_EQ(list.status, 200) << list.text;
  ASSERT_EQ(list.body["items"].size(), 1u);
  EXPECT_EQ(list.body["items"][0]["online"], false);
  // The activity loop's verdict for the camera; null for one it has none of.
  EXPECT_EQ(list.body["items"][0]["activity"], "motion");

  // Signing out forgets the provider's cameras, and only those.
  EXPECT_EQ(Call("DELETE", "/v1/xiaomi").status, 204);
  EXPECT_EQ(nb_->forgotten, (std::vector<std::string>{"101"}));
  EXPECT_TRUE(store::Cameras(Store()).empty());
  EXPECT_EQ(syncs_, 3);
}

TEST_F(CamerasServiceTest, StreamStatusReachesTheNeighboursOnceStarted) {
  mi_->SetReady(true);
  mi_->SetClock(&clock_);
  PutMiCamera("101", "192.168.1.5", true);
  mi_->SetDial([](std::stop_token) -> std::shared_ptr<live::Producer> { return VideoProducer(); });
  auto stream = cameras_->Source("101", "hd");
  auto sub = stream->Subscribe([](const live::Frame&) {}, false);
  ASSERT_TRUE(testkit::WaitUntil([&] { return stream->Status().state == live::StreamState::kOnline; }));
  {
    std::lock_guard lock(nb_->mu);
    EXPECT_TRUE(nb_->streams.empty());  // queued, not drained before the run
  }
  cameras_->Start();
  EXPECT_TRUE(testkit::WaitUntil([&] {
    std::lock_guard lock(nb_->mu);
    return !nb_->streams.empty() && nb_->streams.back() == "101 online";
  }));
  sub.unsubscribe();
}

}  // namespace
}  // namespace tavrel::worker
