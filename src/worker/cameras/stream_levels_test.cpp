// Level choice, probe staleness, the probe queue and the combined stream
// status, on a FakeClock with fake providers; the admin probe's refusals.
#include <gtest/gtest.h>

#include "provider/provider.h"
#include "store/store.h"
#include "worker/cameras/cameras.h"
#include "worker/cameras/stream_probes.h"
#include "worker/hub/api_testing.h"

namespace tavrel::worker {
namespace {

using std::chrono::minutes;

StoredProbe Probe(std::string hd, std::string sd, std::string model = "chuangmi.camera.v1") {
  StoredProbe p;
  p.at = 1'700'000'000;
  p.model = std::move(model);
  p.hd = std::move(hd);
  p.sd = std::move(sd);
  p.rules = kProbeRules;
  p.fingerprint = "fp";
  return p;
}

// A prober whose fingerprint depends on the firmware it is given.
class FakeProber : public provider::StreamProber {
 public:
  std::string StreamFingerprint(const provider::Camera& c) override { return "fp" + c.firmware; }
  std::vector<streamprobe::Level> StreamLevels(std::stop_token, const provider::Camera&) override { return {}; }
};

class StreamLevelsTest : public CameraApiTest {
 protected:
  void SetUp() override {
    CameraApiTest::SetUp();
    mi_->SetReady(true);
    PutMiCamera("101", "192.168.1.5", true);
  }
  void Store(const std::string& did, const std::string& text) {
    worker_->store().SetMeta(std::string(kProbeKeyPrefix) + did, text);
  }
  store::Camera Row(const std::string& did) { return store::GetCamera(worker_->store(), did); }
};

TEST_F(StreamLevelsTest, ResolveLevelFollowsTheOwnerThenTheProbe) {
  provider::Info info = mi_->GetInfo();
  info.capabilities.push_back("quality_levels");
  mi_->SetInfo(info);
  PutMiCamera("102", "192.168.1.6", true);
  PutMiCamera("103", "192.168.1.7", true);
  PutMiCamera("104", "192.168.1.8", true);
  PutMiCamera("105", "192.168.1.9", true);
  store::UpdateCamera(worker_->store(), "101", {.quality = "2"}, 1);
  worker_->cameras().SaveStreamProbe("101", Probe("3", "1"));
  worker_->cameras().SaveStreamProbe("102", Probe("3", "3"));
  worker_->cameras().SaveStreamProbe("103", Probe("", "1"));
  Store("104", "not json");
  struct Case {
    std::string did, quality;
    Level want;
  } cases[] = {
      {"101", "hd", {"2", "hd", false}},  // the owner's fixed level
      {"101", "", {"2", "hd", false}},
      {"101", "sd", {"1", "sd", true}},
      {"102", "sd", {"3", "hd", true}},  // served by the HD level: shares its stream
      {"102", "hd", {"3", "hd", true}},
      {"103", "hd", {"hd", "hd", false}},  // no HD choice: like no probe
      {"104", "sd", {"sd", "sd", false}},  // unreadable: none
      {"105", "", {"hd", "hd", false}},
  };
  for (const auto& c : cases) {
    Level got = worker_->cameras().ResolveLevel(*mi_, c.quality, Row(c.did));
    EXPECT_EQ(got.level, c.want.level) << c.did << " " << c.quality;
    EXPECT_EQ(got.quality, c.want.quality) << c.did << " " << c.quality;
    EXPECT_EQ(got.probed, c.want.probed) << c.did << " " << c.quality;
  }
  // Read once: a later change of meta is not seen until a probe is saved.
  Store("105", ProbeJson(Probe("3", "1")).dump());
  EXPECT_EQ(worker_->cameras().ResolveLevel(*mi_, "hd", Row("105")).level, "hd");
}

TEST_F(StreamLevelsTest, StaleProbeReasons) {
  FakeProber prober;
  auto with = [](auto change) {
    StoredProbe p = Probe("3", "1");
    change(p);
    return p;
  };
  struct Case {
    const char* name;
    std::optional<StoredProbe> stored;
    std::string known_firmware;
    std::string want;
  } cases[] = {
      {"None", std::nullopt, "", "new camera"},
      {"Model", with([](StoredProbe& p) { p.model = "other"; }), "", "model changed"},
      {"OldRules", with([](StoredProbe& p) { p.rules = 1; }), "", "probe rules changed"},
      {"Firmware", with([](StoredProbe& p) { p.firmware = "1.0"; p.fingerprint = "fp1.0"; }), "1.1", "firmware changed"},
      {"Connection", with([](StoredProbe& p) { p.fingerprint = "old"; }), "", "connection changed"},
      {"Fresh", Probe("3", "1"), "", ""},
      {"FirmwareLearnt", Probe("3", "1"), "2.0", ""},
  };
  int n = 200;
  for (const auto& c : cases) {
    const std::string did = std::to_string(++n);
    PutMiCamera(did, "192.168.1.50", true);
    if (c.stored) worker_->cameras().SaveStreamProbe(did, *c.stored);
    if (!c.known_firmware.empty()) {
      provider::Camera cam = MiCamera(did, "192.168.1.50", true);
      cam.firmware = c.known_firmware;
      worker_->cameras().NoteFirmware({cam});
    }
    EXPECT_EQ(worker_->cameras().StaleProbe(prober, Row(did)), c.want) << c.name;
  }
  // The learnt firmware was saved with its fingerprint.
  auto saved = ParseProbe(worker_->store().Meta(std::string(kProbeKeyPrefix) + std::to_string(n)));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->firmware, "2.0");
  EXPECT_EQ(saved->fingerprint, "fp2.0");
}

TEST(StreamProbeStateTest, QueueMarksAndTheThirtyMinuteRule) {
  base::FakeClock clock;
  int kicks = 0;  // the drain is told of each job queued, and only those
  StreamProbeState sp(clock, true, [&kicks] { ++kicks; });
  sp.Queue("101", "new camera");
  sp.Queue("101", "again");  // already queued
  EXPECT_EQ(kicks, 1);
  auto job = sp.TryTake();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->reason, "new camera");
  sp.Queue("101", "too soon");
  EXPECT_FALSE(sp.TryTake()) << "queued within 30 minutes of the last take";
  clock.Advance(minutes(30));
  sp.Queue("101", "later");
  EXPECT_EQ(sp.TryTake()->reason, "later");

  // Running refuses a second probe and queuing.
  ASSERT_TRUE(sp.Start("102"));
  EXPECT_FALSE(sp.Start("102"));
  sp.Queue("102", "while running");
  EXPECT_FALSE(sp.TryTake());
  sp.Finish("102");

  // A full queue drops the job and forgets the mark.
  for (int i = 0; i < 64; ++i) sp.Queue("c" + std::to_string(i), "fill");
  sp.Queue("late", "dropped");
  for (int i = 0; i < 64; ++i) sp.TryTake();
  sp.Queue("late", "queued now");
  EXPECT_EQ(sp.TryTake()->reason, "queued now");
  EXPECT_EQ(kicks, 2 + 64 + 1) << "a dropped job kicks nothing";
}

live::StreamStatus St(live::StreamState state, int retries = 0, int reconnects = 0, std::string error = "",
                      int64_t since_ms = 0) {
  live::StreamStatus s;
  s.state = state;
  s.retries = retries;
  s.reconnects = reconnects;
  s.last_error = std::move(error);
  s.since_ms = since_ms;
  return s;
}

TEST(StreamProbeStateTest, FiveFailuresOfALevelAskForAProbe) {
  base::FakeClock clock;
  const auto failing = St(live::StreamState::kReconnecting, 1);
  const auto idle_error = St(live::StreamState::kIdle, 0, 0, "gone");
  const auto online = St(live::StreamState::kOnline);
  const auto waiting = St(live::StreamState::kReconnecting);

  StreamProbeState sp(clock, true);
  for (int i = 0; i < 4; ++i) sp.NoteStatus("101", "3", i % 2 ? failing : idle_error);
  sp.NoteStatus("101", "3", waiting);  // not a failure
  sp.NoteStatus("101", "3", online);   // starts the count again
  for (int i = 0; i < 4; ++i) sp.NoteStatus("101", "3", failing);
  sp.NoteStatus("1010", "3", failing);  // another camera's count
  EXPECT_FALSE(sp.TryTake());
  sp.NoteStatus("101", "3", failing);
  auto job = sp.TryTake();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->did, "101");
  EXPECT_EQ(job->reason, "level 3 keeps failing");

  StreamProbeState off(clock, false);
  for (int i = 0; i < 6; ++i) off.NoteStatus("101", "3", failing);
  EXPECT_FALSE(off.TryTake());
}

TEST(CombineStatusTest, PrecedenceAndTies) {
  using S = live::StreamState;
  struct Case {
    const char* name;
    std::vector<live::StreamStatus> in;
    live::StreamState state;
    int reconnects;
    std::string last_error;
  } cases[] = {
      {"None", {}, S::kIdle, 0, ""},
      {"OnlineAndReconnecting", {St(S::kOnline, 0, 9), St(S::kReconnecting, 0, 1)}, S::kReconnecting, 1, ""},
      {"TwoReconnecting", {St(S::kReconnecting, 0, 1), St(S::kReconnecting, 0, 4)}, S::kReconnecting, 4, ""},
      {"ConnectingBeatsOnline", {St(S::kOnline), St(S::kConnecting)}, S::kConnecting, 0, ""},
      {"IdleNeverChanged", {St(S::kIdle, 0, 1, "x")}, S::kIdle, 1, ""},
      {"IdleAfterAFailure", {St(S::kIdle, 0, 1, "x", 5)}, S::kIdle, 1, "x"},
  };
  for (const auto& c : cases) {
    auto got = CombineStatus(c.in);
    EXPECT_EQ(got.state, c.state) << c.name;
    EXPECT_EQ(got.reconnects, c.reconnects) << c.name;
    EXPECT_EQ(got.last_error, c.last_error) << c.name;
  }
}

TEST_F(StreamLevelsTest, OwnersProbeRefusals) {
  httpserver::Mux admin({.listener = "admin"}, {{"POST", "/admin/v1/cameras/{did}/probe",
                                                 [&](auto& w, auto& r) { worker_->cameras().HandleCameraProbe(w, r); }, 0}});
  auto probe = [&](const std::string& did) {
    return CameraApiTest::ServeOn(admin, "POST", "/admin/v1/cameras/" + did + "/probe", R"({"streams":true})");
  };
  // Mi Home's stand-in cannot probe stream qualities.
  auto mi = probe("101");
  EXPECT_EQ(mi.status, 501) << mi.text;
  EXPECT_EQ(mi.body["error"]["code"], "unsupported");

  const std::string rtsp = AddRtspCamera();
  ASSERT_TRUE(worker_->cameras().Probes().Start(rtsp));
  auto busy = probe(rtsp);
  EXPECT_EQ(busy.status, 409) << busy.text;
  EXPECT_EQ(busy.body["error"]["message"], "a probe of this camera is running");
  worker_->cameras().Probes().Finish(rtsp);

  // No level answered and nothing was stored before: the probe comes back
  // and nothing is stored.
  auto unanswered = probe(rtsp);
  EXPECT_EQ(unanswered.status, 200) << unanswered.text;
  EXPECT_TRUE(unanswered.body["probe"]["levels"][0]["reason"].get<std::string>().starts_with("no connection"));
  EXPECT_FALSE(unanswered.body.contains("note"));
  EXPECT_EQ(worker_->store().Meta(std::string(kProbeKeyPrefix) + rtsp), "");
  EXPECT_FALSE(worker_->cameras().StreamProbeOf(rtsp));
}

}  // namespace
}  // namespace tavrel::worker
