#include "provider/mihome/miss/producer.h"

#include <gtest/gtest.h>

#include <future>

#include "provider/mihome/miss/errors.h"
#include "provider/mihome/miss/fake_conn_testing.h"
#include "testkit/error_text.h"
#include "testkit/log_capture.h"
#include "testkit/netns.h"

namespace tavrel::provider::mihome::miss::testing {
namespace {

using namespace std::chrono_literals;

// A length-prefixed-free H.264 keyframe unit that opens with SPS and PPS.
const Bytes kH264Key = {0, 0, 0, 1,    0x67, 0x42, 0xc0, 0x1e, 0xd9, 0x00, 0xa0, 0x47, 0xfe, 0xc8, 0,
                        0, 0, 1, 0x68, 0xce, 0x38, 0x80, 0,    0,    0,    1,    0x65, 0x88, 0x84, 0x21};
const Bytes kH264Delta = {0, 0, 0, 1, 0x41, 0x9a, 0x02, 0x03};
const Bytes kH265Key = {0, 0, 0, 1, 0x40, 0x01, 0x0c, 0x01, 0, 0, 0, 1, 0x42, 0x01, 0x01, 0x01,
                        0, 0, 0, 1, 0x44, 0x01, 0xc1, 0x72, 0, 0, 0, 1, 0x26, 0x01, 0xaf, 0x09};

class ProducerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Client> LoggedIn() {
    cam_->Push({256, Bytes{'"', 'r', 'e', 's', 'u', 'l', 't', '"', ':', '"', 's', 'u', 'c', 'c', 'e', 's', 's', '"'}});
    return Client::Login(std::make_unique<FakeConn>(cam_), cam_->url, clock_);
  }
  // Open (media start and probe) on its own thread; the test then plays
  // the camera.
  std::future<std::shared_ptr<Producer>> OpenAsync(std::string audio = "") {
    cam_->url.audio = audio;
    auto client = LoggedIn();
    return std::async(std::launch::async, [this, client] { return Producer::Open(client, cam_->url); });
  }
  std::string OpenError(std::future<std::shared_ptr<Producer>>& f) {
    return testkit::ErrorText([&] { f.get(); });
  }

  base::FakeClock clock_;
  std::shared_ptr<FakeCamera> cam_ = std::make_shared<FakeCamera>(clock_);
};

TEST_F(ProducerTest, ReplayStartsAtTheParameterSetPacket) {
  auto open = OpenAsync();
  cam_->Media(1027, 1, 0, 0, Bytes(160, 0xd5));  // audio before the keyframe: dropped
  cam_->Media(4, 2, 0, 0, kH264Delta);           // no parameter sets: waits
  cam_->Media(4, 3, 0, 1000, kH264Key);
  cam_->Media(1027, 4, 0, 0, Bytes(160, 0xd5));
  auto p = open.get();
  ASSERT_EQ(p->medias().size(), 3u);
  EXPECT_EQ(p->medias()[0].codecs[0].name, "H264");
  EXPECT_EQ(p->medias()[0].codecs[0].payload_type, live::Codec::kWholeAccessUnits);
  EXPECT_NE(p->medias()[0].codecs[0].fmtp.find("sprop-parameter-sets="), std::string::npos);
  EXPECT_EQ(p->medias()[1].codecs[0].name, "PCMA");
  EXPECT_EQ(p->medias()[2].direction, live::Direction::kSendOnly);
  EXPECT_EQ(p->format(), "xiaomi/miss");
  EXPECT_EQ(p->source, "CS2 (chuangmi.camera.ipc019)");
  EXPECT_EQ(cam_->Written()[1].id, kStartMedia);

  std::mutex mu;  // the vectors: Start's thread writes, the test reads
  std::vector<uint16_t> video, audio;
  std::vector<uint32_t> video_ts, audio_ts;
  auto vr = p->Track(p->medias()[0], p->medias()[0].codecs[0]);
  auto ar = p->Track(p->medias()[1], p->medias()[1].codecs[0]);
  ASSERT_TRUE(vr && ar);
  vr->SetInput([&](const live::Packet& pk) {
    std::lock_guard lock(mu);
    video.push_back(pk.sequence);
    video_ts.push_back(pk.timestamp);
    // Whole units in 4-byte length form.
    EXPECT_EQ(pk.payload[3], 10);
    EXPECT_EQ(pk.payload[4], 0x67);
  });
  ar->SetInput([&](const live::Packet& pk) {
    std::lock_guard lock(mu);
    audio.push_back(pk.sequence);
    audio_ts.push_back(pk.timestamp);
  });
  auto started = std::async(std::launch::async, [&] { p->Start(); });
  cam_->Media(1027, 5, 0, 0, Bytes(100, 0xd5));
  cam_->Media(99, 6, 0, 0, Bytes(10, 0));  // an unknown codec id: dropped
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        std::lock_guard lock(mu);
        return audio.size() == 2;
      },
      10s));
  p->Stop();
  started.get();  // a stop ends Start cleanly
  EXPECT_EQ(video, (std::vector<uint16_t>{3}));
  EXPECT_EQ(video_ts, (std::vector<uint32_t>{90'000}));
  EXPECT_EQ(audio, (std::vector<uint16_t>{4, 5}));
  EXPECT_EQ(audio_ts, (std::vector<uint32_t>{0, 160}));
  // Stop-media went once, without waiting for an acknowledgement.
  ASSERT_EQ(cam_->once.size(), 1u);
  EXPECT_EQ(cam_->once[0].id, kStopMedia);
  EXPECT_TRUE(cam_->closed);
}

TEST_F(ProducerTest, AudioNotWantedStillOffersTheAudioItSaw) {
  auto open = OpenAsync("0");
  cam_->Media(1027, 1, 0x08, 0, Bytes(320, 0xd5));  // bit 3: 16 kHz
  cam_->Media(5, 2, 0, 0, kH265Key);
  auto p = open.get();
  ASSERT_EQ(p->medias().size(), 3u);
  EXPECT_EQ(p->medias()[0].codecs[0].name, "H265");
  EXPECT_EQ(p->medias()[1].codecs[0].clock_rate, 16000u);
  EXPECT_EQ(p->TalkCodec(), "pcma");
  const auto body = cam_->Written()[1].body;
  EXPECT_EQ(std::string(body.begin(), body.end()), R"({"videoquality":2,"enableaudio":0})");
}

TEST_F(ProducerTest, VideoOnlyWithoutAudioWanted) {
  auto open = OpenAsync("0");
  cam_->Media(4, 1, 0, 0, Bytes{0, 0, 1});  // too short to hold a NAL header
  cam_->Media(4, 2, 0, 0, kH264Key);
  auto p = open.get();
  EXPECT_EQ(p->medias().size(), 1u);
  EXPECT_EQ(p->TalkCodec(), "");
}

TEST_F(ProducerTest, ProbeFailures) {
  struct Case {
    std::vector<uint32_t> codecs;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{{{4}, "xiaomi: probe: no audio"},
                                         {{1032}, "xiaomi: probe: no video"},
                                         {{}, "xiaomi: probe: miss: read media: fake: i/o timeout"}}) {
    SCOPED_TRACE(c.error);
    cam_ = std::make_shared<FakeCamera>(clock_);
    auto open = OpenAsync();
    for (uint32_t id : c.codecs) cam_->Media(id, 1, 0, 0, id == 4 ? kH264Key : Bytes(20, 1));
    ASSERT_TRUE(testkit::WaitUntil(
        [&] {
          std::lock_guard lock(cam_->mu);
          return cam_->media.empty() && cam_->deadline_ms != 0;
        },
        10s));
    clock_.Advance(14'999ms);
    EXPECT_EQ(open.wait_for(20ms), std::future_status::timeout);
    clock_.Advance(1ms);
    EXPECT_EQ(OpenError(open), c.error);
    EXPECT_TRUE(cam_->closed);
  }
}

TEST_F(ProducerTest, AtMost256PacketsAreKeptForReplay) {
  auto open = OpenAsync();
  cam_->Media(4, 0, 0, 0, kH264Key);
  for (uint32_t i = 1; i < 400; ++i) cam_->Media(4, i, 0, 0, kH264Delta);
  cam_->Media(1032, 400, 0, 0, Bytes(30, 1));
  auto p = open.get();
  auto vr = p->Track(p->medias()[0], p->medias()[0].codecs[0]);
  std::atomic<int> replayed{0};
  vr->SetInput([&](const live::Packet&) { ++replayed; });
  auto started = std::async(std::launch::async, [&] { p->Start(); });
  ASSERT_TRUE(testkit::WaitUntil([&] { return replayed == 256; }, 10s));
  p->Stop();
  started.get();
  EXPECT_EQ(replayed, 256);
}

TEST_F(ProducerTest, RawStartModels) {
  cam_->url.model = "isa.camera.isc5c1";
  auto open = OpenAsync();
  cam_->Media(4, 0, 0, 0, kH264Key);
  cam_->Media(1027, 1, 0, 0, Bytes(320, 1));
  auto p = open.get();
  const auto w = cam_->Written();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[1].id, kRaw);
  EXPECT_EQ(w[2].id, kRaw);
  EXPECT_EQ(p->TalkCodec(), "pcm");
}

TEST_F(ProducerTest, StopCutsTheBackChannelsPauseShort) {
  auto open = OpenAsync();
  cam_->Media(4, 0, 0, 0, kH264Key);
  cam_->Media(1027, 1, 0, 0, Bytes(320, 1));
  auto p = open.get();
  const live::Media talk = p->medias()[2];
  auto receiver = std::make_shared<live::Receiver>(talk, talk.codecs[0]);
  auto added = std::async(std::launch::async,
                          [&] { return testkit::ErrorText([&] { p->AddTrack(talk, talk.codecs[0], receiver); }); });
  clock_.WaitForSleepers(1);
  EXPECT_EQ(cam_->Written().back().id, kStartSpeaker);
  p->Stop();
  ASSERT_EQ(added.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(added.get(), "miss: camera session closed");
}

// A session's end is one info record with the camera's id and the reason,
// and no key: a stop, and a camera gone silent past the media time-out.
TEST_F(ProducerTest, SessionEndIsLoggedOnceWithTheCameraId) {
  for (const bool stop : {true, false}) {
    cam_ = std::make_shared<FakeCamera>(clock_);
    cam_->url.did = "4242";
    auto open = OpenAsync();
    cam_->Media(4, 0, 0, 0, kH264Key);
    cam_->Media(1027, 1, 0, 0, Bytes(320, 1));
    auto p = open.get();
    testkit::LogCapture logs;
    auto started = std::async(std::launch::async, [&] { return testkit::ErrorText([&] { p->Start(); }); });
    if (stop) {
      p->Stop();
    } else {
      // Start's read deadline (the probe left none).
      ASSERT_TRUE(testkit::WaitUntil(
          [&] {
            std::lock_guard lock(cam_->mu);
            return cam_->deadline_ms != 0;
          },
          10s));
      clock_.Advance(kMediaTimeout + 1ms);
    }
    ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(started.get(), stop ? "" : "miss: read media: fake: i/o timeout");
    const auto ended = logs.With({"Mi Home camera session ended"});
    ASSERT_EQ(ended.size(), 1u) << stop;
    EXPECT_NE(ended[0].find("INFO"), std::string::npos);
    EXPECT_NE(ended[0].find("camera=4242"), std::string::npos) << ended[0];
    EXPECT_NE(ended[0].find(stop ? "reason=stopped" : "fake: i/o timeout"), std::string::npos) << ended[0];
    for (const auto& line : logs.Lines()) EXPECT_EQ(line.find(cam_->url.client_private), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace tavrel::provider::mihome::miss::testing
