// Headless Chromium as a talking viewer whose microphone plays a WAV that
// espeak-ng spoke: a live session of a camera, then its sendrecv Opus
// renegotiation answered through a call. The voice reaches the camera's
// (recording) speaker in order and libopus decodes it to a level envelope
// that follows the WAV's; once the viewer is gone the call ends as idle,
// and a call on a closed session ends with it.
#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "live/browser_testing.h"
#include "live/rtc_engine.h"
#include "live/rtc_testing.h"
#include "testkit/netns.h"
#include "testkit/process.h"
#include "testkit/recording_speaker.h"
#include "testkit/tempdir.h"
#include "webrtc/sdp_session.h"
#include "worker/talk_testing.h"

namespace tavrel::worker {
namespace {

constexpr char kPage[] = R"(<!doctype html><html><body><script>
const report = (what) => fetch('/report', {method: 'POST', body: what}).then((r) => r.ok, () => false);
const pc = new RTCPeerConnection({iceServers: []});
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
    if (session_) session_->Close();
    viewer_.reset();
    if (engine_) engine_->Close();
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
    auto call = TalkCall::New({.id = "call_0000000000000001", .did = "101", .mode = "full", .codec = "opus", .mid = mid},
                              RtcTalkSession(session_), harness_.Env());
    session_->SetAudioSink(mid, CallHarness::SinkOf(call));
    call->Begin(std::make_unique<testkit::RecordingSpeaker>(record_, "opus", clock_), nullptr, nullptr);
    auto talk = session_->Talk(offer, mid, "opus");
    std::lock_guard lock(mu_);
    call_ = call;
    return talk.sdp;
  }
  testkit::TempDir dir_;
  std::string wav_;
  base::FakeClock clock_;  // the call's waits; the media runs on real time
  CallHarness harness_{clock_};
  std::unique_ptr<webrtc::testing::TwoHosts> hosts_;
  std::unique_ptr<live::RtcEngine> engine_;
  std::shared_ptr<live::RtcSession> session_;
  std::unique_ptr<live::testing::BrowserViewer> viewer_;
  std::shared_ptr<testkit::SpeakerRecord> record_ = std::make_shared<testkit::SpeakerRecord>();
  std::mutex mu_;  // guards call_
  std::shared_ptr<TalkCall> call_;
};

TEST_F(TalkCallBrowserTest, SpokenVoiceReachesTheSpeakerAndFollowsTheWav) {
  int rate = 0;
  const std::vector<float> wav = ReadWav(wav_, rate);  // sets the rate first
  const std::vector<double> spoken = Envelope(wav, rate);
  ASSERT_GT(spoken.size(), 50u) << "espeak-ng made no speech";
  viewer_ = std::make_unique<live::testing::BrowserViewer>(
      *hosts_, dir_.path(), kPage, [this](const std::string& offer) { return Answer(offer); }, nullptr,
      std::vector<std::string>{"--use-file-for-fake-audio-capture=" + wav_});
  viewer_->Expect("talking");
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
  viewer_ = std::make_unique<live::testing::BrowserViewer>(
      *hosts_, dir_.path(), kPage, [this](const std::string& offer) { return Answer(offer); }, nullptr,
      std::vector<std::string>{"--use-file-for-fake-audio-capture=" + wav_});
  viewer_->Expect("talking");
  ASSERT_TRUE(testkit::WaitUntil([&] { return !record_->Packets().empty(); }, std::chrono::seconds(30)));
  session_->Close();
  EXPECT_EQ(harness_.WaitEnd(), "session_closed");
  EXPECT_EQ(record_->closed.load(), 1);
}

}  // namespace
}  // namespace tavrel::worker
