// The HD feed on the real ffmpeg decoder with ffmpeg-made H.264 (two
// B-frames, a key frame every 2 s): the first picture after a want is the
// newest of the cached group, a renewed want reuses the paused decoder and
// feeds it only what it lacks, a new picture size makes a new decoder, bad
// packets stop nothing, and a stress of every caller at once (run under
// ThreadSanitizer, see CMakeLists.txt) spawns one decoder and leaves no
// ffmpeg behind.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "live/timer_queue.h"
#include "vision/decode/picture_size.h"
#include "vision/decode/real_streams_testing.h"
#include "vision/pipeline/hd_feed.h"
#include "vision/pipeline/pipeline_testing.h"

namespace tavrel::vision::pipeline {
namespace {

using namespace std::chrono_literals;
using decode::testing::EncodeLavfi;

constexpr int64_t kMsNs = 1'000'000;

codec::ByteView View(const decode::Packet& p) { return {p.data->data(), p.data->size()}; }

class HDFeedPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // 2 s groups at 25 pictures a second.
    s1080_ = new decode::testing::Stream(EncodeLavfi("testsrc2=size=1920x1080:rate=25", 4, "H264", 50));
    s720_ = new decode::testing::Stream(EncodeLavfi("testsrc2=size=1280x720:rate=25", 2, "H264", 50));
  }
  static void TearDownTestSuite() {
    delete s1080_;
    delete s720_;
  }

  void SetUp() override {
    feed = HDFeed::New(HDFeedContext{
        .camera = "peer",
        .clock = &base::SystemClock(),
        .timers = &timers,
        .decoders = NewFFmpegSource,
        .logf =
            [this](const std::string& l) {
              std::lock_guard lock(mu);
              logs.push_back(l);
            },
        .trace =
            [this](const Trace& t) {
              std::lock_guard lock(mu);
              traces.push_back(t);
            },
    });
  }
  void TearDown() override {
    if (live_.joinable()) StopLive();
    feed->Close();
  }

  // Pushes packets [from, to) of s with timestamps continuing ours.
  uint32_t Push(const decode::testing::Stream& s, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const decode::Packet& p = s.packets[i];
      feed->Push(p.codec, p.data, ts_ += 3600, p.keyframe);
    }
    return ts_;
  }
  // The camera going on live at 25 packets a second with packets [from,
  // to) (ffmpeg finishes a picture when the next one begins).
  void GoLive(const decode::testing::Stream& s, size_t from, size_t to) {
    next_ = from;
    live_ = std::jthread([this, &s, to](std::stop_token stop) {
      while (!stop.stop_requested() && next_ < to) {
        Push(s, next_, next_ + 1);
        ++next_;
        std::this_thread::sleep_for(40ms);
      }
    });
  }
  // Stops the live packets; the index after the last one pushed.
  size_t StopLive() {
    live_.request_stop();
    live_.join();
    return next_;
  }
  // How many of [from, to) a start feeds: reference pictures and the last.
  static uint64_t Fed(const decode::testing::Stream& s, size_t from, size_t to) {
    uint64_t n = 0;
    for (size_t i = from; i < to; ++i) n += i + 1 == to || !decode::IsNonReference(s.codec, View(s.packets[i]));
    return n;
  }
  // Waits for the first picture collected since the want: that of the
  // newest packet at the start (ts `want`) or one just after it; nothing
  // older reaches the feed's latest.
  std::optional<HDFrame> WaitPicture(uint32_t want) {
    std::optional<HDFrame> got;
    EXPECT_TRUE(WaitFor([&] {
      got = feed->FrameNear(base::SystemClock().NowNs(), 3600s);
      return got.has_value();
    }));
    // ffmpeg may leave the newest cached picture out when the group has
    // B-frames (the decoder counts it lost); a later one comes instead.
    if (got) {
      EXPECT_GE(int32_t(got->timestamp - want), 0) << "older than the group's newest packet";
      EXPECT_LE(int32_t(got->timestamp - want), 3 * 3600);
    }
    return got;
  }
  template <typename Pred>
  static bool WaitFor(Pred pred) {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= limit) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  std::optional<Trace> LastTrace() {
    std::lock_guard lock(mu);
    if (traces.empty()) return std::nullopt;
    return traces.back();
  }

  static decode::testing::Stream* s1080_;
  static decode::testing::Stream* s720_;
  live::TimerQueue timers{base::SystemClock()};
  std::mutex mu;
  std::vector<std::string> logs;
  std::vector<Trace> traces;
  uint32_t ts_ = 1000;
  std::atomic<size_t> next_{0};
  std::shared_ptr<HDFeed> feed;
  std::jthread live_;  // first to go: it pushes into feed
};

decode::testing::Stream* HDFeedPeer::s1080_ = nullptr;
decode::testing::Stream* HDFeedPeer::s720_ = nullptr;

TEST_F(HDFeedPeer, FirstPictureReuseAndANewDecoderForANewSize) {
  const auto& s = *s1080_;
  ASSERT_GE(s.packets.size(), 100u);
  ASSERT_TRUE(s.packets[0].keyframe && s.packets[50].keyframe);
  ASSERT_LT(Fed(s, 0, 20), 20u) << "the stream has non-reference pictures";

  // A want with 20 cached packets: the first picture is the newest one.
  uint32_t last = Push(s, 0, 20);
  feed->SetWanted(true, 0);
  HDStats st = feed->Stats();
  EXPECT_EQ(st.spawns, 1u);
  EXPECT_EQ(st.starts, 1u);
  EXPECT_EQ(st.max_gop, 20);
  EXPECT_EQ(st.non_ref_skipped, 20 - Fed(s, 0, 20));
  EXPECT_EQ(st.decoder.packets_in, Fed(s, 0, 20));
  GoLive(s, 20, 30);
  std::optional<HDFrame> f = WaitPicture(last);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->yuv->w(), 1920);
  EXPECT_EQ(f->yuv->h(), 1080);
  EXPECT_EQ(feed->Stats().first_frame.calls, 1u);
  ASSERT_TRUE(WaitFor([&] { return LastTrace().has_value(); }));
  EXPECT_EQ(LastTrace()->info->at("reused"), 0);
  EXPECT_EQ(LastTrace()->info->at("fed_frames"), double(Fed(s, 0, 20)));
  // The picture is held by this test; it outlives everything below.
  NV12Ptr held = f->yuv;
  // Live pictures follow.
  ASSERT_TRUE(WaitFor([&] {
    auto g = feed->FrameNear(base::SystemClock().NowNs(), 3600s);
    return g && int32_t(g->timestamp - last) > 0;
  }));

  // Paused, ten more packets of the same group; the renewed want reuses
  // the decoder and feeds only those.
  size_t next = StopLive();
  ASSERT_LT(next + 10, 50u) << "still in the first group";
  feed->SetWanted(false, 0);
  EXPECT_TRUE(feed->Stats().paused);
  EXPECT_FALSE(feed->FrameNear(base::SystemClock().NowNs(), 3600s));
  last = Push(s, next, next + 10);
  const uint64_t before = feed->Stats().decoder.packets_in;
  feed->SetWanted(true, 0);
  st = feed->Stats();
  EXPECT_EQ(st.spawns, 1u);
  EXPECT_EQ(st.starts, 2u);
  EXPECT_EQ(st.decoder.packets_in - before, Fed(s, next, next + 10));
  GoLive(s, next + 10, next + 18);
  f = WaitPicture(last);
  ASSERT_TRUE(f);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return traces.size() == 2;
  }));
  EXPECT_EQ(LastTrace()->info->at("reused"), 1);
  EXPECT_EQ(LastTrace()->info->at("fed_frames"), double(Fed(s, next, next + 10)));
  EXPECT_EQ(feed->Stats().first_frame.calls, 2u);

  // A new size while paused: a new decoder of that size.
  StopLive();
  feed->SetWanted(false, 0);
  last = Push(*s720_, 0, 20);
  feed->SetWanted(true, 0);
  GoLive(*s720_, 20, 30);
  f = WaitPicture(last);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->yuv->w(), 1280);
  EXPECT_EQ(f->yuv->h(), 720);
  st = feed->Stats();
  EXPECT_EQ(st.spawns, 2u);
  EXPECT_EQ(st.width, 1280);
  EXPECT_EQ(held->w(), 1920);  // still whole after its decoder went away
  EXPECT_EQ(held->buffer().size(), 1920u * 1080 * 3 / 2);
  StopLive();
  feed->Close();
  EXPECT_EQ(FFmpegChildren(), 0);
  std::lock_guard lock(mu);
  for (const auto& l : logs) EXPECT_EQ(l.find("pipeline: peer: HD decoder"), std::string::npos) << l;
}

TEST_F(HDFeedPeer, BadPacketsStopNothing) {
  const auto& s = *s720_;
  uint32_t last = Push(s, 0, 10);
  feed->SetWanted(true, 0);
  Push(s, 10, 11);
  ASSERT_TRUE(WaitPicture(last));
  // Garbage, another codec, a key packet without SPS and a flood of
  // non-key packets reach the running decoder.
  for (int i = 0; i < 200; ++i) {
    feed->Push("H264", std::make_shared<const base::Bytes>(base::Bytes{0, 0, 0, 1, 0x41, 0xff, 0x00}), ts_ += 3600,
               false);
  }
  feed->Push("H265", s.packets[0].data, ts_ += 3600, true);
  feed->Push("H264", std::make_shared<const base::Bytes>(base::Bytes{0, 0, 0, 1, 0x65, 0x88, 0x84}), ts_ += 3600, true);
  // That last key packet began a group no start can use.
  feed->SetWanted(false, 0);
  feed->SetWanted(true, 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(feed->FrameNear(base::SystemClock().NowNs(), 3600s));
  EXPECT_EQ(feed->Stats().spawns, 1u);
  EXPECT_FALSE(feed->Stats().decoding);
  // A real group again: decoding resumes on the same decoder.
  Push(s, 0, 1);  // its start timer begins feeding
  EXPECT_TRUE(WaitFor([&] { return feed->Stats().decoding; }));
  last = ts_;
  GoLive(s, 1, 20);
  EXPECT_TRUE(WaitPicture(last));
  EXPECT_EQ(feed->Stats().spawns, 1u);
  StopLive();
  feed->Close();
  // After the close packets and wants do nothing.
  Push(s, 0, 10);
  feed->SetWanted(true, 0);
  EXPECT_FALSE(feed->Stats().decoding);
  EXPECT_EQ(FFmpegChildren(), 0);
}

TEST_F(HDFeedPeer, StressOfEveryCallerOnTheRealDecoder) {
  const auto& s = *s720_;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> pushes{0}, pictures{0};
  // The HD stream task at about 4 times real time.
  std::thread pusher([&] {
    for (size_t i = 0; !stop.load(); i = (i + 1) % s.packets.size()) {
      const decode::Packet& p = s.packets[i];
      feed->Push(p.codec, p.data, uint32_t(pushes.fetch_add(1) * 3600), p.keyframe);
      std::this_thread::sleep_for(10ms);
    }
  });
  // The camera task: a want flapping every frame, pictures taken and held.
  std::thread camera([&] {
    std::vector<NV12Ptr> held;
    for (int i = 0; !stop.load(); ++i) {
      feed->SetWanted(i % 8 < 6, 0);
      const int64_t now = base::SystemClock().NowNs();
      if (auto f = feed->FrameNear(now, 300ms)) {
        pictures.fetch_add(1);
        held.push_back(f->yuv);
        if (held.size() > 4) held.erase(held.begin());
      }
      (void)feed->Coming(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + i % 30));
    }
  });
  // Statistics readers and the HD runner's releases.
  std::thread other([&] {
    for (int i = 0; !stop.load(); ++i) {
      (void)feed->Stats();
      if (i % 50 == 49) feed->Released();
      std::this_thread::sleep_for(2ms);
    }
  });
  std::this_thread::sleep_for(3s);
  // A loaded machine decodes slower: the stress goes on until the camera has
  // taken a picture and the want has started the decoder a few times.
  EXPECT_TRUE(WaitFor([&] { return pictures.load() > 0 && feed->Stats().starts > 3; }));
  feed->Close();  // while all three run
  std::this_thread::sleep_for(100ms);
  stop.store(true);
  pusher.join();
  camera.join();
  other.join();
  EXPECT_GT(pushes.load(), 100u);
  const HDStats st = feed->Stats();
  EXPECT_EQ(st.spawns, 1u) << "a flapping want reuses the paused decoder";
  EXPECT_FALSE(st.decoding);
  EXPECT_FALSE(st.paused);
  EXPECT_EQ(FFmpegChildren(), 0);
}

}  // namespace
}  // namespace tavrel::vision::pipeline
