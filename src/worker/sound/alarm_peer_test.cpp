// Alarm listening against a real RTSP camera: gst-rtsp-server in a network
// namespace of its own with a microphone track of quiet noise into which a
// smoke alarm made by ffmpeg plays, and a worker in process in the hub's
// namespace.
#include <gtest/gtest.h>

#include "provider/rtsp/test_peer.h"
#include "store/events.h"
#include "testkit/process.h"
#include "worker/hub/api_testing.h"
#include "worker/sound/audio.h"

namespace tavrel::worker {
namespace {

using std::chrono::seconds;

constexpr int kNet = 83;
const std::string kCamIp = "10.83.0.2";

class AlarmPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    net_ = std::make_unique<provider::rtsp::testing::CameraNet>(kNet);
    // A T3 smoke alarm at 3100 Hz, -10 dBFS, three cycles.
    auto r = testkit::Run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                           "aevalsrc=exprs='0.3*sin(2*PI*3100*t)*lt(mod(t,1),0.5)*lt(mod(t,4),3)':s=16000:d=13",
                           (dir_ / "t3.wav").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // Runs the body in the hub's namespace with a worker built there and a
  // camera whose microphone speaks the codec.
  void WithCamera(const std::string& audio, const std::function<void(CameraApiTest&, const std::string&)>& body) {
    auto server = net_->Rtsp({"--main", "/stream1", "--sub", "/stream2", "--audio", audio, "--wav",
                              (dir_ / "t3.wav").string(), "--wav-delay", "1"});
    struct Fixture : CameraApiTest {
      void TestBody() override {}
    };
    net_->hub.Call([&] {
      Fixture t;
      t.SetUp();
      auto added = t.Call("POST", "/v1/cameras",
                          R"({"provider":"rtsp","name":"Hall","url":"rtsp://)" + kCamIp + R"(/stream1","sd_url":"rtsp://)" +
                              kCamIp + R"(/stream2"})");
      ASSERT_EQ(added.status, 201) << added.text;
      const std::string did = added.body["did"];
      ASSERT_EQ(t.Call("PUT", "/v1/cameras/" + did, R"({"enabled":true})").status, 200);
      auto on = t.Call("PUT", "/v1/cameras/" + did + "/alarm-listening", R"({"enabled":true})");
      ASSERT_EQ(on.status, 200) << on.text;
      EXPECT_EQ(on.body["state"], "starting");
      t.worker_->sound().alarms().Round();
      body(t, did);
    });
  }

  static std::string State(CameraApiTest& t, const std::string& did) {
    return t.Call("GET", "/v1/cameras/" + did + "/alarm-listening").body.value("state", "");
  }

  std::unique_ptr<provider::rtsp::testing::CameraNet> net_;
  testkit::TempDir dir_;
};

TEST_F(AlarmPeer, AnOpusMicrophoneHearsTheSmokeAlarmOnce) {
  WithCamera("opus", [](CameraApiTest& t, const std::string& did) {
    ASSERT_TRUE(testkit::WaitUntil([&] { return State(t, did) == "listening"; }, seconds(20)));
    auto status = t.Call("GET", "/v1/cameras/" + did + "/alarm-listening").body;
    EXPECT_EQ(status["codec"], "opus");
    EXPECT_EQ(status["sample_rate"], 16000);
    std::vector<store::Event> events;
    ASSERT_TRUE(testkit::WaitUntil(
        [&] {
          t.worker_->sound().alarms().HandleHeard();
          events = store::ListEvents(t.worker_->store(), {.kind = "smoke_alarm", .limit = 10});
          return !events.empty();
        },
        seconds(30)));
    // The rest of the alarm only extends the one event.
    std::this_thread::sleep_for(seconds(5));
    t.worker_->sound().alarms().HandleHeard();
    events = store::ListEvents(t.worker_->store(), {.kind = "smoke_alarm", .limit = 10});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].label, "t3");
    EXPECT_TRUE(events[0].open);
    EXPECT_GE(events[0].confidence, 0.9f);
    EXPECT_EQ(t.Call("GET", "/v1/cameras/" + did + "/alarm-listening").body["last_alarm"]["event_id"], events[0].id);
  });
}

TEST_F(AlarmPeer, PcmaListensAacShowsUnsupportedAndNoMicrophoneNoAudio) {
  WithCamera("pcma", [](CameraApiTest& t, const std::string& did) {
    EXPECT_TRUE(testkit::WaitUntil([&] { return State(t, did) == "listening"; }, seconds(20)));
    EXPECT_EQ(t.Call("GET", "/v1/cameras/" + did + "/alarm-listening").body["sample_rate"], 8000);
  });
  WithCamera("aac", [](CameraApiTest& t, const std::string& did) { EXPECT_EQ(State(t, did), "unsupported_codec"); });
  WithCamera("none", [](CameraApiTest& t, const std::string& did) { EXPECT_EQ(State(t, did), "no_audio"); });
}

}  // namespace
}  // namespace tavrel::worker
