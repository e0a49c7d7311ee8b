// Headless Chromium as a talking viewer whose microphone plays a WAV that
// espeak-ng spoke: a live session of a camera, then its sendrecv Opus
// renegotiation answered through a call. The voice reaches the camera's
// (recording) speaker in order and libopus decodes it to a level envelope
// that follows the WAV's; once the viewer is gone the call ends as idle,
// and a call on a closed session ends with it. With a camera that sounds a
// tone, Chromium's inbound audio energy shows when the camera is heard: all
// along in a full call, only while the viewer is not talking in a half one.
#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "codec/g711.h"
#include "live/browser_testing.h"
#include "live/camera_sound.h"
#include "live/rtc_engine.h"
#include "live/rtc_testing.h"
#include "live/test_helpers.h"
#include "testkit/netns.h"
#include "testkit/process.h"
#include "testkit/recording_speaker.h"
#include "testkit/tempdir.h"
#include "webrtc/sdp_session.h"
#include "worker/talk/talk_testing.h"

namespace tavrel::worker {
namespace {

constexpr char kPage[] = R"(<!doctype html><html><body><script>
const report = (what) => fetch('/report', {method: 'POST', body: what}).then((r) => r.ok, () => false);
const pc = new RTCPeerConnection({iceServers: []});
// The camera's sound is measured as Chromium plays it out.
pc.ontrack = (e) => {
  const out = new Audio();
  out.srcObject = new MediaStream([e.track]);
  out.play().catch((err) => report('error ' + err));
};
@NEGOTIATE@
(async () => {
  try {
    pc.createDataChannel('keep');
    await negotiate(pc);
    while (pc.connectionState !== 'connected') await new Promise((done) => setTimeout(done, 100));
    // The file as it is: no processing that would reshape its levels.
    const mic = await navigator.mediaDevices.getUserMedia(
        {audio: {echoCancellation: false, noiseSuppression: false, autoGainControl: false}});
    pc.addTrack(mic.getAudioTracks()[0], mic);
    await negotiate(pc);
    await report('talking');
    for (;;) {
      let energy = 0;
      (await pc.getStats()).forEach((s) => {
        if (s.type === 'inbound-rtp' && s.kind === 'audio') energy = s.totalAudioEnergy || 0;
      });
      await fetch('/energy/' + energy, {method: 'POST'}).catch(() => {});
      await new Promise((done) => setTimeout(done, 200));
    }
  } catch (e) {
    report('error ' + e);
  }
})();
</script></body></html>)";

constexpr int kWindowMs = 20;

// Levels in dB of full scale, one per 20 ms window, clamped to -60..0.
std::vector<double> Envelope(const std::vector<float>& samples, int rate) {
  const size_t window = static_cast<size_t>(std::max(rate, 1000)) * kWindowMs / 1000;
  std::vector<double> out;
  for (size_t at = 0; at + window <= samples.size(); at += window) {
    double sum = 0;
    for (size_t i = at; i < at + window; ++i) sum += double(samples[i]) * samples[i];
    const double rms = std::sqrt(sum / double(window));
    out.push_back(std::clamp(20 * std::log10(std::max(rms, 1e-9)), -60.0, 0.0));
  }
  return out;
}

// The 16-bit mono samples of a WAV file, and its rate.
std::vector<float> ReadWav(const std::string& path, int& rate) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto le32 = [&](size_t at) {
    return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 | uint32_t(uint8_t(bytes[at + 2])) << 16 |
           uint32_t(uint8_t(bytes[at + 3])) << 24;
  };
  rate = int(le32(24));
  const size_t data = bytes.find("data");
  std::vector<float> out;
  for (size_t at = data + 8; at + 1 < bytes.size(); at += 2) {
    out.push_back(float(int16_t(uint16_t(uint8_t(bytes[at])) | uint16_t(uint8_t(bytes[at + 1])) << 8)) / 32768.0f);
  }
  return out;
}

double Pearson(const std::vector<double>& x, const std::vector<double>& y) {
  const size_t n = std::min(x.size(), y.size());
  double mx = 0, my = 0;
  for (size_t i = 0; i < n; ++i) mx += x[i], my += y[i];
  mx /= double(n), my /= double(n);
  double sxy = 0, sxx = 0, syy = 0;
  for (size_t i = 0; i < n; ++i) {
    sxy += (x[i] - mx) * (y[i] - my);
    sxx += (x[i] - mx) * (x[i] - mx);
    syy += (y[i] - my) * (y[i] - my);
  }
  return sxx == 0 || syy == 0 ? 0 : sxy / std::sqrt(sxx * syy);
}

class TalkCallBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    wav_ = (dir_.path() / "voice.wav").string();
    auto spoken = testkit::Run({"espeak-ng", "-w", wav_, "one, two, three. Four five six, seven! Eight nine ten."});
    ASSERT_EQ(spoken.exit_code, 0) << spoken.err;
    hosts_ = std::make_unique<webrtc::testing::TwoHosts>();
    engine_ = live::testing::HubEngine(*hosts_);
  }
  void TearDown() override {
    if (viewer_) viewer_->Quit();
    if (sound_) sound_->Detach();
    if (session_) session_->Close();
    viewer_.reset();
    if (engine_) engine_->Close();
  }

  // Chromium with the WAV as its microphone; its inbound audio energy
  // lands in energy_.
  void StartViewer() {
    viewer_ = std::make_unique<live::testing::BrowserViewer>(
        *hosts_, dir_.path(), kPage, [this](const std::string& offer) { return Answer(offer); },
        [this](const std::string& path) -> std::optional<std::string> {
          if (!path.starts_with("/energy/")) return std::nullopt;
          std::lock_guard lock(mu_);
          energy_ = std::strtod(path.c_str() + 8, nullptr);
          ++energy_reports_;
          return "";
        },
        std::vector<std::string>{"--use-file-for-fake-audio-capture=" + wav_});
    viewer_->Expect("talking");
  }
  std::pair<double, int> Energy() {
    std::lock_guard lock(mu_);
    return {energy_, energy_reports_};
  }
  std::shared_ptr<TalkCall> Call() {
    std::lock_guard lock(mu_);
    return call_;
  }

  // The first offer opens the session; the second is the talk offer.
  std::string Answer(const std::string& offer) {
    if (!session_) {
      session_ = engine_->OpenSession(offer, {});
      return session_->answer();
    }
    const auto media = webrtc::SdpSession::Parse(offer).media;
    const auto audio = std::find_if(media.begin(), media.end(), [](const auto& m) { return m.kind == "audio"; });
    const std::string mid = audio == media.end() ? "" : audio->Mid();
    auto call = TalkCall::New(
        {.id = "call_0000000000000001", .did = "101", .mode = mode_, .codec = codec_, .mid = mid, .talking = talking_},
        RtcTalkSession(session_), harness_.Env());
    session_->SetAudioSink(mid, CallHarness::SinkOf(call));
    auto talk = session_->Talk(offer, mid, codec_);
    std::shared_ptr<live::CameraSound> sound;
    if (camera_) {
      std::weak_ptr<TalkCall> weak = call;
      sound = std::make_shared<live::CameraSound>(talk.line, [weak] {
        auto c = weak.lock();
        return c && c->Gate();
      });
      sound->Attach(camera_->stream);
    }
    call->Begin(std::make_unique<testkit::RecordingSpeaker>(record_, codec_, clock_), sound, nullptr);
    std::lock_guard lock(mu_);
    call_ = call;
    sound_ = sound;
    return talk.sdp;
  }
  testkit::TempDir dir_;
  std::string wav_;
  std::string mode_ = "full", codec_ = "opus";
  bool talking_ = false;
  std::unique_ptr<live::testing::FakeCamera> camera_;  // none: the call has no camera sound
  base::FakeClock clock_;  // the call's waits; the media runs on real time
  CallHarness harness_{clock_};
  std::unique_ptr<webrtc::testing::TwoHosts> hosts_;
  std::unique_ptr<live::RtcEngine> engine_;
  std::shared_ptr<live::RtcSession> session_;
  std::unique_ptr<live::testing::BrowserViewer> viewer_;
  std::shared_ptr<testkit::SpeakerRecord> record_ = std::make_shared<testkit::SpeakerRecord>();
  std::mutex mu_;  // guards call_, sound_ and the energy
  std::shared_ptr<TalkCall> call_;
  std::shared_ptr<live::CameraSound> sound_;
  double energy_ = 0;
  int energy_reports_ = 0;
};

TEST_F(TalkCallBrowserTest, SpokenVoiceReachesTheSpeakerAndFollowsTheWav) {
  int rate = 0;
  const std::vector<float> wav = ReadWav(wav_, rate);  // sets the rate first
  const std::vector<double> spoken = Envelope(wav, rate);
  ASSERT_GT(spoken.size(), 50u) << "espeak-ng made no speech";
  StartViewer();
  // Chromium plays the file in a loop: wait for two rounds and a half.
  const int64_t want = int64_t(spoken.size()) * 48 * kWindowMs * 5 / 2;
  const auto samples = [&] {
    int64_t n = 0;
    for (const auto& p : record_->Packets()) n += std::max(0, opus_packet_get_nb_samples(p.data(), opus_int32(p.size()), 48000));
    return n;
  };
  ASSERT_TRUE(testkit::WaitUntil([&] { return samples() >= want; }, std::chrono::seconds(60)))
      << samples() << " samples\n" << viewer_->reports.All();

  int err = 0;
  OpusDecoder* decoder = opus_decoder_create(48000, 1, &err);
  ASSERT_EQ(err, OPUS_OK);
  std::vector<float> heard;
  std::vector<float> pcm(5760);
  for (const auto& p : record_->Packets()) {
    const int n = opus_decode_float(decoder, p.data(), opus_int32(p.size()), pcm.data(), 5760, 0);
    ASSERT_GT(n, 0) << "an undecodable packet";
    heard.insert(heard.end(), pcm.begin(), pcm.begin() + n);
  }
  opus_decoder_destroy(decoder);
  // Skip the first round (the capture started before the call), then find
  // where the file's loop lines up.
  std::vector<double> envelope = Envelope(heard, 48000);
  ASSERT_GE(envelope.size(), 2 * spoken.size());
  envelope.erase(envelope.begin(), envelope.begin() + long(spoken.size()));
  envelope.resize(spoken.size());
  double best = -1;
  for (size_t lag = 0; lag < spoken.size(); ++lag) {
    std::vector<double> shifted(spoken.size());
    for (size_t i = 0; i < spoken.size(); ++i) shifted[i] = spoken[(i + lag) % spoken.size()];
    best = std::max(best, Pearson(envelope, shifted));
  }
  EXPECT_GE(best, 0.8) << "the decoded levels do not follow the spoken file";

  // The viewer goes: a minute later on the call's clock, the call ends.
  viewer_->Quit();
  ASSERT_TRUE(testkit::WaitUntil([&] {
    clock_.Advance(std::chrono::seconds(1));
    return !harness_.Ended().empty();
  }, std::chrono::seconds(30)));
  EXPECT_EQ(harness_.WaitEnd(), "idle");
  EXPECT_EQ(record_->closed.load(), 1);
}

TEST_F(TalkCallBrowserTest, ClosingTheSessionEndsTheCall) {
  StartViewer();
  ASSERT_TRUE(testkit::WaitUntil([&] { return !record_->Packets().empty(); }, std::chrono::seconds(30)));
  session_->Close();
  EXPECT_EQ(harness_.WaitEnd(), "session_closed");
  EXPECT_EQ(record_->closed.load(), 1);
}

// A 1 kHz tone at a quarter of full scale: 100 ms of A-law at 8 kHz.
std::vector<uint8_t> ToneAlaw() {
  std::vector<uint8_t> out(800);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = codec::AlawEncode(int16_t(8192 * std::sin(2 * M_PI * 1000 * double(i) / 8000)));
  }
  return out;
}

struct ModeCase {
  const char* mode;
  bool heard_while_talking;
};
void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.mode; }

class TalkCallModeTest : public TalkCallBrowserTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(TalkCallModeTest, CameraSoundReachesTheViewerAsTheModeAllows) {
  mode_ = GetParam().mode;
  codec_ = "pcma";
  talking_ = true;
  // Sound alone: the stream's wait for video runs on the unmoved fake clock.
  camera_ = std::make_unique<live::testing::FakeCamera>("160x120", clock_);
  StartViewer();
  std::atomic<int> tones = 0;
  std::jthread camera([&](std::stop_token stop) {
    const auto producer = camera_->WaitProducer();
    for (uint32_t i = 0; producer && !stop.stop_requested(); ++i) {
      producer->Push("audio", live::OwnedPacket(ToneAlaw(), i * 800));
      ++tones;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Three seconds of tone while the viewer's voice reaches the speaker,
  // then two fresh readings of the viewer's energy.
  ASSERT_TRUE(testkit::WaitUntil([&] { return tones >= 30 && record_->Packets().size() >= 25; }, std::chrono::seconds(30)))
      << tones << " tones, " << record_->Packets().size() << " voice packets\n" << viewer_->reports.All();
  const int reports = Energy().second;
  ASSERT_TRUE(testkit::WaitUntil([&] { return Energy().second >= reports + 2; }, std::chrono::seconds(10)));
  const double talking = Energy().first;
  EXPECT_EQ(talking > 0, GetParam().heard_while_talking) << "energy " << talking << " while the viewer talks";

  // The viewer stops talking: the camera is heard in either mode.
  ASSERT_TRUE(Call()->Update(false));
  EXPECT_TRUE(testkit::WaitUntil([&] { return Energy().first > talking; }, std::chrono::seconds(20)))
      << "energy stays at " << talking << " once the viewer is quiet; " << sound_->Packets() << " sound packets";
}

INSTANTIATE_TEST_SUITE_P(Modes, TalkCallModeTest,
                         ::testing::Values(ModeCase{"full", true}, ModeCase{"half", false}),
                         [](const auto& info) { return std::string(info.param.mode); });

}  // namespace
}  // namespace tavrel::worker
