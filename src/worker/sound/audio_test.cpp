// The sound routes and the speaker hook over a worker whose sound backend
// is scripted and whose Mi Home provider is the fake one with a recording
// speaker.
#include "worker/sound/audio.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <future>
#include <thread>

#include "audio/player_testing.h"
#include "audio/tones.h"
#include "store/cameras.h"
#include "worker/hub/api_testing.h"
#include "worker/cameras/cameras.h"

namespace tavrel::worker {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class AudioTest : public CameraApiTest {
 public:
  void Configure(Config& c) override {
    backend_ = std::make_shared<audio::ScriptedBackend>(clock_);
    backend_->SetPlayFor(milliseconds(0));
    c.audio_backend = backend_;
  }
  void TearDown() override {
    if (sub_.unsubscribe) sub_.unsubscribe();
  }

  // A Mi Home camera whose connection is up on the stream of that quality,
  // with talk in the codec given (none: no talk).
  void TalkingCamera(const std::string& did, std::optional<std::string> codec, const std::string& quality = "hd") {
    mi_->SetReady(true);
    PutMiCamera(did, "192.168.1.5", true);
    provider::Capabilities caps;
    if (codec) caps.talk = provider::Talk{"half", {*codec}};
    mi_->SetCapabilities(caps);
    mi_->SetDial([](std::stop_token) { return VideoProducer(); });
    stream_ = worker_->cameras().Source(did, quality);
    sub_ = stream_->Subscribe([](const live::Frame&) {}, false);
  }

  // Calls while the clock runs 20 times faster than real time (camera
  // speech paces its packets on it).
  ApiReply CallTicking(const std::string& method, const std::string& target, const std::string& body) {
    std::atomic<bool> done{false};
    std::thread ticker([&] {
      while (!done) {
        clock_.Advance(milliseconds(20));
        std::this_thread::sleep_for(milliseconds(1));
      }
    });
    auto r = Call(method, target, body);
    done = true;
    ticker.join();
    return r;
  }

  std::shared_ptr<audio::ScriptedBackend> backend_;
  std::shared_ptr<live::Stream> stream_;
  live::Subscription sub_;
};

std::vector<int16_t> DecodeOpus(const std::vector<base::Bytes>& packets) {
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
  std::vector<int16_t> out;
  int16_t frame[5760];
  for (const auto& p : packets) {
    const int n = opus_decode(dec, p.data(), int(p.size()), frame, 5760, 0);
    if (n > 0) out.insert(out.end(), frame, frame + n);
  }
  opus_decoder_destroy(dec);
  return out;
}

// The frequency of the first 0.1 s after the sound starts, by its zero
// crossings.
double Frequency(const std::vector<int16_t>& s, int rate) {
  const auto loud = std::find_if(s.begin(), s.end(), [](int16_t v) { return std::abs(int{v}) > 4000; });
  const size_t from = size_t(loud - s.begin()) + size_t(rate / 200), to = from + size_t(rate / 10);
  if (to > s.size()) return 0;
  int crossings = 0;
  for (size_t i = from + 1; i < to; ++i) crossings += (s[i - 1] < 0) != (s[i] < 0);
  return crossings / 0.1 / 2;
}

TEST_F(AudioTest, ReportsTheSettingsAfterAFreshProbe) {
  const auto r = Call("GET", "/v1/audio");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body, json::Parse(R"({"available":true,
      "outputs":[{"id":"default","name":"Default","default":true},{"id":"hdmi","name":"HDMI","default":false}],
      "output":null,"output_connected":true,"volume":70,"lang":"en","voices":{"vi":true,"en":true},
      "tones":["chime","doorbell","alarm","beep"]})"));
  Call("GET", "/v1/audio");
  EXPECT_EQ(backend_->probes(), 2);  // each read probes again

  worker_->store().SetMeta(kAudioOutputKey, "usb-gone");
  worker_->store().SetMeta(kAudioVolumeKey, "loud");
  worker_->store().SetMeta("owner_locale", "vi-VN");
  const auto gone = Call("GET", "/v1/audio");
  EXPECT_EQ(gone.body["output"], "usb-gone");
  EXPECT_EQ(gone.body["output_connected"], false);
  EXPECT_EQ(gone.body["volume"], 70);
  EXPECT_EQ(gone.body["lang"], "vi");
}

TEST_F(AudioTest, ChangesTheOutputAndVolume) {
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"{}", 422, "nothing to change"},
      {R"({"volume":101})", 422, "volume must be 0 to 100"},
      {R"({"volume":-1})", 422, "volume must be 0 to 100"},
      {R"({"output":5})", 422, "output must be an output id or null"},
      {R"({"output":"spdif"})", 422, "output is not one of outputs"},
      {R"({"output":"hdmi","volume":35})", 200, ""},
      {R"({"other":1})", 422, ""},
  };
  for (const auto& c : cases) {
    const auto r = Call("PUT", "/v1/audio", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.text;
    if (!c.message.empty()) {
      EXPECT_EQ(r.body["error"]["message"], c.message) << c.body;
    }
  }
  const auto now = Call("GET", "/v1/audio");
  EXPECT_EQ(now.body["output"], "hdmi");
  EXPECT_EQ(now.body["volume"], 35);
  const int probes = backend_->probes();
  EXPECT_EQ(Call("PUT", "/v1/audio", R"({"output":"hdmi"})").status, 200);  // the stored one: no probe
  EXPECT_EQ(backend_->probes(), probes);
  const auto cleared = Call("PUT", "/v1/audio", R"({"output":null})");
  EXPECT_EQ(cleared.status, 200);
  EXPECT_TRUE(cleared.body["output"].is_null());
  EXPECT_EQ(Call("PUT", "/v1/audio", std::string(4097, ' ')).status, 413);
}

TEST_F(AudioTest, TestsPlayOnTheMiniPc) {
  worker_->store().SetMeta(kAudioOutputKey, "hdmi");
  auto r = Call("POST", "/v1/audio/test", R"({"mode":"tone","tone":"beep","volume":70,"output":"mini_pc"})");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["ok"], true);
  EXPECT_EQ(r.body.count("error"), 0u);
  EXPECT_EQ(r.body.count("status"), 0u);
  r = Call("POST", "/v1/audio/test", R"({"mode":"speak"})");
  EXPECT_EQ(r.body["ok"], true);
  r = Call("POST", "/v1/audio/test", R"({"mode":"speak","text":"Hello {{ person }}, welcome","person":"Ann"})");
  EXPECT_EQ(r.body["ok"], true);
  const auto calls = backend_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[0].what.ends_with("tone-beep-70.wav"));
  EXPECT_EQ(calls[0].output, "hdmi");  // the setting, not the body's output
  EXPECT_EQ(calls[1].what, "This is a Tavrelon test sound on the mini PC.");
  EXPECT_EQ(calls[1].voice, "en-gb");
  EXPECT_EQ(calls[1].volume, 70);
  EXPECT_EQ(calls[2].what, "Hello Ann, welcome");

  clock_.Advance(seconds(15));
  r = Call("POST", "/v1/audio/test", R"({"mode":"speak","lang":"vi","volume":20})");
  EXPECT_EQ(backend_->Calls().back().what, "Đây là âm thanh thử của Tavrelon trên mini PC.");
  EXPECT_EQ(backend_->Calls().back().volume, 20);

  backend_->SetProbe(audio::Probe{});
  clock_.Advance(seconds(61));  // the cached probe ages out
  r = Call("POST", "/v1/audio/test", R"({"mode":"tone","tone":"chime"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["ok"], false);
  EXPECT_EQ(r.body["error"], "sound_unavailable");
}

TEST_F(AudioTest, BadTestsAreRefusedBeforeATokenIsTaken) {
  PutMiCamera("101", "192.168.1.5", true);
  const std::pair<std::string, std::string> bad[] = {
      {R"({"mode":"sing"})", "speaker's mode must be speak or tone"},
      {R"({"mode":"tone","tone":"siren"})", "speaker's tone must be chime, doorbell, alarm or beep"},
      {R"({"mode":"tone","tone":"beep","output":5})", ""},
      {R"({"mode":"speak","text":")" + std::string(201, 'a') + R"("})", "speaker's text must be 1 to 200 characters"},
      {R"({"mode":"tone","tone":"beep","volume":101})", "speaker's volume must be 0 to 100"},
      {R"({"mode":"tone","tone":"beep","person":")" + std::string(65, 'p') + R"("})",
       "person is at most 64 characters"},
      {R"({"mode":"tone","tone":"beep","output":"camera"})", "output camera needs did, a camera of this mini PC"},
      {R"({"mode":"tone","tone":"beep","output":"camera","did":"mihome:101"})",
       "output camera needs did, a camera of this mini PC"},
      {R"({"mode":"tone","tone":"beep","output":"camera","did":"999"})",
       "output camera needs did, a camera of this mini PC"},
  };
  for (const auto& [body, message] : bad) {
    const auto r = Call("POST", "/v1/audio/test", body);
    EXPECT_EQ(r.status, 422) << body << " " << r.text;
    if (!message.empty()) {
      EXPECT_EQ(r.body["error"]["message"], message) << body;
    }
  }
  EXPECT_EQ(Call("POST", "/v1/audio/test", R"({"mode":"tone","tone":"beep","pad":")" + std::string(4096, 'x') + "\"}")
                .status,
            413);
  // Three tokens are still there; the fourth test waits for the next.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Call("POST", "/v1/audio/test", R"({"mode":"tone","tone":"beep"})").status, 200);
  const auto limited = Call("POST", "/v1/audio/test", R"({"mode":"tone","tone":"beep"})");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body["error"]["code"], "rate_limited");
  EXPECT_EQ(limited.body["error"]["message"], "too many sound tests");
  EXPECT_EQ(limited.body["error"]["retry_after"], 5);
  clock_.Advance(seconds(5));
  EXPECT_EQ(Call("POST", "/v1/audio/test", R"({"mode":"tone","tone":"beep"})").status, 200);
}

TEST_F(AudioTest, CameraTestSendsPacketsThatDecodeToTheTone) {
  TalkingCamera("101", "opus");
  const auto r = CallTicking("POST", "/v1/audio/test", R"({"mode":"tone","tone":"beep","output":"camera","did":"101"})");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["ok"], true) << r.text;
  EXPECT_EQ(r.body.count("fallback"), 0u);
  const auto rec = mi_->speaker_record();
  EXPECT_EQ(rec->codec, "opus");
  EXPECT_EQ(rec->closed.load(), 1);
  const auto pcm = DecodeOpus(rec->Packets());
  EXPECT_GE(pcm.size(), audio::TonePCM("beep").samples.size() * 48000 / 22050);
  EXPECT_NEAR(Frequency(pcm, 48000), 1000, 15);
  EXPECT_TRUE(backend_->Calls().empty());  // nothing on the mini PC
}

// Speech goes over whichever stream of the camera runs, here a level that
// is not the one "hd" stands for.
TEST_F(AudioTest, CameraSpeechUsesTheRunningStreamOfAnyLevel) {
  TalkingCamera("101", "pcma", "3");
  const auto r = CallTicking("POST", "/v1/audio/test", R"({"mode":"tone","tone":"beep","output":"camera","did":"101"})");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["ok"], true) << r.text;
  EXPECT_EQ(r.body.count("fallback"), 0u) << r.text;
  EXPECT_EQ(mi_->speaker_record()->opened.load(), 1);
  EXPECT_TRUE(backend_->Calls().empty());
}

TEST_F(AudioTest, CameraWithoutTalkFallsBackToTheMiniPc) {
  TalkingCamera("101", std::nullopt);
  const auto r = CallTicking("POST", "/v1/audio/test", R"({"mode":"tone","tone":"beep","output":"camera","did":"101"})");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["ok"], true);
  EXPECT_EQ(r.body["fallback"], "mini_pc");
  EXPECT_EQ(backend_->Calls().size(), 1u);
  EXPECT_EQ(mi_->speaker_record()->opened.load(), 0);
}

TEST_F(AudioTest, CameraWhoseConnectionIsDownFallsBack) {
  TalkingCamera("101", "pcma");
  sub_.unsubscribe();
  sub_ = {};
  worker_->cameras().DropStreams("101");
  const auto r = CallTicking("POST", "/v1/audio/test", R"({"mode":"tone","tone":"beep","output":"camera","did":"101"})");
  EXPECT_EQ(r.body["ok"], true) << r.text;
  EXPECT_EQ(r.body["fallback"], "mini_pc");
}

TEST_F(AudioTest, TheSpeakerHookCoolsDownPerRuleAndPerson) {
  TalkingCamera("101", "pcma");
  rules::Action tone;
  tone.kind = "speaker";
  tone.mode = "tone";
  tone.tone = "beep";
  tone.output = "camera";
  auto& sound = worker_->sound();
  const SpeakerRun ann{"checkin", "rule_1", "101", "per_a", false};
  const SpeakerRun bob{"checkin", "rule_1", "101", "per_b", false};
  EXPECT_TRUE(sound.SpeakerAction(ann, "", tone).ok);
  EXPECT_EQ(sound.SpeakerAction(ann, "", tone).error, "sound_cooldown");
  EXPECT_TRUE(sound.SpeakerAction(bob, "", tone).ok);  // another person's key
  const SpeakerRun other_camera{"checkin", "rule_1", "102", "per_a", false};
  // The key holds no camera (102 is unknown: the mini PC would play, and
  // its own cooldown holds the same key).
  tone.output = "mini_pc";
  EXPECT_TRUE(sound.SpeakerAction(other_camera, "", tone).ok);
  EXPECT_EQ(sound.SpeakerAction(other_camera, "", tone).error, "sound_cooldown");
  // Drive the background speech to its end.
  for (int i = 0; i < 2000 && mi_->speaker_record()->closed.load() < 2; ++i) {
    clock_.Advance(milliseconds(20));
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_EQ(mi_->speaker_record()->closed.load(), 2);
}

TEST_F(AudioTest, TalkOnTheCameraGivesBusyAndNoSound) {
  TalkingCamera("101", "pcma");
  worker_->sound().SetTalkCallOf([](const std::string& did) { return did == "101"; });
  const auto r = Call("POST", "/v1/audio/test", R"({"mode":"tone","tone":"beep","output":"camera","did":"101"})");
  EXPECT_EQ(r.body["ok"], false);
  EXPECT_EQ(r.body["error"], "busy");
  EXPECT_EQ(r.body.count("fallback"), 0u);
  EXPECT_TRUE(backend_->Calls().empty());
  EXPECT_EQ(mi_->speaker_record()->opened.load(), 0);
}

}  // namespace
}  // namespace tavrel::worker

namespace tavrel::worker {
namespace {

TEST_F(AudioTest, RuleActionsSpeakThroughTheHook) {
  const auto r = Call("POST", "/v1/actions/test", R"({"action":{"kind":"speaker","mode":"tone","tone":"doorbell"}})");
  ASSERT_EQ(r.status, 200) << r.text;
  const auto calls = backend_->Calls();
  ASSERT_EQ(calls.size(), 1u) << r.text;
  EXPECT_TRUE(calls[0].what.ends_with("tone-doorbell-70.wav"));
  EXPECT_EQ(r.text.find("sound_unavailable"), std::string::npos) << r.text;
}

}  // namespace
}  // namespace tavrel::worker

namespace tavrel::worker {
namespace {

// An alarm rule's test runs as alarm listening would run it: the camera by
// its name and the alarm's sound label, for both alarm kinds.
TEST_F(AudioTest, AlarmRuleTestsRunAsAlarmListeningRunsThem) {
  PutMiCamera("101", "192.168.1.5", true);
  const std::string name = store::GetCamera(worker_->store(), "101").DisplayName();
  ASSERT_NE(name, "101");
  const std::pair<const char*, const char*> cases[] = {{"smoke_alarm", "t3"}, {"co_alarm", "t4"}};
  size_t spoken = 0;
  for (auto [kind, label] : cases) {
    const auto r = Call("POST", "/v1/actions/test",
                        std::string(R"({"trigger":")") + kind +
                            R"(","camera":"101","action":{"kind":"speaker","mode":"speak","text":"{{camera}} {{object}}","output":"mini_pc"}})");
    ASSERT_EQ(r.status, 200) << r.text;
    const auto calls = backend_->Calls();
    ASSERT_GT(calls.size(), spoken) << kind << " " << r.text;
    EXPECT_EQ(calls.back().what, name + " " + label) << kind;
    spoken = calls.size();
  }
}

}  // namespace
}  // namespace tavrel::worker
