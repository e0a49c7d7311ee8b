#include <gtest/gtest.h>

#include "live/audio_tap.h"
#include "live/frame_tap.h"
#include "base/encoding.h"
#include "live/test_helpers.h"

namespace tavrel::live {
namespace {

using testing::VideoCodec;

base::Bytes B(std::initializer_list<int> v) { return base::Bytes(v.begin(), v.end()); }

// Collects the frames of a tap bound to one receiver of the given codec.
struct TapFixture {
  explicit TapFixture(Codec codec) : receiver(std::make_shared<Receiver>(Media{"video", Direction::kRecvOnly, {codec}}, codec)) {
    tap = NewFrameTap([this](Frame f) {
      std::lock_guard lock(mu);
      frames.push_back(std::move(f));
      cv.notify_all();
    });
    tap->AddTrack(tap->medias()[0], codec, receiver);
  }
  ~TapFixture() { tap->Stop(); }
  // Pushes the packets, then a marker packet, and waits until `n` frames came.
  std::vector<Frame> Feed(const std::vector<base::Bytes>& payloads, size_t n) {
    uint16_t seq = 0;
    for (const auto& p : payloads) receiver->Input(OwnedPacket(p, 3000, true, seq++));
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return frames.size() >= n; });
    return frames;
  }
  std::shared_ptr<Receiver> receiver;
  std::shared_ptr<FrameTap> tap;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Frame> frames;
};

TEST(FrameTapTest, H264WholeAccessUnit) {
  TapFixture f(VideoCodec("H264", "", Codec::kWholeAccessUnits));
  auto frames = f.Feed({B({0, 0, 0, 2, 0x67, 1, 0, 0, 0, 2, 0x68, 2, 0, 0, 0, 2, 0x65, 3})}, 1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].keyframe);
  EXPECT_EQ(frames[0].codec, "H264");
  EXPECT_EQ(*frames[0].data, B({0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2, 0, 0, 0, 1, 0x65, 3}));
  EXPECT_EQ(frames[0].timestamp, 3000u);
  EXPECT_EQ(frames[0].received_ms, 0);
}

TEST(FrameTapTest, H265AggregationSplitAndKeyframe) {
  TapFixture f(VideoCodec("H265"));
  // One RTP aggregation packet with VPS, SPS, PPS and an IDR slice.
  auto frames = f.Feed({B({0x60, 1, 0, 2, 0x40, 1, 0, 2, 0x42, 1, 0, 2, 0x44, 1, 0, 2, 0x26, 1})}, 1);
  EXPECT_TRUE(frames[0].keyframe);
  EXPECT_EQ(*frames[0].data, B({0, 0, 0, 1, 0x40, 1, 0, 0, 0, 1, 0x42, 1, 0, 0, 0, 1, 0x44, 1, 0, 0, 0, 1, 0x26, 1}));
}

TEST(FrameTapTest, H265CraGetsParameterSetsOnlyWithAllThree) {
  const std::string all = "sprop-vps=QAE=;sprop-sps=QgE=;sprop-pps=RAE=";
  TapFixture with(VideoCodec("H265", all));
  auto frames = with.Feed({B({0x2a, 1, 7})}, 1);
  EXPECT_EQ(*frames[0].data, B({0, 0, 0, 1, 0x40, 1, 0, 0, 0, 1, 0x42, 1, 0, 0, 0, 1, 0x44, 1, 0, 0, 0, 1, 0x2a, 1, 7}));
  TapFixture without(VideoCodec("H265", "sprop-sps=QgE=;sprop-pps=RAE="));
  frames = without.Feed({B({0x2a, 1, 7})}, 1);
  EXPECT_EQ(*frames[0].data, B({0, 0, 0, 1, 0x2a, 1, 7}));
}

TEST(FrameTapTest, TinyAccessUnitsMakeNoFrame) {
  TapFixture f(VideoCodec("H264", "", Codec::kWholeAccessUnits));
  auto frames = f.Feed({B({0, 0, 0, 0}), B({0, 0, 0, 1}), B({0, 0, 0, 1, 0x41})}, 1);
  ASSERT_EQ(frames.size(), 1u);  // only the 5-byte one
  EXPECT_FALSE(frames[0].keyframe);
}

// An RTP sequence gap: the access unit torn by it and every frame after it
// up to the next keyframe that starts after the gap are thrown away.
TEST(FrameTapTest, SequenceGapDropsToTheNextKeyframe) {
  const Codec h264 = VideoCodec("H264");
  auto receiver = std::make_shared<Receiver>(Media{"video", Direction::kRecvOnly, {h264}}, h264);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint32_t> got;
  int gaps = 0;
  uint64_t dropped = 0;
  auto tap = NewFrameTap(
      [&](Frame f) {
        std::lock_guard lock(mu);
        got.push_back(f.timestamp);
        cv.notify_all();
      },
      [&](const FrameLoss& loss) {
        std::lock_guard lock(mu);
        gaps += loss.gap;
        dropped += loss.frames;
      });
  tap->AddTrack(tap->medias()[0], h264, receiver);
  const auto idr = B({0x65, 1, 2, 3});
  const auto p_slice = B({0x41, 1, 2, 3});
  struct Packet {
    uint16_t seq;
    uint32_t ts;
    base::Bytes payload;
  } packets[] = {
      {1, 1000, idr},      // delivered
      {2, 2000, p_slice},  // delivered
      // 3 lost (the start of a keyframe at 3000)
      {4, 3000, idr},      // torn keyframe: thrown away
      {5, 4000, p_slice},  // thrown away
      {6, 5000, idr},      // a whole keyframe: delivered
      {7, 6000, p_slice},  // delivered
  };
  for (const auto& p : packets) receiver->Input(OwnedPacket(p.payload, p.ts, true, p.seq));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, testing::kWaitLimit, [&] { return got.size() >= 4; }));
  EXPECT_EQ(got, (std::vector<uint32_t>{1000, 2000, 5000, 6000}));
  EXPECT_EQ(gaps, 1);
  EXPECT_EQ(dropped, 2u);
  lock.unlock();
  tap->Stop();
}

TEST(AudioTapTest, CodecAndDone) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<AudioPacket> got;
  auto tap = NewAudioTap([&](const AudioPacket& p) {
    std::lock_guard lock(mu);
    got.push_back(p);
    got.back().payload = {};
    cv.notify_all();
  });
  EXPECT_EQ(tap->Codec().name, "");
  EXPECT_EQ(tap->Codec().clock_rate, 0u);
  Codec pcma = Codec::Named("PCMA");
  pcma.clock_rate = 8000;
  pcma.channels = 1;
  auto receiver = std::make_shared<Receiver>(Media{"audio", Direction::kRecvOnly, {pcma}}, pcma);
  tap->AddTrack(tap->medias()[0], Codec::Named("PCMA"), receiver);
  EXPECT_EQ(tap->Codec().name, "pcma");
  receiver->Input(OwnedPacket({}, 0));  // empty payloads are skipped
  receiver->Input(OwnedPacket({1, 2, 3}, 160));
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !got.empty(); });
    EXPECT_EQ(got[0].codec, "pcma");
    EXPECT_EQ(got[0].clock_rate, 8000u);
  }
  EXPECT_FALSE(tap->Done().Fired());
  tap->Stop();
  tap->Stop();
  EXPECT_TRUE(tap->Done().Fired());
  EXPECT_EQ(tap->bytes_sent(), 3u);
}

TEST(MediaTest, MatchingAndNames) {
  Media cam{"video", Direction::kRecvOnly, {VideoCodec("H265"), VideoCodec("H264")}};
  Media tap{"video", Direction::kSendOnly, {Codec::Named("H264"), Codec::Named("H265")}};
  auto m = MatchMedia(cam, tap);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->first.name, "H265");  // the producer's order decides
  tap.codecs = {Codec::Named("OPUS")};
  EXPECT_FALSE(MatchMedia(cam, tap));
  tap.codecs = {Codec::Named("ANY")};
  EXPECT_TRUE(MatchMedia(cam, tap));
  Codec wanted = Codec::Named("PCMA");
  wanted.clock_rate = 16000;
  Codec offered = Codec::Named("PCMA");
  offered.clock_rate = 8000;
  EXPECT_FALSE(wanted.Accepts(offered));
  EXPECT_EQ(Codec::Named("PCML").PrintName(), "S16L");
  EXPECT_EQ(Codec::Named("L16").PrintName(), "S16B");
  EXPECT_EQ(Codec::Named("MPEG4-GENERIC").PrintName(), "AAC");
}

}  // namespace
}  // namespace tavrel::live
