// Capabilities, saved probes, the admin probe route and the keyframe
// keeper's thumbnails.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "live/test_helpers.h"
#include "provider/errors.h"
#include "worker/cameras/cameras.h"
#include "worker/hub/api_testing.h"
#include "worker/media/keyframes.h"

namespace tavrel::worker {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class CapabilitiesTest : public CameraApiTest {
 protected:
  void SetUp() override {
    CameraApiTest::SetUp();
    admin_ = std::make_unique<httpserver::Mux>(
        httpserver::MuxOptions{.listener = "admin"},
        httpserver::RouteTable{{"POST", "/admin/v1/cameras/{did}/probe",
                                [this](auto& w, auto& r) { worker_->cameras().HandleCameraProbe(w, r); }, 0}});
  }
  ApiReply Probe(const std::string& did, const std::string& body = "") {
    return ServeOn(*admin_, "POST", "/admin/v1/cameras/" + did + "/probe", body);
  }
  json::Json Caps(const std::string& did) { return provider::ToJson(worker_->cameras().CapabilitiesOf(store::GetCamera(worker_->store(), did))); }

  std::unique_ptr<httpserver::Mux> admin_;
};

provider::ProbeReport Report(bool talk, bool ptz) {
  provider::ProbeReport r;
  r.talk_verified = talk;
  r.ptz_verified = ptz;
  if (talk) r.capabilities.talk = provider::Talk{"half", {"PCMA"}};
  if (ptz) r.capabilities.ptz = provider::Ptz{true, true, false, 4, true, false};
  return r;
}

TEST_F(CapabilitiesTest, ProbeConfirmationsWinAndLaterProbesKeepThem) {
  PutMiCamera("101", "192.168.1.5", true);
  provider::Capabilities model;
  model.talk = provider::Talk{"full", {}};
  model.audio = true;
  model.source = "model";
  mi_->SetCapabilities(model);
  // A talk capability without codecs still lists them.
  EXPECT_EQ(Caps("101")["talk"], json::Json({{"mode", "full"}, {"codecs", json::Json::array()}}));
  EXPECT_EQ(Caps("101")["source"], "model");

  worker_->cameras().SaveProbe("101", Report(false, false));
  EXPECT_EQ(Caps("101")["source"], "model");  // nothing verified: the provider's answer stays

  provider::ProbeReport no_talk;
  no_talk.talk_verified = true;  // verified there is none
  worker_->cameras().SaveProbe("101", no_talk);
  EXPECT_EQ(Caps("101")["talk"], nullptr);
  EXPECT_EQ(Caps("101")["audio"], true);
  EXPECT_EQ(Caps("101")["source"], "probe");

  worker_->cameras().SaveProbe("101", Report(false, true));
  worker_->cameras().SaveProbe("101", Report(true, false));
  const json::Json caps = Caps("101");
  EXPECT_EQ(caps["talk"]["codecs"], json::Json({"PCMA"}));
  EXPECT_EQ(caps["ptz"]["presets"], 4);  // the earlier motor confirmation stays

  auto saved = ParseSavedProbe(worker_->store().Meta("capabilities_probe:101"));
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(saved->talk_verified && saved->ptz_verified);
  EXPECT_EQ(saved->at, clock_.NowMs() / 1000);
}

TEST_F(CapabilitiesTest, ASavedProbeThatIsNotJsonCountsAsNone) {
  for (const std::string text : {"not json", "{\"talk_verified\":\"yes\"}", "[]", "{\"talk\":{\"codecs\":[]}}"}) {
    EXPECT_FALSE(ParseSavedProbe(text).has_value()) << text;
  }
  PutMiCamera("101", "192.168.1.5", true);
  worker_->store().SetMeta("capabilities_probe:101", "{broken");
  EXPECT_EQ(Caps("101")["source"], "model");
  EXPECT_FALSE(worker_->cameras().ProbedOf("101").has_value());
}

TEST_F(CapabilitiesTest, RtspCamerasHaveTheDefaultsAndCannotBeProbed) {
  const std::string did = AddRtspCamera();
  EXPECT_EQ(Caps(did), json::Json({{"talk", nullptr}, {"audio", false}, {"ptz", nullptr}, {"source", "default"}}));
  auto r = Probe(did);
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.body["error"]["message"], "this camera's provider cannot test capabilities yet");
}

TEST_F(CapabilitiesTest, ProbeRouteChecks) {
  PutMiCamera("101", "192.168.1.5", true);
  EXPECT_EQ(Probe("999").status, 404);
  EXPECT_EQ(Probe("bad%20id").status, 404);
  auto r = Probe("101", R"({"streams":true,"ptz":true})");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body["error"]["message"], "probe the streams or the motor, one at a time");
  EXPECT_EQ(Probe("101", R"({"other":true})").status, 422);
  // Signed out: the stream cannot be had.
  r = Probe("101");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body["error"]["message"],
            "the camera is not reachable: the mini PC is not signed in to Mi Home");
  // Signed in, but nothing answers at the camera.
  mi_->SetReady(true);
  r = Probe("101");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body["error"]["message"], "the camera is not reachable");
  // The mark is gone after each of those: a third probe is not busy.
  EXPECT_NE(Probe("101").status, 409);
}

TEST_F(CapabilitiesTest, ProbesOfOneCameraRunOneAtATime) {
  PutMiCamera("101", "192.168.1.5", true);
  mi_->SetReady(true);
  std::vector<std::shared_ptr<live::testing::TestProducer>> producers;
  std::mutex mu;
  mi_->SetDial([&](std::stop_token) {
    auto p = VideoProducer();
    std::lock_guard lock(mu);
    producers.push_back(p);
    return p;
  });
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  mi_->SetProbe([&](std::stop_token, const provider::ProbeOptions& o) {
    EXPECT_TRUE(o.ptz);
    EXPECT_TRUE(o.picture);
    entered.set_value();
    released.wait();
    return Report(true, false);
  });
  auto first = std::async(std::launch::async, [&] { return Probe("101", R"({"ptz":true})"); });
  entered.get_future().wait();
  auto busy = Probe("101", R"({"ptz":true})");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body["error"]["code"], "busy");
  release.set_value();
  auto done = first.get();
  ASSERT_EQ(done.status, 200) << done.text;
  EXPECT_EQ(done.body["did"], "101");
  EXPECT_EQ(done.body["report"]["talk_verified"], true);
  EXPECT_EQ(done.body["capabilities"]["source"], "probe");
  // After the first ended, a new probe is accepted.
  mi_->SetProbe(nullptr);
  EXPECT_EQ(Probe("101").status, 200);

  // A failing probe: the provider's text stays in the hub.
  mi_->SetProbe([](std::stop_token, const provider::ProbeOptions&) -> provider::ProbeReport {
    throw Error("miss: token 5f3a9 rejected by 10.1.2.3");
  });
  auto failed = Probe("101");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body["error"]["code"], "probe_failed");
  EXPECT_EQ(failed.text.find("5f3a9"), std::string::npos);
  EXPECT_EQ(failed.text.find("10.1.2.3"), std::string::npos);
  mi_->SetProbe(nullptr);
  EXPECT_EQ(Probe("101").status, 200);  // the mark went with the failure
}

}  // namespace

TEST(Keyframes, ThumbTakesOnlyAKeyframeAfterSince) {
  base::FakeClock clock;
  std::vector<std::string> formats;
  Keyframes k(
      clock,
      [&](std::stop_token, const std::string& format, const base::Bytes&) {
        formats.push_back(format);
        return base::Bytes(kThumbWidth * kThumbHeight, 7);
      },
      milliseconds(200));
  auto data = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{0, 0, 0, 1, 0x65});
  k.Put({.codec = "H264", .data = data, .keyframe = false, .received_ms = 2000});
  k.Put({.codec = "H264", .data = data, .keyframe = true, .replayed = true, .received_ms = 2000});
  k.Put({.codec = "H264", .data = data, .keyframe = true, .received_ms = 1000});
  // Received exactly at since: not after it.
  try {
    k.Thumb({}, 1000);
    ADD_FAILURE() << "no thumbnail expected";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "no keyframe from the camera within 20 s");
  }
  auto later = std::async(std::launch::async, [&] { return k.Thumb({}, 1000); });
  std::this_thread::sleep_for(milliseconds(20));
  k.Put({.codec = "H265", .data = data, .keyframe = true, .received_ms = 1001});
  const provider::Thumb t = later.get();
  EXPECT_EQ(t.w, 64);
  EXPECT_EQ(t.h, 36);
  EXPECT_EQ(t.at_ms, 1001);
  EXPECT_EQ(formats, std::vector<std::string>{"hevc"});
}

TEST(Keyframes, APictureOfAnotherSizeIsAnError) {
  base::FakeClock clock;
  Keyframes k(clock, [](std::stop_token, const std::string&, const base::Bytes&) { return base::Bytes(100); });
  auto data = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{0, 0, 0, 1, 0x65});
  k.Put({.codec = "H264", .data = data, .keyframe = true});
  try {
    k.Thumb({}, 0);
    ADD_FAILURE() << "error expected";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "ffmpeg gave a picture of another size");
  }
}

TEST(Keyframes, FFmpegRefusesBytesThatAreNoPicture) {
  EXPECT_THROW(FFmpegThumb({}, "h264", base::Bytes{1, 2, 3}), Error);
}

}  // namespace tavrel::worker
