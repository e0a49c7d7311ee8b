#include "streamprobe/probe.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/encoding.h"

namespace tavrel::streamprobe {
namespace {

using namespace std::chrono_literals;

// Keyframes carry a real SPS so their picture size reads.
const char* kSps320x240 = "67f4000c919b28283f6022000003000200000300281e28532c";
const char* kSps1920x1080 = "67f40028919680780227e2701100000300010000030014" "0f1832a0";

live::Frame MakeFrame(bool key, uint32_t ts, const char* sps = kSps320x240, size_t size = 1000) {
  base::Bytes data = {0, 0, 0, 1};
  if (key) {
    auto unit = *base::HexDecode(sps);
    data.insert(data.end(), unit.begin(), unit.end());
    data.insert(data.end(), {0, 0, 0, 1, 0x65});
  } else {
    data.insert(data.end(), {0x41});
  }
  data.resize(std::max(size, data.size()), 0x11);
  live::Frame f;
  f.codec = "H264";
  f.keyframe = key;
  f.timestamp = ts;
  f.received_ms = ts / 90;
  f.data = std::make_shared<const std::vector<uint8_t>>(std::move(data));
  return f;
}

// A source the test feeds by hand; subscribing may fail or never return.
class FakeSource : public Source {
 public:
  void Close() override { closed = true; }
  std::function<void()> SubscribeFrames(live::FrameSubscriber fn, bool replay) override {
    EXPECT_FALSE(replay);
    if (!fail.empty()) throw Error(fail);
    std::unique_lock lock(mu);
    sub = std::move(fn);
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
    return [this] { unsubscribed = true; };
  }
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  void WaitSubscribed() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return sub != nullptr; });
  }
  void Feed(const live::Frame& f) {
    std::lock_guard lock(mu);
    if (sub) sub(f);
  }
  std::string fail;
  bool hold = false;  // SubscribeFrames returns only once released
  std::mutex mu;
  std::condition_variable cv;
  live::FrameSubscriber sub;
  std::atomic<bool> closed{false}, unsubscribed{false};
};

struct MeasureRun {
  MeasureRun(FakeSource& s, Options o = {}) : source(s) {
    thread = std::thread([this, o] { result = Measure(stop.get_token(), "hd", false, source, o, clock); });
  }
  Result Wait() {
    thread.join();
    return result;
  }
  // For a source that holds its subscription: lets it connect while the
  // probe waits for the connection, and returns once the probe waits for a
  // keyframe (its second sleep), so no step races the subscription's end.
  void ConnectThenAwaitKeyframeWait() {
    clock.WaitForSleepers(1);
    source.Release();
    clock.WaitForSleepCall(2);
  }
  base::FakeClock clock;
  FakeSource& source;
  std::stop_source stop;
  Result result;
  std::thread thread;
};

TEST(MeasureTest, MeasuresFrameRateKeyframesAndBitRate) {
  FakeSource source;
  MeasureRun run(source);
  source.WaitSubscribed();
  // 25 frames at 15 per second (6000 ticks apart), keyframes every 10 frames.
  for (uint32_t i = 0; i < 25; ++i) source.Feed(MakeFrame(i % 10 == 0, i * 6000));
  const Result r = run.Wait();
  EXPECT_TRUE(r.ok) << r.reason;
  EXPECT_EQ(r.codec, "H264");
  EXPECT_EQ(r.width, 320);
  EXPECT_EQ(r.height, 240);
  EXPECT_EQ(r.fps, 15.0);
  EXPECT_EQ(r.keyframe_s, 0.7);  // 60000 ticks / 90000 / 1 (two intervals of 10 frames)... mean
  EXPECT_EQ(r.decoded, "unchecked");
  EXPECT_GT(r.kbps, 0);
  EXPECT_TRUE(source.unsubscribed && source.closed);
  EXPECT_EQ(ToJson(r)["fps"], 15.0);
}

TEST(MeasureTest, TimestampsThatWrapStillMeasure) {
  FakeSource source;
  MeasureRun run(source);
  source.WaitSubscribed();
  const uint32_t base = 0xffffffffu - 30000;
  for (uint32_t i = 0; i < 21; ++i) source.Feed(MakeFrame(i % 10 == 0, base + i * 6000));
  const Result r = run.Wait();
  EXPECT_EQ(r.fps, 15.0);
}

TEST(MeasureTest, ConnectionFailures) {
  {
    FakeSource source;
    source.fail = std::string(200, 'x');
    MeasureRun run(source);
    const Result r = run.Wait();
    EXPECT_EQ(r.reason, "no connection: " + std::string(160, 'x') + "…");
    EXPECT_TRUE(source.closed);
  }
  {
    FakeSource source;
    source.hold = true;
    MeasureRun run(source);
    run.ConnectThenAwaitKeyframeWait();
    run.clock.Advance(24s);
    EXPECT_EQ(run.Wait().reason, "no keyframe within 12 s");
  }
  {
    FakeSource source;
    source.hold = true;
    MeasureRun run(source);
    run.ConnectThenAwaitKeyframeWait();
    run.stop.request_stop();
    EXPECT_EQ(run.Wait().reason, "probe ended before a keyframe");
  }
}

TEST(MeasureTest, SizeSwitchRestartsTheCollection) {
  FakeSource source;
  MeasureRun run(source);
  source.WaitSubscribed();
  // The collection starts over at the first switch; three sizes are too many.
  source.Feed(MakeFrame(true, 0, kSps1920x1080));
  source.Feed(MakeFrame(false, 6000));
  source.Feed(MakeFrame(true, 12000, kSps320x240));
  source.Feed(MakeFrame(false, 18000));
  source.Feed(MakeFrame(true, 24000, kSps320x240));
  source.Feed(MakeFrame(false, 30000));
  source.Feed(MakeFrame(true, 36000, kSps320x240));
  const Result r = run.Wait();
  EXPECT_EQ(r.width, 320);
  EXPECT_EQ(r.reason, "");
}

TEST(MeasureTest, DecodeThresholds) {
  struct Case {
    int decoded, green;
    std::string reason;
    bool ok;
  } cases[] = {
      {40, 0, "", true},
      {39, 0, "decode errors: 11 of 50 pictures", false},
      {0, 0, "does not decode: no picture", false},
      {50, 25, "green pictures (25 of 50): broken codec settings", false},
      {-1, 0, "", true},  // no decoder: unchecked
  };
  for (const auto& c : cases) {
    FakeSource source;
    Options o;
    o.decode = [&](std::stop_token, const std::string& codec, const std::vector<live::Frame>& sample) -> Decoded {
      EXPECT_EQ(codec, "H264");
      EXPECT_EQ(sample.size(), 50u);
      if (c.decoded < 0) throw Error(kErrNoDecoder);
      return {c.decoded, c.green};
    };
    MeasureRun run(source, o);
    source.WaitSubscribed();
    for (uint32_t i = 0; i <= 120; ++i) source.Feed(MakeFrame(i % 60 == 0, i * 3000));  // the third keyframe ends it
    const Result r = run.Wait();
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.ok, c.ok);
  }
}

// What the frames themselves can be refused for (the third keyframe ends
// each collection).
TEST(MeasureTest, RefusalsOfTheFrames) {
  live::Frame h265 = MakeFrame(false, 3000);
  h265.codec = "H265";
  struct Case {
    const char* name;
    std::vector<live::Frame> frames;
    std::string reason;
  } cases[] = {
      {"codec change", {MakeFrame(true, 0), h265, MakeFrame(true, 6000), MakeFrame(true, 9000)},
       "codec changes from H264 to H265 within the stream"},
      {"unreadable SPS", {MakeFrame(true, 0, "6700"), MakeFrame(true, 3000), MakeFrame(true, 6000)},
       "keyframe without readable parameter sets (broken codec settings)"},
      {"under 1 fps", {MakeFrame(true, 0), MakeFrame(true, 2 * 90000), MakeFrame(true, 4 * 90000)}, "too few frames (3)"},
      {"decoder error", {}, "does not decode: ffmpeg: boom"},
  };
  for (auto& c : cases) {
    FakeSource source;
    Options o;
    o.decode = [](std::stop_token, const std::string&, const std::vector<live::Frame>&) -> Decoded {
      throw Error("ffmpeg: boom");
    };
    MeasureRun run(source, o);
    source.WaitSubscribed();
    if (c.frames.empty())
      for (uint32_t i = 0; i <= 120; ++i) c.frames.push_back(MakeFrame(i % 60 == 0, i * 3000));
    for (const auto& f : c.frames) source.Feed(f);
    const Result r = run.Wait();
    EXPECT_EQ(r.reason, c.reason) << c.name;
    EXPECT_FALSE(r.ok) << c.name;
  }
}

TEST(ProbeTest, RunsOutOfTime) {
  std::stop_source stop;
  stop.request_stop();
  auto results = Probe(stop.get_token(), {{"hd", false}, {"sd", true}}, [](const std::string&) -> std::unique_ptr<Source> {
    ADD_FAILURE();
    return nullptr;
  }, {});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].reason, "not tried: the probe ran out of time");
  EXPECT_TRUE(results[1].adaptive);
}

Result Level(std::string q, int w, int h, double fps = 15, int64_t kbps = 1000, bool adaptive = false) {
  Result r;
  r.quality = std::move(q);
  r.ok = true;
  r.width = w;
  r.height = h;
  r.fps = fps;
  r.kbps = kbps;
  r.adaptive = adaptive;
  return r;
}

TEST(ChooseTest, Table) {
  Choice c = Choose({Level("hd", 1920, 1080), Level("mid", 640, 360), Level("low", 320, 180)});
  EXPECT_EQ(c.hd, "hd");
  EXPECT_EQ(c.sd, "mid");
  c = Choose({Level("hd", 1920, 1080), Level("mid", 480, 270), Level("low", 320, 180)});
  EXPECT_EQ(c.sd, "mid");
  c = Choose({Level("auto", 2560, 1440, 15, 1000, true), Level("fixed", 1920, 1080)});
  EXPECT_EQ(c.hd, "fixed");
  EXPECT_EQ(c.sd, "fixed");
  c = Choose({Level("a", 1280, 720, 15), Level("b", 1280, 720, 25)});
  EXPECT_EQ(c.hd, "b");
  Result bad = Level("x", 1, 1);
  bad.ok = false;
  EXPECT_FALSE(Choose({bad}).any);
}

TEST(CountPicturesTest, WholeAndGreenPictures) {
  std::vector<uint8_t> yuv(864 * 2 + 100, 128);
  std::fill(yuv.begin() + 864 + 576, yuv.begin() + 864 * 2, 10);  // second picture: U and V low
  const Decoded d = CountPictures(yuv, 32, 18);
  EXPECT_EQ(d.pictures, 2);
  EXPECT_EQ(d.green, 1);
  EXPECT_EQ(CountPictures({}, 32, 18).pictures, 0);
  EXPECT_EQ(CountPictures(yuv, 0, 0).pictures, 0);
}

TEST(ResultJsonTest, RoundTripAndStrict) {
  Result r = Level("hd", 1920, 1080, 14.9, 2100);
  r.decoded = "ok";
  r.took_ms = 5100;
  EXPECT_EQ(ToJson(ResultFromJson(ToJson(r))), ToJson(r));
  EXPECT_THROW(ResultFromJson(json::Parse(R"({"quality":"hd","ok":true,"extra":1})")), std::exception);
}

}  // namespace
}  // namespace tavrel::streamprobe
