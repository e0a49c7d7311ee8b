// Stream resolution: one stream per key, the errors a viewer sees, and the
// table's removals.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "live/stream.h"
#include "live/stream_source.h"
#include "worker/cameras/cameras.h"
#include "worker/hub/api_testing.h"

namespace tavrel::worker {
namespace {

using std::chrono::seconds;

provider::Camera Cam(const std::string& did, const std::string& name, const std::string& ip, bool online) {
  provider::Camera c;
  c.did = did;
  c.name = name;
  c.ip = ip;
  c.online = online;
  return c;
}

class StreamsTest : public CameraApiTest {
 protected:
  std::string SourceError(const std::string& did, const std::string& quality = "hd") {
    try {
      worker_->cameras().Source(did, quality);
    } catch (const live::StreamError& e) {
      return e.code() + ": " + e.cause();
    }
    return "";
  }
};

TEST_F(StreamsTest, ManyThreadsShareOneStreamPerKeyWithoutDialling) {
  mi_->SetReady(true);
  PutMiCamera("101", "192.168.1.5", true);
  std::vector<std::shared_ptr<live::Stream>> got(16);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&, i] { got[i] = worker_->cameras().Source("101", i % 2 == 0 ? "hd" : "sd"); });
    }
  }
  for (int i = 2; i < 16; ++i) EXPECT_EQ(got[i], got[i % 2]) << i;
  EXPECT_NE(got[0], got[1]);
  EXPECT_EQ(mi_->streams_made(), 2);
  EXPECT_EQ(mi_->dials(), 0);
  EXPECT_EQ(worker_->cameras().Source("101", ""), got[0]);  // empty means hd
}

TEST_F(StreamsTest, ErrorsAViewerSees) {
  PutMiCamera("101", "192.168.1.5", true);
  PutMiCamera("102", "192.168.1.6", false);
  PutMiCamera("103", "", true);
  EXPECT_EQ(SourceError("101"), "xiaomi_not_signed_in: the mini PC is not signed in to Mi Home");
  mi_->SetReady(true);
  EXPECT_EQ(SourceError("101"), "");
  EXPECT_EQ(SourceError("102"), "camera_not_found: no such camera, or not enabled");
  EXPECT_EQ(SourceError("999"), "camera_not_found: no such camera, or not enabled");
  EXPECT_EQ(SourceError("zz:abc"), "camera_not_found: no such camera, or not enabled");
  EXPECT_EQ(SourceError("103"), "camera_offline: camera has no local address, or its account is signed out");
}

TEST_F(StreamsTest, DropStreamsOf123Leaves1234) {
  mi_->SetReady(true);
  PutMiCamera("123", "192.168.1.5", true);
  PutMiCamera("1234", "192.168.1.6", true);
  worker_->cameras().Source("123", "hd");
  worker_->cameras().Source("123", "sd");
  auto other = worker_->cameras().Source("1234", "hd");
  worker_->cameras().DropStreams("123");
  EXPECT_EQ(worker_->cameras().StreamCount(), 1u);
  EXPECT_EQ(worker_->cameras().Source("1234", "hd"), other);
}

TEST_F(StreamsTest, ANewAddressGetsANewStreamAndTheIdleOldOneIsPrunedAtRefresh) {
  mi_->SetReady(true);
  provider::Camera cam = Cam("101", "Door", "192.168.1.5", true);
  mi_->SetCameras({cam});
  worker_->cameras().RefreshCameras();
  store::UpdateCamera(worker_->store(), "101", {.enabled = true}, 1);
  auto old = worker_->cameras().Source("101", "hd");
  cam.ip = "192.168.1.7";
  mi_->SetCameras({cam});
  worker_->cameras().RefreshCameras();
  auto moved = worker_->cameras().Source("101", "hd");
  EXPECT_NE(moved, old);
  EXPECT_EQ(worker_->cameras().StreamCount(), 1u);
}

TEST_F(StreamsTest, HostStreamRefusesACameraSwitchedOff) {
  mi_->SetReady(true);
  PutMiCamera("101", "192.168.1.5", false);
  provider::Camera cam = Cam("101", "", "192.168.1.5", false);
  EXPECT_THROW(worker_->cameras().HostStream("hd", cam), live::StreamError);
  store::UpdateCamera(worker_->store(), "101", {.enabled = true}, 1);
  EXPECT_EQ(worker_->cameras().HostStream("hd", cam), worker_->cameras().Source("101", "hd"));
}

TEST_F(StreamsTest, AStatusBurstPastTheQueueDropsTheSurplus) {
  mi_->SetReady(true);
  PutMiCamera("101", "192.168.1.5", true);
  auto s = worker_->cameras().Source("101", "hd");
  for (int i = 0; i < 100; ++i) s->options().on_status(live::StreamStatus{live::StreamState::kConnecting, i, 0, "", 1});
  EXPECT_EQ(worker_->cameras().StreamDirty().Size(), 64u);
  EXPECT_EQ(worker_->cameras().StreamDirty().TryPop(), "101");
}

TEST_F(StreamsTest, HdStreamsKeepWarmAndSdStreamsDoNot) {
  mi_->SetReady(true);
  PutMiCamera("101", "192.168.1.5", true);
  EXPECT_EQ(worker_->cameras().Source("101", "hd")->options().warm_hold, std::chrono::seconds(120));
  EXPECT_EQ(worker_->cameras().Source("101", "sd")->options().warm_hold.count(), 0);
  EXPECT_EQ(worker_->cameras().Source("101", "hd")->options().gate, worker_->cameras().Source("101", "sd")->options().gate);
}

TEST_F(StreamsTest, EnabledCamerasCarryTheCustomNameAndOnlineFlag) {
  mi_->SetReady(true);
  mi_->SetCameras({Cam("101", "Door", "192.168.1.5", true), Cam("102", "Yard", "192.168.1.6", false)});
  worker_->cameras().RefreshCameras();
  store::UpdateCamera(worker_->store(), "101", {.enabled = true, .custom_name = "Front"}, 1);
  auto cams = worker_->cameras().EnabledCameras();
  ASSERT_EQ(cams.size(), 1u);
  EXPECT_EQ(cams[0].name, "Front");
  EXPECT_TRUE(cams[0].online);
}

// Closing a stream reports its status through the hooks, which must not
// run under the cameras lock: streams are closed after it is released.
TEST_F(StreamsTest, StreamsAreClosedAfterTheWorkerLockIsReleased) {
  mi_->SetReady(true);
  PutMiCamera("101", "192.168.1.5", true);
  std::shared_ptr<live::testing::TestProducer> producer;
  mi_->SetDial([&](std::stop_token) {
    producer = VideoProducer();
    return producer;
  });
  auto s = worker_->cameras().Source("101", "hd");
  auto sub = s->Subscribe([](const live::Frame&) {}, false);
  ASSERT_TRUE(s->Active());
  auto drop = std::async(std::launch::async, [&] { worker_->cameras().DropStreams("101"); });
  ASSERT_EQ(drop.wait_for(seconds(10)), std::future_status::ready) << "DropStreams deadlocked";
  EXPECT_FALSE(s->Active());
  sub.unsubscribe();
}

}  // namespace
}  // namespace tavrel::worker
