#include <gtest/gtest.h>

#include <future>

#include "alarmsound/synth.h"
#include "store/events.h"
#include "testkit/netns.h"
#include "worker/admin/admin_routes.h"
#include "worker/hub/api_testing.h"
#include "worker/sound/audio.h"

namespace tavrel::worker {
namespace {

using live::testing::TestProducer;

class AlarmApiTest : public CameraApiTest {
 protected:
  void SetUp() override {
    CameraApiTest::SetUp();
    mi_->SetClock(&clock_);
    mi_->SetReady(true);
    RouteBindings admin;
    admin.Bind("POST", "/admin/v1/cameras/{did}/alarm-listening/selftest",
               [this](auto& w, auto& r) { worker_->sound().HandleAlarmSelfTest(w, r); });
    admin_ = std::make_unique<httpserver::Mux>(httpserver::MuxOptions{.listener = "admin"},
                                               AdminRoutes(worker_->ApiBindings(), admin));
    PutMiCamera("101", "10.0.0.5", true);
    PutMiCamera("102", "10.0.0.6", true);
  }
  // The worker goes before this fixture's members: its streams would
  // otherwise dial into the producer list after it is gone.
  void TearDown() override {
    mi_->SetDial([](std::stop_token) -> std::shared_ptr<live::Producer> { throw Error("camera gone"); });
    {
      std::lock_guard lock(mu_);
      for (auto& p : producers_) p->Stop();
    }
    worker_.reset();
  }
  ApiReply Admin(const std::string& method, const std::string& target, const std::string& body = "") {
    return ServeOn(*admin_, method, target, body);
  }
  // The camera's connection: one L16 audio track.
  void AudioCamera(uint32_t rate = 8000) {
    mi_->SetDial([this, rate](std::stop_token) {
      live::Codec c = live::Codec::Named("L16");
      c.clock_rate = rate;
      c.channels = 1;
      auto p = std::make_shared<TestProducer>(std::vector<live::Media>{live::testing::RecvMedia("audio", {c})});
      std::lock_guard lock(mu_);
      producers_.push_back(p);
      return p;
    });
  }
  std::shared_ptr<TestProducer> Producer() {
    EXPECT_TRUE(testkit::WaitUntil([&] {
      std::lock_guard lock(mu_);
      return !producers_.empty();
    }));
    std::lock_guard lock(mu_);
    return producers_.empty() ? nullptr : producers_.back();
  }

  std::unique_ptr<httpserver::Mux> admin_;
  std::mutex mu_;
  std::vector<std::shared_ptr<TestProducer>> producers_;
};

TEST_F(AlarmApiTest, PutBodiesAreCheckedBeforeTheCamera) {
  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"{}", 422, "invalid_request"},
      {R"({"enabled":"yes"})", 422, "invalid_request"},
      {R"({"enabled":true,"loud":true})", 422, "invalid_request"},
      {R"({"notify":1})", 422, "invalid_request"},
      {"", 415, "unsupported_media_type"},  // an empty body is refused
      {"{\"enabled\":true," + std::string(4096, ' ') + "}", 413, "too_large"},
  };
  for (const Case& c : cases) {
    for (const char* did : {"101", "999"}) {
      SCOPED_TRACE(c.body.substr(0, 40) + " " + did);
      auto r = Call("PUT", std::string("/v1/cameras/") + did + "/alarm-listening", c.body);
      EXPECT_EQ(r.status, c.status) << r.text;
      EXPECT_EQ(r.body["error"]["code"], c.code) << r.text;
    }
  }
  auto r = Call("PUT", "/v1/cameras/101/alarm-listening", "{}");
  EXPECT_EQ(r.body["error"]["message"], "enabled or notify is required");
  r = Call("PUT", "/v1/cameras/999/alarm-listening", R"({"enabled":true})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body["error"]["message"], "no such camera");
}

TEST_F(AlarmApiTest, PutStoresOnlyWhatDiffersAndGetShowsTheState) {
  auto r = Call("PUT", "/v1/cameras/101/alarm-listening", R"({"enabled":false})");
  EXPECT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(worker_->store().Meta(kAlarmListeningKey), "");
  r = Call("PUT", "/v1/cameras/101/alarm-listening", R"({"notify":false})");
  EXPECT_EQ(worker_->store().Meta(kAlarmListeningKey), R"({"101":{"enabled":false,"notify":false}})");
  EXPECT_EQ(r.body, json::Parse(R"({"did":"101","enabled":false,"notify":false,"state":"off","codec":null,
                                    "sample_rate":null,"last_alarm":null})"));

  store::PutEvent(worker_->store(), {.id = "evt_a", .kind = "smoke_alarm", .did = "101", .start_ms = 50});
  store::PutEvent(worker_->store(), {.id = "evt_b", .kind = "co_alarm", .did = "101", .start_ms = 50});
  store::PutEvent(worker_->store(), {.id = "evt_c", .kind = "co_alarm", .did = "102", .start_ms = 90});
  r = Call("GET", "/v1/cameras/101/alarm-listening");
  EXPECT_EQ(r.body["last_alarm"], json::Parse(R"({"event_id":"evt_a","kind":"smoke_alarm","at_ms":50})"));

  r = Call("PUT", "/v1/cameras/101/alarm-listening", R"({"enabled":true})");
  EXPECT_EQ(r.body["enabled"], true);
  EXPECT_EQ(r.body["notify"], false);
  EXPECT_EQ(r.body["state"], "starting");

  r = Call("GET", "/v1/alarm-listening");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.body["items"].size(), 2u);
  EXPECT_EQ(r.body["items"][0]["did"], "101");
  EXPECT_EQ(r.body["items"][1]["state"], "off");
  EXPECT_EQ(r.body["items"][1]["last_alarm"]["event_id"], "evt_c");
  EXPECT_EQ(Admin("GET", "/admin/v1/alarm-listening").body, r.body);
}

TEST_F(AlarmApiTest, AViewerSeesOnlyCamerasOfItsGrant) {
  role_ = Role::kViewer;
  viewer_cameras_ = {"101"};
  EXPECT_EQ(Call("GET", "/v1/cameras/101/alarm-listening").status, 200);
  EXPECT_EQ(Call("GET", "/v1/cameras/102/alarm-listening").status, 404);
  EXPECT_EQ(Call("PUT", "/v1/cameras/102/alarm-listening", R"({"enabled":true})").status, 404);
}

TEST_F(AlarmApiTest, SelfTestRefusesBadBodiesAndCamerasNotListening) {
  struct Case {
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {R"({"pattern":"t5"})", "pattern must be t3 or t4"},
      {R"({"pattern":"T3"})", "pattern must be t3 or t4"},
      {R"({"level_db":-71})", "level_db must be -70 to -3"},
      {R"({"level_db":-2})", "level_db must be -70 to -3"},
      {R"({"seconds":5})", "seconds must be 8 to 60"},
      {R"({"seconds":61})", "seconds must be 8 to 60"},
      {R"({"seconds":7.5})", "seconds must be 8 to 60"},
      {R"({"freq_hz":2699})", "freq_hz must be 2700 to 3700"},
      {R"({"freq_hz":3701})", "freq_hz must be 2700 to 3700"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Admin("POST", "/admin/v1/cameras/101/alarm-listening/selftest", c.body);
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body["error"]["message"], c.message);
  }
  auto r = Admin("POST", "/admin/v1/cameras/101/alarm-listening/selftest", R"({"seconds":0,"level_db":null})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body["error"]["code"], "not_listening");
  EXPECT_EQ(Admin("POST", "/admin/v1/cameras/999/alarm-listening/selftest", "").status, 404);
  EXPECT_EQ(Call("POST", "/v1/cameras/101/alarm-listening/selftest", "").status, 404);  // admin only
}

TEST_F(AlarmApiTest, SelfTestHearsTheInjectedAlarmAndNothingInTheRoom) {
  struct Case {
    const char* pattern;
    double at_s;
  };
  AudioCamera();
  worker_->sound().alarms().SetSetting("101", true, true);
  worker_->sound().alarms().Round();
  auto producer = Producer();
  ASSERT_TRUE(producer);
  for (const Case& c : {Case{"t3", 7.0}, Case{"t4", 6.9}}) {
    SCOPED_TRACE(c.pattern);
    auto reply = std::async(std::launch::async, [&] {
      return Admin("POST", "/admin/v1/cameras/101/alarm-listening/selftest",
                   std::string(R"({"seconds":8,"pattern":")") + c.pattern + "\"}");
    });
    // Room hiss, in 20 ms packets, until the recording is full.
    uint32_t ts = 0;
    while (reply.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      std::vector<uint8_t> p;
      for (int i = 0; i < 160; ++i) {
        const auto v = int16_t(((ts + i) * 2654435761u >> 20) % 64 - 32);
        p.push_back(uint8_t(uint16_t(v) >> 8)), p.push_back(uint8_t(v));
      }
      producer->Push("audio", live::OwnedPacket(std::move(p), ts));
      ts += 160;
    }
    ApiReply r = reply.get();
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.body["codec"], "l16");
    EXPECT_EQ(r.body["sample_rate"], 8000);
    EXPECT_GE(r.body["seconds"].get<double>(), 8.0);
    EXPECT_EQ(r.body["baseline"]["detections"].size(), 0u);
    const auto& got = r.body["with_alarm"]["detections"];
    ASSERT_GE(got.size(), 1u) << r.text;
    EXPECT_EQ(got[0]["event"], std::string(c.pattern) == "t3" ? "smoke_alarm" : "co_alarm");
    EXPECT_EQ(got[0]["cycles"], 2);
    EXPECT_NEAR(got[0]["at_s"].get<double>(), c.at_s, 0.05);
    EXPECT_EQ(r.body["injected"]["pattern"], c.pattern);
    EXPECT_EQ(r.body["injected"]["level_dbfs"], -30);
    EXPECT_TRUE(r.body["with_alarm"]["stats"].contains("MaxTonalityDB"));
  }
}

// A stream claiming more than 48 kHz is not recorded, so the recording never
// grows past 48000 x 60 samples: the answer is 503 with nothing recorded.
TEST_F(AlarmApiTest, SelfTestRecordsNothingAbove48kHz) {
  AudioCamera(96000);
  worker_->sound().alarms().SetSetting("101", true, true);
  worker_->sound().alarms().Round();
  auto producer = Producer();
  ASSERT_TRUE(producer);
  auto reply = std::async(std::launch::async, [&] {
    return Admin("POST", "/admin/v1/cameras/101/alarm-listening/selftest", R"({"seconds":8})");
  });
  uint32_t ts = 0;
  while (reply.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
    producer->Push("audio", live::OwnedPacket(std::vector<uint8_t>(3840, 1), ts));
    ts += 1920;
  }
  ApiReply r = reply.get();
  EXPECT_EQ(r.status, 503) << r.text;
  EXPECT_EQ(r.body["error"]["code"], "no_audio");
  EXPECT_EQ(r.body["error"]["seconds"], 0);
  EXPECT_EQ(r.body["error"]["state"], "listening");
}

}  // namespace
}  // namespace tavrel::worker
