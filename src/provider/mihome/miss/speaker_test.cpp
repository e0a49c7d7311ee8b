#include "provider/mihome/miss/speaker.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <future>

#include "codec/g711.h"
#include "provider/mihome/miss/client.h"
#include "provider/mihome/miss/errors.h"
#include "provider/mihome/miss/fake_conn_testing.h"
#include "provider/mihome/miss/models.h"
#include "provider/mihome/miss/opus_join.h"
#include "testkit/camsim_miss.h"
#include "testkit/error_text.h"
#include "testkit/netns.h"

namespace tavrel::provider::mihome::miss::testing {
namespace {

using namespace std::chrono_literals;

Bytes Fill(size_t n, uint8_t from = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(from + i);
  return b;
}

// Packets a packer hands out.
struct Recorder {
  std::vector<Bytes> packets;
  SpeakerPacker::Send Fn() {
    return [this](std::span<const uint8_t> p) { packets.emplace_back(p.begin(), p.end()); };
  }
};

TEST(SpeakerPackerTest, CutsAudioIntoWholePackets) {
  struct Case {
    uint32_t out;
    size_t in, packets, packet_size, waiting;
  };
  for (const Case& c : {Case{kCodecAlaw, 1000, 3, 320, 40}, Case{kCodecPcm16, 500, 1, 640, 360},
                        Case{kCodecAlaw, 319, 0, 0, 319}, Case{kCodecPcm16, 320, 1, 640, 0}}) {
    SCOPED_TRACE(std::to_string(c.out) + " " + std::to_string(c.in));
    SpeakerPacker packer(c.out, false);
    Recorder r;
    packer.Write(Fill(c.in), r.Fn());
    ASSERT_EQ(r.packets.size(), c.packets);
    for (const auto& p : r.packets) EXPECT_EQ(p.size(), c.packet_size);
    EXPECT_EQ(packer.waiting(), c.waiting);
    packer.Flush();
    EXPECT_EQ(packer.waiting(), 0u);
  }
}

TEST(SpeakerPackerTest, PcmIsTheAlawDecodedLittleEndian) {
  SpeakerPacker packer(kCodecPcm16, false);
  Recorder r;
  const Bytes alaw = Fill(320, 9);
  packer.Write(alaw, r.Fn());
  ASSERT_EQ(r.packets.size(), 1u);
  for (size_t i = 0; i < alaw.size(); ++i) {
    const int16_t v = int16_t(r.packets[0][2 * i] | r.packets[0][2 * i + 1] << 8);
    ASSERT_EQ(v, codec::AlawDecode(alaw[i])) << i;
  }
}

TEST(SpeakerPackerTest, AFailedSendKeepsTheUnsentAudioAndStaysBounded) {
  SpeakerPacker packer(kCodecAlaw, false);
  int calls = 0;
  auto fail_second = [&](std::span<const uint8_t>) {
    if (++calls == 2) throw Error("fake: send");
  };
  EXPECT_EQ(testkit::ErrorText([&] { packer.Write(Fill(1000), fail_second); }), "fake: send");
  EXPECT_EQ(packer.waiting(), 680u);  // the first packet went; the rest waits
  auto always_fail = [](std::span<const uint8_t>) { throw Error("fake: send"); };
  for (int i = 0; i < 200; ++i) testkit::ErrorText([&] { packer.Write(Fill(1000), always_fail); });
  EXPECT_LE(packer.waiting(), SpeakerPacker::kMaxWaiting);
}

TEST(SpeakerPackerTest, ThreeOpusFramesOnTheTwoFrameModelGiveOneJoinedPacket) {
  const auto frames = testkit::CamSimMiss::EncodeOpus(3);
  SpeakerPacker packer(kCodecOpus, true);
  Recorder r;
  for (const auto& f : frames) packer.Write(f, r.Fn());
  ASSERT_EQ(r.packets.size(), 1u);
  EXPECT_EQ(r.packets[0], JoinOpus(frames[0], frames[1]));
  EXPECT_EQ(packer.waiting(), frames[2].size());
  SpeakerPacker single(kCodecOpus, false);
  Recorder s;
  for (const auto& f : frames) single.Write(f, s.Fn());
  EXPECT_EQ(s.packets, frames);
}

// libopus reads each joined packet as two frames of the right sizes.
TEST(OpusJoinTest, JoinedPacketsParseAndDecode) {
  const auto frames = testkit::CamSimMiss::EncodeOpus(40);
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  ASSERT_EQ(err, OPUS_OK);
  int codes[4] = {0, 0, 0, 0};
  std::vector<int16_t> pcm(5760 * 2);
  for (size_t i = 0; i + 1 < frames.size(); i += 2) {
    const Bytes joined = JoinOpus(frames[i], frames[i + 1]);
    ++codes[joined[0] & 3];
    unsigned char toc;
    const unsigned char* data[48];
    opus_int16 sizes[48];
    int offset = 0;
    ASSERT_EQ(opus_packet_parse(joined.data(), opus_int32(joined.size()), &toc, data, sizes, &offset), 2) << i;
    EXPECT_EQ(sizes[0], opus_int16(frames[i].size() - 1));
    EXPECT_EQ(sizes[1], opus_int16(frames[i + 1].size() - 1));
    EXPECT_EQ(opus_decode(dec, joined.data(), opus_int32(joined.size()), pcm.data(), 5760, 0), 1920) << i;
  }
  opus_decoder_destroy(dec);
  EXPECT_GT(codes[2], 0);  // frames of different sizes came up
}

TEST(OpusJoinTest, SizesAndPairsThatCannotJoin) {
  // Code 1 for equal frames, code 2 with a one- or two-byte length.
  EXPECT_EQ(JoinOpus(Bytes{0x08, 1, 2}, Bytes{0x08, 3, 4}), (Bytes{0x09, 1, 2, 3, 4}));
  EXPECT_EQ(JoinOpus(Bytes{0x08, 1}, Bytes{0x08, 3, 4}), (Bytes{0x0A, 1, 1, 3, 4}));
  Bytes big(1 + 700, 5);
  big[0] = 0x08;
  const Bytes joined = JoinOpus(big, Bytes{0x08});
  EXPECT_EQ(joined[0], 0x0A);
  EXPECT_EQ(joined[1], 252 + (700 & 3));
  EXPECT_EQ(joined[2], (700 - (252 + (700 & 3))) / 4);
  for (const auto& [a, b] : std::vector<std::pair<Bytes, Bytes>>{{{0x09, 1, 1}, {0x08, 2}},    // a two-frame packet
                                                                 {{0x08, 1}, {0x0C, 2}},       // another configuration
                                                                 {{}, {0x08, 2}},              // empty
                                                                 {Bytes(1277, 0), {0x08}}}) {  // a frame over 1275
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    EXPECT_EQ(JoinOpus(a, b), both);
  }
}

class SpeakerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Client> LoggedIn(const std::string& model = "chuangmi.camera.ipc019") {
    cam_->url.model = model;
    cam_->Push({256, Bytes{'"', 'r', 'e', 's', 'u', 'l', 't', '"', ':', '"', 's', 'u', 'c', 'c', 'e', 's', 's', '"'}});
    return Client::Login(std::make_unique<FakeConn>(cam_), cam_->url, clock_);
  }
  // Opens with the camera answering `answer` (none: silent until the time-out).
  std::unique_ptr<Speaker> Open(std::shared_ptr<Client> c, const std::string& codec, std::optional<std::string> answer,
                                std::string* error = nullptr) {
    auto opened = std::async(std::launch::async, [&] {
      std::unique_ptr<Speaker> s;
      const std::string e = testkit::ErrorText([&] { s = c->OpenSpeaker({}, codec, "", 2s).first; });
      if (error) *error = e;
      return s;
    });
    EXPECT_TRUE(testkit::WaitUntil([&] { return cam_->Written().size() == 2; }, 10s));
    if (answer) {
      cam_->Reply(263, Bytes(answer->begin(), answer->end()));
    } else {
      clock_.WaitForSleepers(1);
      clock_.Advance(2s);
    }
    return opened.get();
  }
  size_t Stops() {
    size_t n = 0;
    for (const auto& c : cam_->Written()) n += c.id == 264;
    return n;
  }

  base::FakeClock clock_;
  std::shared_ptr<FakeCamera> cam_ = std::make_shared<FakeCamera>(clock_);
};

TEST_F(SpeakerTest, CodecChecksBeforeAnythingIsSent) {
  auto client = LoggedIn("isa.camera.hlc6");
  EXPECT_EQ(testkit::ErrorText([&] { client->OpenSpeaker({}, "aac", "", 1s); }), R"(miss: speaker codec "aac")");
  EXPECT_EQ(testkit::ErrorText([&] { client->OpenSpeaker({}, "opus", "", 1s); }),
            "miss: this camera's speaker takes 16-bit PCM, send pcma");
  auto other = LoggedIn();
  EXPECT_EQ(testkit::ErrorText([&] { other->OpenSpeaker({}, "opus", "pcm", 1s); }),
            "miss: this camera's speaker takes 16-bit PCM, send pcma");
  EXPECT_EQ(cam_->Written().size(), 2u);  // the two logins
}

TEST_F(SpeakerTest, ARefusalGivesNoSpeakerAndSilenceGivesOne) {
  std::string error;
  EXPECT_FALSE(Open(LoggedIn(), "pcma", "-1", &error));
  EXPECT_EQ(error, "miss: the camera refused to open its speaker");
  cam_ = std::make_shared<FakeCamera>(clock_);
  auto silent = Open(LoggedIn(), "pcma", std::nullopt);
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->out(), kCodecAlaw);
}

TEST_F(SpeakerTest, WritesPacketsAndClosesOnce) {
  auto s = Open(LoggedIn(), "pcma", "0");
  ASSERT_TRUE(s);
  s->Write(Fill(1000));
  EXPECT_EQ(cam_->packets.size(), 3u);
  EXPECT_EQ(s->sent(), 960u);
  EXPECT_EQ(s->packets(), 3u);
  s->Flush();
  s->Write(Fill(280));
  EXPECT_EQ(cam_->packets.size(), 3u);  // the 40 flushed bytes did not make up a packet
  s->Close();
  s->Close();
  EXPECT_EQ(Stops(), 1u);
  EXPECT_EQ(testkit::ErrorText([&] { s->Write(Fill(320)); }), "miss: camera session closed");
}

TEST_F(SpeakerTest, SixteenBitPcmModelsGetPcmPackets) {
  auto s = Open(LoggedIn("isa.camera.df3"), "pcma", "0");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->out(), kCodecPcm16);
  s->Write(Fill(500));
  ASSERT_EQ(cam_->packets.size(), 1u);
  EXPECT_EQ(cam_->packets[0].bytes[4], 0x00);  // 1024 little-endian
  EXPECT_EQ(cam_->packets[0].bytes[5], 0x04);
  EXPECT_EQ(cam_->packets[0].payload().size(), 8u + 640u);
}

TEST_F(SpeakerTest, AFailedSendIsReturned) {
  auto s = Open(LoggedIn(), "pcma", "0");
  ASSERT_TRUE(s);
  {
    std::lock_guard lock(cam_->mu);
    cam_->closed = true;
  }
  EXPECT_EQ(testkit::ErrorText([&] { s->Write(Fill(320)); }), "fake: closed");
}

}  // namespace
}  // namespace tavrel::provider::mihome::miss::testing
