// The HD feed on a scripted decoder and a FakeClock: the group of pictures'
// bounds, every state and transition with its timers, the picture rules,
// bad packets, and the small helpers beside it (eye window, HD crop).
#include "vision/pipeline/hd_feed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <thread>

#include "live/timer_queue.h"
#include "testkit/eventually.h"
#include "vision/pipeline/eye_window.h"
#include "vision/pipeline/hd_crop.h"
#include "vision/pipeline/hd_feed_testing.h"

namespace tavrel::vision::pipeline {
namespace {

using namespace std::chrono_literals;
using hdtest::Delta;
using testkit::Eventually;
using hdtest::Key;

constexpr int64_t kMsNs = 1'000'000;

decode::Packet Pkt(bool key, size_t n) {
  return {"H264", key ? Key("H264", 64, 48, n > 40 ? n - 40 : 0) : Delta("H264", true, n), 0, key};
}

TEST(GOPTest, KeepsItsBoundsExactly) {
  const int64_t t0 = 1'000'000'000'000;
  struct Case {
    const char* name;
    std::function<void(GOP&)> run;
    size_t packets;
    bool exact_bytes;
    uint64_t bytes;
  };
  const Case cases[] = {
      {"a non-key packet without a key packet is not kept", [&](GOP& g) { g.Add(Pkt(false, 100), t0); }, 0, true, 0},
      {"300 packets are kept",
       [&](GOP& g) {
         g.Add(Pkt(true, 100), t0);
         for (int i = 0; i < 299; ++i) g.Add(Pkt(false, 100), t0);
       },
       300, false, 0},
      {"the 301st empties the group",
       [&](GOP& g) {
         g.Add(Pkt(true, 100), t0);
         for (int i = 0; i < 300; ++i) g.Add(Pkt(false, 100), t0);
       },
       0, true, 0},
      {"and it stays empty until the next key packet",
       [&](GOP& g) {
         g.Add(Pkt(true, 100), t0);
         for (int i = 0; i < 305; ++i) g.Add(Pkt(false, 100), t0);
       },
       0, true, 0},
      {"a key packet begins a new group",
       [&](GOP& g) {
         g.Add(Pkt(true, 100), t0);
         for (int i = 0; i < 10; ++i) g.Add(Pkt(false, 100), t0);
         g.Add(Pkt(true, 100), t0);
         g.Add(Pkt(false, 100), t0);
       },
       2, false, 0},
      {"exactly 16 MiB is kept",
       [&](GOP& g) {
         g.Add(Pkt(true, 1000), t0);
         g.Add(Pkt(false, kGOPMaxBytes - g.bytes()), t0);
       },
       2, true, kGOPMaxBytes},
      {"one byte more empties it",
       [&](GOP& g) {
         g.Add(Pkt(true, 1000), t0);
         g.Add(Pkt(false, kGOPMaxBytes - g.bytes() + 1), t0);
       },
       0, true, 0},
      {"exactly 5 s after the last packet keeps the group",
       [&](GOP& g) {
         g.Add(Pkt(true, 100), t0);
         g.Add(Pkt(false, 100), t0 + kGOPStale.count());
       },
       2, false, 0},
      {"1 ns more empties it first",
       [&](GOP& g) {
         g.Add(Pkt(true, 100), t0);
         g.Add(Pkt(false, 100), t0 + kGOPStale.count() + 1);
       },
       0, true, 0},
      {"a key packet after a long gap begins the group",
       [&](GOP& g) {
         g.Add(Pkt(true, 100), t0);
         g.Add(Pkt(true, 100), t0 + 60'000 * kMsNs);
       },
       1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GOP g;
    c.run(g);
    EXPECT_EQ(g.size(), c.packets);
    if (c.exact_bytes) {
      EXPECT_EQ(g.bytes(), c.bytes);
    }
    uint64_t sum = 0;
    for (const auto& p : g.packets()) sum += p.data->size();
    EXPECT_EQ(g.bytes(), sum);
    if (!g.empty()) {
      EXPECT_TRUE(g.packets().front().keyframe);
    }
  }
}

class HDFeedTest : public ::testing::Test {
 protected:
  void SetUp() override { feed = Make(false); }
  void TearDown() override {
    if (feed) feed->Close();
  }

  std::shared_ptr<HDFeed> Make(bool tracing) {
    return HDFeed::New(HDFeedContext{
        .camera = "cam1",
        .hwaccel = "",
        .demand =
            [this](bool on) {
              std::lock_guard lock(mu);
              demands.push_back(on);
            },
        .clock = &clock,
        .timers = &timers,
        .decoders = decs.factory(),
        .logf =
            [this](const std::string& line) {
              std::lock_guard lock(mu);
              logs.push_back(line);
            },
        .trace = tracing ? TraceWriter([this](const Trace& t) {
          std::lock_guard lock(mu);
          traces.push_back(t);
        })
                         : TraceWriter(),
    });
  }

  void PushKey(int64_t w = 64, int64_t h = 48, const std::string& codec = "H264") {
    feed->Push(codec, Key(codec, w, h), ts += 3600, true);
  }
  void PushDelta(bool reference = true, const std::string& codec = "H264") {
    feed->Push(codec, Delta(codec, reference), ts += 3600, false);
  }
  // Runs every timer due by now: a probe timer due now runs after them.
  void Settle() {
    std::mutex m;
    std::condition_variable cv;
    bool ran = false;
    timers.At(clock.NowMs(), [&] {
      std::lock_guard lock(m);
      ran = true;
      cv.notify_all();
    });
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, kTestWait, [&] { return ran; }));
  }
  void Advance(std::chrono::milliseconds d) {
    clock.Advance(d);
    Settle();
  }
  std::string State() const {
    HDStats s = feed->Stats();
    if (s.wanted) return s.decoding ? "feeding" : "waiting";
    return s.paused ? "paused" : "off";
  }
  std::vector<bool> Demands() {
    std::lock_guard lock(mu);
    return demands;
  }
  void Deliver(hdtest::FakeHD& d, uint32_t at_ts, int64_t received_ms) { ASSERT_TRUE(d.Deliver(at_ts, received_ms)); }
  bool Holds(uint32_t at_ts) {
    auto f = feed->FrameNear(0, Nanos(INT64_MAX));
    return f && f->timestamp == at_ts;
  }

  base::FakeClock clock;
  live::TimerQueue timers{clock};
  hdtest::FakeHDs decs;
  std::mutex mu;
  std::vector<bool> demands;
  std::vector<std::string> logs;
  std::vector<Trace> traces;
  uint32_t ts = 90000;
  std::shared_ptr<HDFeed> feed;  // last: goes first
};

TEST_F(HDFeedTest, EachStateAndTransition) {
  // Off: packets are kept and counted as ignored.
  PushKey();
  PushDelta();
  EXPECT_EQ(State(), "off");
  EXPECT_EQ(feed->Stats().ignored, 2u);
  EXPECT_EQ(decs.count(), 0u);

  // Off → Feeding at once: the group holds a usable key packet.
  feed->SetWanted(true, 0);
  EXPECT_EQ(State(), "feeding");
  EXPECT_EQ(Demands(), std::vector<bool>{true});
  auto d1 = decs.last();
  ASSERT_TRUE(d1);
  EXPECT_TRUE(d1->started());
  EXPECT_EQ(d1->cfg.pix_fmt, "nv12");
  EXPECT_EQ(d1->cfg.width, 64);
  EXPECT_EQ(d1->cfg.height, 48);
  EXPECT_EQ(d1->cfg.queue_len, 1);
  EXPECT_EQ(d1->cfg.skip_first, 1);  // two packets fed, only the newest delivered
  EXPECT_EQ(d1->cfg.stall_timeout, 5s);
  EXPECT_EQ(d1->modes(), (std::vector<std::pair<decode::Mode, double>>{{decode::Mode::kPaced, 0}}));
  EXPECT_EQ(d1->pushed_ts().size(), 2u);
  // Feeding: later packets go straight to the decoder.
  PushDelta();
  EXPECT_EQ(d1->pushed_ts().size(), 3u);
  Deliver(*d1, ts, clock.NowMs());
  EXPECT_TRUE(Holds(ts));

  // Feeding → Paused: the picture is dropped, pending ones discarded.
  feed->SetWanted(false, 0);
  EXPECT_EQ(State(), "paused");
  EXPECT_EQ(Demands(), (std::vector<bool>{true, false}));
  EXPECT_EQ(d1->discards(), 1);
  EXPECT_FALSE(feed->FrameNear(0, Nanos(INT64_MAX)));
  PushDelta();
  EXPECT_EQ(d1->pushed_ts().size(), 3u);  // not fed while paused
  EXPECT_EQ(feed->Stats().ignored, 3u);

  // Paused → Feeding: the same decoder.
  feed->SetWanted(true, 0);
  EXPECT_EQ(State(), "feeding");
  EXPECT_EQ(decs.count(), 1u);

  // Feeding → Paused → (keep timer) Off after exactly 600 s.
  feed->SetWanted(false, 0);
  Advance(599'999ms);
  EXPECT_EQ(State(), "paused");
  Advance(1ms);
  EXPECT_TRUE(Eventually([&] { return d1->closed(); }));
  EXPECT_EQ(State(), "off");

  // Off → Waiting without a usable group; Waiting → Feeding when a key
  // packet's start timer fires 15 ms later.
  feed->Released();
  feed->SetWanted(true, 0);
  EXPECT_EQ(State(), "waiting");
  PushKey();
  EXPECT_TRUE(HDFeedTesting::StartArmed(*feed));
  Advance(14ms);
  EXPECT_EQ(State(), "waiting");
  Advance(1ms);
  EXPECT_EQ(State(), "feeding");
  EXPECT_EQ(decs.count(), 2u);

  // Waiting → Off: the start timer is cancelled and never starts.
  feed->SetWanted(false, 0);
  feed->Released();
  Advance(600'000ms);
  EXPECT_EQ(State(), "off");
  feed->SetWanted(true, 0);
  PushDelta();  // no group: nothing to start from
  EXPECT_EQ(State(), "waiting");
  feed->SetWanted(false, 0);
  Advance(20ms);
  EXPECT_EQ(State(), "off");
  EXPECT_EQ(decs.count(), 2u);

  // Waiting with a paused decoder, want dropped: Paused again.
  PushKey();
  feed->SetWanted(true, 0);
  auto d3 = decs.last();
  feed->SetWanted(false, 0);
  feed->Released();
  feed->SetWanted(true, 0);
  EXPECT_EQ(State(), "waiting");
  EXPECT_TRUE(feed->Stats().paused);
  feed->SetWanted(false, 0);
  EXPECT_EQ(State(), "paused");

  // Any → Off for good: Close stops the decoder and withdraws the demand.
  feed->SetWanted(true, 0);
  PushKey();
  Advance(15ms);
  EXPECT_EQ(State(), "feeding");
  feed->Close();
  EXPECT_TRUE(d3->closed());
  EXPECT_EQ(State(), "off");
  std::vector<bool> got = Demands();
  ASSERT_FALSE(got.empty());
  EXPECT_FALSE(got.back());
  EXPECT_EQ(feed->Stats().spawns, decs.count());
}

TEST_F(HDFeedTest, TwoWantsCallHDDemandOnce) {
  feed->SetWanted(true, 0);
  feed->SetWanted(true, 0);
  EXPECT_EQ(Demands(), std::vector<bool>{true});
  feed->SetWanted(false, 0);
  feed->SetWanted(false, 0);
  EXPECT_EQ(Demands(), (std::vector<bool>{true, false}));
  feed->Close();
  EXPECT_EQ(Demands(), (std::vector<bool>{true, false}));  // not wanted at the close
}

TEST_F(HDFeedTest, AReusedDecoderGetsOnlyWhatItDoesNotHold) {
  PushKey();  // key, then a non-reference and a reference picture
  const uint32_t key = ts;
  PushDelta(false);
  PushDelta(true);
  PushDelta(false);  // newest: fed although non-reference
  feed->SetWanted(true, 0);
  auto d = decs.last();
  EXPECT_EQ(d->pushed_ts(), (std::vector<uint32_t>{key, key + 7200, key + 10800}));
  EXPECT_EQ(d->cfg.skip_first, 2);
  EXPECT_EQ(feed->Stats().non_ref_skipped, 1u);
  const uint32_t fed_last = ts;

  // A picture older than the group's newest packet never reaches latest.
  Deliver(*d, key, clock.NowMs());
  EXPECT_FALSE(feed->FrameNear(0, Nanos(INT64_MAX)));
  EXPECT_EQ(d->recycled(), 1);

  feed->SetWanted(false, 0);
  PushDelta(true);
  PushDelta(false);
  PushDelta(true);
  feed->SetWanted(true, 0);
  HDStats s = feed->Stats();
  EXPECT_EQ(s.spawns, 1u);
  EXPECT_EQ(s.starts, 2u);
  EXPECT_EQ(d->pushed_ts(), (std::vector<uint32_t>{key, key + 7200, key + 10800, fed_last + 3600, fed_last + 10800}));
  // In flight from before the pause: older than the group's newest, given back.
  const int recycled = d->recycled();
  Deliver(*d, fed_last, clock.NowMs());
  EXPECT_FALSE(feed->FrameNear(0, Nanos(INT64_MAX)));
  EXPECT_EQ(d->recycled(), recycled + 1);
  Deliver(*d, ts, clock.NowMs());
  EXPECT_TRUE(Holds(ts));

  // A new group after the pause: the decoder gets it all again.
  feed->SetWanted(false, 0);
  PushKey();
  PushDelta(true);
  feed->SetWanted(true, 0);
  EXPECT_EQ(feed->Stats().spawns, 1u);
  std::vector<uint32_t> pushed = d->pushed_ts();
  EXPECT_EQ(std::vector<uint32_t>(pushed.end() - 2, pushed.end()), (std::vector<uint32_t>{ts - 3600, ts}));
}

TEST_F(HDFeedTest, ANewSizeOrCodecMakesANewDecoder) {
  struct Case {
    int64_t w, h;
    std::string codec;
  };
  PushKey(64, 48);
  feed->SetWanted(true, 0);
  auto prev = decs.last();
  const Case cases[] = {{128, 72, "H264"}, {128, 72, "H265"}, {64, 48, "H265"}};
  uint64_t spawns = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec + " " + std::to_string(c.w));
    feed->SetWanted(false, 0);
    PushKey(c.w, c.h, c.codec);
    feed->SetWanted(true, 0);
    EXPECT_EQ(feed->Stats().spawns, ++spawns);
    auto d = decs.last();
    EXPECT_NE(d, prev);
    EXPECT_EQ(d->cfg.width, c.w);
    EXPECT_EQ(d->cfg.codec, c.codec);
    EXPECT_EQ(feed->Stats().width, c.w);
    EXPECT_TRUE(Eventually([&] { return prev->closed(); }));  // stopped in its own task
    prev = d;
  }
  // The same size and codec again: reused.
  feed->SetWanted(false, 0);
  PushKey(64, 48, "H265");
  feed->SetWanted(true, 0);
  EXPECT_EQ(feed->Stats().spawns, spawns);
}

TEST_F(HDFeedTest, CloseWaitsForDecodersStoppingInTheBackground) {
  PushKey(64, 48);
  feed->SetWanted(true, 0);
  auto old = decs.last();
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<bool> stopping{false};
  old->before_close = [&, open] {
    stopping.store(true);
    open.wait();
  };
  feed->SetWanted(false, 0);
  PushKey(128, 72);
  feed->SetWanted(true, 0);  // the old decoder stops in a task of its own
  ASSERT_TRUE(Eventually([&] { return stopping.load(); }));
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    feed->Close();
    closed.store(true);
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(closed.load()) << "Close returned before the old decoder had stopped";
  gate.set_value();
  closer.join();
  EXPECT_TRUE(old->closed());
  EXPECT_TRUE(decs.last()->closed());
}

TEST_F(HDFeedTest, BadGroupsNeverStart) {
  struct Case {
    const char* name;
    std::function<void()> push;
    bool starts;
  };
  const Case cases[] = {
      {"key packet without SPS", [&] { feed->Push("H264", Key("H264", 0, 0), ts += 3600, true); }, false},
      {"1921 x 1080", [&] { PushKey(1921, 1080); }, false},
      {"1920 x 1081", [&] { PushKey(1920, 1081); }, false},
      {"4097 x 2160", [&] { PushKey(4097, 2160); }, false},
      {"4098 x 2160", [&] { PushKey(4098, 2160); }, false},
      {"2160 x 4098", [&] { PushKey(2160, 4098, "H265"); }, false},
      {"an unknown codec", [&] { feed->Push("VP8", Key("H264", 64, 48), ts += 3600, true); }, false},
      {"H.265 SPS sent as H.264", [&] { feed->Push("H264", Key("H265", 64, 48), ts += 3600, true); }, false},
      {"a flood of non-key packets",
       [&] {
         for (int i = 0; i < 1000; ++i) PushDelta();
       },
       false},
      {"4096 x 2160 starts", [&] { PushKey(4096, 2160); }, true},
      {"1920 x 1080 H.265 starts", [&] { PushKey(1920, 1080, "H265"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    feed = Make(false);
    feed->SetWanted(true, 0);
    c.push();
    for (int i = 0; i < 3; ++i) {
      PushDelta();
      Advance(15ms);
    }
    EXPECT_EQ(State(), c.starts ? "feeding" : "waiting");
    EXPECT_EQ(feed->Stats().spawns, c.starts ? 1u : 0u);
    feed->Close();
  }
  EXPECT_TRUE(logs.empty());
}

TEST_F(HDFeedTest, ADecoderThatCannotBeMadeIsLoggedAndTriedAgain) {
  decs.fail = true;
  PushKey();
  feed->SetWanted(true, 0);
  EXPECT_EQ(State(), "waiting");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0], "pipeline: cam1: HD decoder: decode: no ffmpeg here");
  }
  decs.fail = false;
  PushDelta();
  Advance(15ms);
  EXPECT_EQ(State(), "feeding");
}

TEST_F(HDFeedTest, FrameNearMatchesWithinTheSkewExactly) {
  PushKey();
  feed->SetWanted(true, 0);
  const int64_t received_ms = clock.NowMs();
  Deliver(*decs.last(), ts, received_ms);
  const int64_t r = received_ms * kMsNs;
  const Nanos skew = 300ms;
  struct Case {
    int64_t t_ns;
    bool found;
  };
  const Case cases[] = {
      {r, true},
      {r - skew.count(), true},
      {r + skew.count(), true},
      {r - skew.count() - 1, false},
      {r + skew.count() + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t_ns - r);
    auto f = feed->FrameNear(c.t_ns, skew);
    ASSERT_EQ(bool(f), c.found);
    if (f) {
      ASSERT_TRUE(f->yuv);
      EXPECT_EQ(f->yuv->w(), 64);
      EXPECT_EQ(f->received_ms, received_ms);
    }
  }
}

TEST_F(HDFeedTest, HandedOutPicturesAreNeverRecycledWhileHeld) {
  PushKey();
  feed->SetWanted(true, 0);
  auto d = decs.last();
  Deliver(*d, ts, clock.NowMs());
  NV12Ptr held = feed->FrameNear(clock.NowMs() * kMsNs, 300ms)->yuv;
  const uint8_t* bytes = held->buffer().data();
  // A newer picture, a pause and the decoder's end leave the held one whole.
  PushDelta();
  Deliver(*d, ts, clock.NowMs());
  EXPECT_EQ(d->recycled(), 0);
  feed->SetWanted(false, 0);
  EXPECT_EQ(d->recycled(), 1);  // the newer one, never handed out
  Advance(600'000ms);
  EXPECT_TRUE(Eventually([&] { return d->closed(); }));
  EXPECT_EQ(held->buffer().data(), bytes);
  EXPECT_EQ(held->buffer().size(), 64u * 48 * 3 / 2);
  EXPECT_EQ(held->buffer()[0], 0x80);
  EXPECT_EQ(d->recycled(), 1);
  held.reset();  // the last holder: back to the pool
  EXPECT_EQ(d->recycled(), 2);
}

TEST_F(HDFeedTest, ComingOnlyJustAfterAWantWhilePacketsArrive) {
  EXPECT_FALSE(feed->Coming(clock.NowNs()));
  feed->SetWanted(true, 0);
  EXPECT_FALSE(feed->Coming(clock.NowNs()));  // no HD packet ever
  feed->SetWanted(false, 0);
  PushDelta();
  feed->SetWanted(true, 0);
  const int64_t at = clock.NowNs();
  EXPECT_TRUE(feed->Coming(at));
  EXPECT_TRUE(feed->Coming(at + 449'999'999));
  EXPECT_FALSE(feed->Coming(at + 450'000'000));
  // The last packet 1 s old.
  feed->SetWanted(false, 0);
  clock.Advance(1000ms);
  feed->SetWanted(true, 0);
  EXPECT_FALSE(feed->Coming(clock.NowNs()));
  // A picture already there.
  feed->SetWanted(false, 0);
  PushKey();
  feed->SetWanted(true, 0);
  EXPECT_TRUE(feed->Coming(clock.NowNs()));
  Deliver(*decs.last(), ts, clock.NowMs());
  EXPECT_FALSE(feed->Coming(clock.NowNs()));
}

TEST_F(HDFeedTest, AStaleGroupIsDroppedAtTheWantAndReleasedEmptiesIt) {
  PushKey();
  clock.Advance(5001ms);
  feed->SetWanted(true, 0);
  EXPECT_EQ(State(), "waiting");
  EXPECT_EQ(HDFeedTesting::Group(*feed).first, 0u);
  feed->SetWanted(false, 0);
  PushKey();
  clock.Advance(5000ms);
  feed->SetWanted(true, 0);
  EXPECT_EQ(State(), "feeding");
  PushDelta();
  EXPECT_EQ(HDFeedTesting::Group(*feed).first, 2u);
  feed->Released();
  EXPECT_EQ(HDFeedTesting::Group(*feed), (std::pair<size_t, uint64_t>{0, 0}));
  EXPECT_EQ(State(), "feeding");  // the decoder and the want stay
}

TEST_F(HDFeedTest, FirstFrameAndItsTraceTimeTheWant) {
  feed = Make(true);
  PushKey();
  PushDelta(false);
  PushDelta(true);
  clock.Advance(40ms);
  feed->SetWanted(true, 0);
  clock.Advance(70ms);
  Deliver(*decs.last(), ts, clock.NowMs());
  HDStats s = feed->Stats();
  EXPECT_EQ(s.first_frame.calls, 1u);
  EXPECT_EQ(s.first_frame.p50, 70ms);
  EXPECT_EQ(s.max_gop, 3);
  EXPECT_EQ(s.starts, 1u);
  // One item per want: later pictures do not count.
  PushDelta();
  Deliver(*decs.last(), ts, clock.NowMs());
  EXPECT_EQ(feed->Stats().first_frame.calls, 1u);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return traces.size() == 1;
  }));
  std::lock_guard lock(mu);
  const Trace& t = traces[0];
  EXPECT_EQ(t.kind, "hd_first");
  EXPECT_EQ(t.camera, "cam1");
  ASSERT_TRUE(t.info);
  const std::map<std::string, double> want = {{"gop_at_want", 3}, {"since_hd_packet_ms", 40},
                                              {"gop_frames", 3},  {"fed_frames", 2},
                                              {"gop_age_ms", 40}, {"reused", 0},
                                              {"restarts", 0},    {"hw", 0}};
  for (const auto& [k, v] : want) EXPECT_EQ(t.info->at(k), v) << k;
  std::vector<std::string> stages;
  for (const Mark& m : t.marks) stages.push_back(m.stage);
  EXPECT_EQ(stages, (std::vector<std::string>{"dec_start", "arrived", "collected"}));
  EXPECT_EQ(t.Last() - t.t0_ns, 70 * kMsNs);
  EXPECT_EQ(t.note, "");  // the scripted decoder names no hardware method
}

TEST_F(HDFeedTest, NothingRunsAfterClose) {
  PushKey();
  feed->SetWanted(true, 0);
  auto d = decs.last();
  feed->SetWanted(false, 0);  // keep timer armed
  feed->SetWanted(true, 0);
  feed->Released();
  feed->SetWanted(false, 0);
  feed->SetWanted(true, 0);
  PushDelta();  // start timer armed, and a keep timer
  feed->Close();
  EXPECT_TRUE(d->closed());
  const std::vector<bool> at_close = Demands();
  EXPECT_EQ(at_close.back(), false);
  PushKey();
  feed->SetWanted(true, 0);
  feed->SetWanted(false, 0);
  feed->Released();
  Advance(600'000ms);
  EXPECT_EQ(decs.count(), 1u);
  EXPECT_EQ(Demands(), at_close);
  EXPECT_EQ(State(), "off");
  EXPECT_EQ(HDFeedTesting::Group(*feed).first, 0u);
  feed->Close();  // idempotent
  // A feed let go with a timer pending: the timer finds nothing.
  auto other = Make(false);
  other->SetWanted(true, 0);
  other->Push("H264", Delta("H264", true), 1, false);
  other->Push("H264", Key("H264", 0, 0), 2, true);
  other.reset();
  Advance(20ms);
}

TEST(EyeWindowTest, MedianAndMaximumOfTheLast256) {
  struct Case {
    std::vector<float> values;
    std::array<float, 2> want;
  };
  std::vector<float> many;
  for (int i = 1; i <= 300; ++i) many.push_back(float(i));
  const Case cases[] = {
      {{1, 5, 3}, {3, 5}}, {{1, 2, 3, 4}, {3, 4}}, {{}, {0, 0}}, {many, {45 + 128, 300}},  // 45..300 count
  };
  for (const Case& c : cases) {
    EyeWindow w;
    for (float v : c.values) w.Add(v);
    EXPECT_EQ(w.Summary(), c.want) << c.values.size() << " values";
  }
}

TEST(HDCropTest, MapsAndClampsSDBoxesOntoTheHDPicture) {
  base::Bytes buf(1280 * 720 * 3 / 2);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = uint8_t(16 + (i * 7) % 200);
  const img::NV12 hd = *img::NV12::FromBuffer(1280, 720, std::move(buf));
  struct Case {
    img::Rect box;
    img::Rect want;
  };
  const Case cases[] = {
      {{10, 20, 110, 70}, {20, 40, 220, 140}},
      {{-50, -10, 700, 400}, {0, 0, 1280, 720}},
      {{600, 300, 800, 500}, {1200, 600, 1280, 720}},
  };
  for (const Case& c : cases) {
    HDCropResult r = HDCrop(640, 360, c.box, hd);
    EXPECT_EQ(r.sx, 2.0f);
    EXPECT_EQ(r.sy, 2.0f);
    EXPECT_EQ(r.hd_box, c.want);
    EXPECT_EQ(r.crop.w(), int64_t(c.want.W()));
    EXPECT_EQ(r.crop.h(), int64_t(c.want.H()));
    const img::RGB direct = hd.CropRGB(c.want);
    EXPECT_TRUE(std::ranges::equal(r.crop.pix(), direct.pix()));
  }
  // Scales in single precision from the picture's own size.
  HDCropResult odd = HDCrop(640, 360, {0, 0, 640, 360}, *img::NV12::FromBuffer(1920, 1080, base::Bytes(1920 * 1620)));
  EXPECT_EQ(odd.sx, 3.0f);
  EXPECT_EQ(odd.hd_box, (img::Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(HDCrop(0, 360, {0, 0, 1, 1}, hd).sx, 0.0f);
}

}  // namespace
}  // namespace tavrel::vision::pipeline
