#include "live/stream.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/encoding.h"
#include "base/log.h"
#include "live/audio_tap.h"
#include "live/frame_tap.h"
#include "live/test_helpers.h"
#include "live/wake.h"

namespace tavrel::live {
namespace {

using namespace std::chrono_literals;
using testing::FrameLog;
using testing::RecvMedia;
using testing::StepClock;
using testing::TestProducer;
using testing::VideoCodec;

Codec Pcma() {
  Codec c = Codec::Named("PCMA");
  c.clock_rate = 8000;
  c.channels = 1;
  return c;
}

// A camera with H.264 video (whole access units) and PCMA audio; dial
// failures can be queued.
struct StreamFixture : ::testing::Test {
  StreamFixture() {
    stream = Stream::New([this](std::stop_token) { return Dial(); }, clock);
    stream->on_status = [this](const StreamStatus& s) {
      std::lock_guard lock(mu);
      statuses.push_back(s);
      cv.notify_all();
    };
  }
  ~StreamFixture() override { stream->Close(); }

  std::shared_ptr<live::Producer> Dial() {
    std::lock_guard lock(mu);
    ++dials;
    cv.notify_all();
    if (!failures.empty()) {
      const std::string err = failures.front();
      failures.pop_front();
      throw Error(err);
    }
    producers.push_back(std::make_shared<TestProducer>(medias));
    return producers.back();
  }
  std::shared_ptr<TestProducer> Prod(size_t i) {
    std::lock_guard lock(mu);
    return producers.at(i);
  }
  int Dials() {
    std::lock_guard lock(mu);
    return dials;
  }
  void WaitDials(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return dials >= n; });
  }
  void WaitState(const std::string& state) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !statuses.empty() && statuses.back().state == state; });
  }
  // Pushes one access unit (keyframe or not) into producer i's video track.
  void PushFrame(size_t i, bool key, uint32_t ts, size_t pad = 0) {
    base::Bytes au = key ? base::Bytes{0, 0, 0, 2, 0x65, 1} : base::Bytes{0, 0, 0, 2, 0x41, 1};
    au[3] = uint8_t(au[3] + pad);  // single-byte length is enough for tests
    au.resize(au.size() + pad, 0xaa);
    Prod(i)->Push("video", OwnedPacket(au, ts));
  }

  StepClock clock;
  std::vector<Media> medias{RecvMedia("video", {VideoCodec("H264", "", Codec::kWholeAccessUnits)}),
                            RecvMedia("audio", {Pcma()})};
  std::shared_ptr<Stream> stream;
  std::mutex mu;
  std::condition_variable cv;
  int dials = 0;
  std::deque<std::string> failures;
  std::vector<std::shared_ptr<TestProducer>> producers;
  std::vector<StreamStatus> statuses;
};

TEST_F(StreamFixture, NeverUsedStreamIsIdle) {
  const StreamStatus s = stream->Status();
  EXPECT_EQ(ToJson(s).dump(), R"({"reconnects":0,"retries":0,"since_ms":0,"state":"idle"})");
  EXPECT_FALSE(stream->Interrupt());
  EXPECT_FALSE(stream->Active());
  EXPECT_FALSE(stream->RequestKeyframe());
  try {
    stream->SubscribeRunning([](const Frame&) {});
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(kErrStreamNotRunning));
  }
  EXPECT_EQ(Dials(), 0);
}

TEST_F(StreamFixture, RetiredStreamRefusesWithoutDialling) {
  stream->Retire();
  try {
    stream->AddConsumer(NewFrameTap([](Frame) {}));
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(kErrStreamReplaced));
    EXPECT_STREQ(e.what(), "tavrel: camera stream replaced, ask for it again");
  }
  EXPECT_EQ(Dials(), 0);
}

TEST_F(StreamFixture, ShutGateHoldsTheFirstConsumer) {
  stream->gate = std::make_shared<Gate>();
  stream->gate->Shut("probing the camera's stream qualities");
  std::thread add([&] { stream->AddConsumer(NewFrameTap([](Frame) {})); });
  EXPECT_EQ(Dials(), 0);
  stream->gate->Open();
  add.join();
  EXPECT_EQ(Dials(), 1);
  EXPECT_EQ(stream->Status().state, "online");
}

TEST_F(StreamFixture, DialFailureLeavesIdleWithCleanedError) {
  failures.push_back("dial rtsp://admin:pw@192.168.1.9:554/live: refused");
  try {
    stream->AddConsumer(NewFrameTap([](Frame) {}));
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "dial rtsp://admin:pw@192.168.1.9:554/live: refused");  // unchanged for the caller
  }
  const StreamStatus s = stream->Status();
  EXPECT_EQ(s.state, "idle");
  EXPECT_EQ(s.last_error, "dial rtsp://[redacted]@[address]/live: refused");
}

TEST_F(StreamFixture, NoCommonCodecStopsTheConnection) {
  Codec vp8 = VideoCodec("VP8");
  medias = {RecvMedia("video", {vp8}), RecvMedia("audio", {Pcma()})};
  try {
    stream->AddConsumer(NewFrameTap([](Frame) {}));
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(kErrCodecsNotMatched));
    EXPECT_STREQ(e.what(),
                 "tavrel: codecs not matched: camera sends [video:VP8, audio:PCMA], consumer accepts [video:H264, video:H265]");
  }
  EXPECT_TRUE(Prod(0)->Stopped());
  EXPECT_EQ(stream->Status().state, "idle");
}

TEST_F(StreamFixture, FanOutAndLateSubscriberStartsAtKeyframe) {
  FrameLog first, late;
  auto unsub = stream->SubscribeFrames(first.Fn(), true);
  EXPECT_EQ(Dials(), 1);
  EXPECT_EQ(stream->Status().state, "online");
  PushFrame(0, true, 0);
  PushFrame(0, false, 3000);
  PushFrame(0, false, 6000);
  first.Wait(3);
  const Subscription sub = stream->Subscribe(late.Fn(), true);
  EXPECT_TRUE(sub.running);
  EXPECT_FALSE(sub.idle);
  EXPECT_EQ(sub.replayed, 3);
  PushFrame(0, false, 9000);
  auto frames = late.Wait(4);
  EXPECT_TRUE(frames[0].keyframe);
  EXPECT_TRUE(frames[0].replayed);
  EXPECT_TRUE(frames[1].replayed);
  EXPECT_FALSE(frames[2].replayed);  // the newest cached frame
  EXPECT_FALSE(frames[3].replayed);  // live
  EXPECT_EQ(frames[3].timestamp, 9000u);
  EXPECT_GT(frames[3].received_ms, 0);
  EXPECT_EQ(first.Wait(4).size(), 4u);
  EXPECT_EQ(Dials(), 1);  // one shared connection

  int replayed = 0;
  EXPECT_TRUE(stream->Replay(
      [&](const Frame& f) {
        replayed++;
        EXPECT_FALSE(f.replayed);
      },
      true));
  EXPECT_EQ(replayed, 1);
  ASSERT_TRUE(stream->LastKeyframe());
  unsub();
  unsub();  // twice is once
  sub.unsubscribe();
  EXPECT_TRUE(Prod(0)->Stopped());  // no warm hold: closed at once
  EXPECT_EQ(stream->Status().state, "idle");
  EXPECT_FALSE(stream->Replay([](const Frame&) {}, false));
}

TEST_F(StreamFixture, CacheOverflowDropsTheGroupOfPictures) {
  FrameLog log;
  auto unsub = stream->SubscribeFrames(log.Fn(), false);
  PushFrame(0, true, 0);
  for (size_t i = 1; i < 300; ++i) {  // one at a time: the tap's queue holds 256
    PushFrame(0, false, uint32_t(i));
    log.Wait(i + 1);
  }
  EXPECT_TRUE(stream->HasGop());
  PushFrame(0, false, 300);  // the 301st
  log.Wait(301);
  EXPECT_FALSE(stream->HasGop());
  PushFrame(0, true, 400, 200);
  log.Wait(302);
  EXPECT_TRUE(stream->HasGop());
  unsub();
}

TEST_F(StreamFixture, WarmHoldEndsOnTheClock) {
  std::vector<std::string> lines;
  std::mutex lines_mu;
  log::SetSink([&](std::string_view line) {
    std::lock_guard lock(lines_mu);
    lines.emplace_back(line);
  });
  // Shorter than the no-video watchdog, so the hold's own timer ends it.
  stream->warm_hold = 8s;
  FrameLog log;
  auto unsub = stream->SubscribeFrames(log.Fn(), false);
  clock.WaitSleeps(1);  // the connection's watchdog
  PushFrame(0, true, 0);
  log.Wait(1);
  unsub();
  clock.WaitSleeps(2);  // the hold's timer
  EXPECT_EQ(stream->WarmUntilMs(), clock.NowMs() + 8'000);
  EXPECT_FALSE(Prod(0)->Stopped());

  // A subscriber during the hold cancels it.
  FrameLog again;
  const Subscription sub = stream->Subscribe(again.Fn(), true);
  EXPECT_TRUE(sub.running && sub.idle);
  EXPECT_EQ(stream->WarmUntilMs(), 0);
  sub.unsubscribe();
  clock.WaitSleeps(3, 2);  // the new hold's timer and the watchdog are waiting
  clock.Advance(8s);
  Prod(0)->WaitStopped();
  WaitState("idle");
  log::SetSink({});
  bool found = false;
  for (const auto& l : lines) found |= l.find("tavrel: warm stream released, nobody used it held_s=8") != std::string::npos;
  EXPECT_TRUE(found);
}

TEST_F(StreamFixture, PrewarmWithoutKeyframeClosesAtOnce) {
  std::thread prewarm([&] { EXPECT_FALSE(stream->Prewarm(30s)); });
  WaitDials(1);
  clock.WaitSleeps(2, 2);  // Prewarm waits for its keyframe (beside the watchdog) ...
  clock.Advance(6s);    // ... at most 6 s
  prewarm.join();
  Prod(0)->WaitStopped();
}

// A keyframe in time ends Prewarm's wait at once; the stream then stays warm
// for the longer of the asked time and the configured warm hold.
struct PrewarmCase {
  base::Millis warm_hold, prewarm, held;
};
void PrintTo(const PrewarmCase& c, std::ostream* os) {
  *os << "warm_hold " << c.warm_hold.count() << " ms, prewarm " << c.prewarm.count() << " ms";
}
class PrewarmTest : public StreamFixture, public ::testing::WithParamInterface<PrewarmCase> {};

TEST_P(PrewarmTest, KeyframeInTimeKeepsTheStreamWarm) {
  stream->warm_hold = GetParam().warm_hold;
  bool running = true;
  std::thread prewarm([&] { running = stream->Prewarm(GetParam().prewarm); });
  WaitDials(1);
  clock.WaitSleeps(2, 2);  // Prewarm waits for its keyframe beside the watchdog
  PushFrame(0, true, 0);
  prewarm.join();  // no time passed: the keyframe ended the wait
  EXPECT_FALSE(running);  // it had to dial
  EXPECT_EQ(stream->WarmUntilMs(), clock.NowMs() + GetParam().held.count());
  EXPECT_FALSE(Prod(0)->Stopped());
  ASSERT_TRUE(stream->LastKeyframe());

  // The viewer it was warmed for joins the running connection and starts
  // at the cached keyframe.
  FrameLog viewer;
  const Subscription sub = stream->Subscribe(viewer.Fn(), true);
  EXPECT_TRUE(sub.running && sub.idle);
  EXPECT_EQ(sub.replayed, 1);
  EXPECT_TRUE(viewer.Wait(1)[0].keyframe);
  EXPECT_EQ(stream->WarmUntilMs(), 0);
  sub.unsubscribe();
  EXPECT_EQ(stream->WarmUntilMs(), clock.NowMs() + GetParam().held.count());

  // Prewarm on a running stream answers at once from the cache.
  EXPECT_TRUE(stream->Prewarm(90s));
  EXPECT_EQ(stream->WarmUntilMs(), clock.NowMs() + std::max<int64_t>(90'000, GetParam().warm_hold.count()));
  EXPECT_EQ(Dials(), 1);
}

INSTANTIATE_TEST_SUITE_P(Holds, PrewarmTest,
                         ::testing::Values(PrewarmCase{0s, 30s, 30s}, PrewarmCase{60s, 30s, 60s},
                                           PrewarmCase{20s, 30s, 30s}),
                         [](const auto& info) { return "WarmHold" + std::to_string(info.param.warm_hold.count() / 1000) + "s"; });

TEST_F(StreamFixture, ReconnectBacksOffAndWakeRestartsTheSequence) {
  FrameLog log;
  auto unsub = stream->SubscribeFrames(log.Fn(), false);
  for (int i = 0; i < 12; ++i) failures.push_back("refused");
  clock.WaitSleeps(1);  // the connection's watchdog is ticking
  const size_t before = clock.SleepCount();
  Prod(0)->Fail("connection reset");
  std::vector<int64_t> waits;
  for (size_t k = 1; k <= 12; ++k) {
    const auto sleeps = clock.WaitSleeps(before + k);
    waits.push_back(sleeps.back().count() / 1000);
    if (k == 7) {
      EXPECT_EQ(stream->Status().retries, 7);
      NotifyWake();  // retries at once and starts again from 1 s
      continue;
    }
    clock.Advance(sleeps.back());
  }
  EXPECT_EQ(waits, (std::vector<int64_t>{1, 1, 1, 1, 1, 5, 5, 1, 1, 1, 1, 1}));
  clock.Advance(1s);
  WaitState("online");
  const StreamStatus s = stream->Status();
  EXPECT_EQ(s.reconnects, 1);
  EXPECT_EQ(s.retries, 0);
  EXPECT_EQ(s.last_error, "refused");  // kept
  // The subscriber gets the new connection's frames without subscribing again.
  PushFrame(1, true, 0);
  log.Wait(1);
  unsub();
}

TEST_F(StreamFixture, NoVideoReplacesTheConnection) {
  FrameLog log;
  auto unsub = stream->SubscribeFrames(log.Fn(), false);
  size_t n = 0;
  while (Dials() < 2) {  // one-second watchdog ticks until the connection is replaced
    clock.WaitSleeps(++n);
    clock.Advance(1s);
    ASSERT_LT(n, 40u);
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, 0s, [&] { return dials >= 2; })) break;
  }
  WaitDials(2);
  WaitState("online");
  bool saw = false;
  {
    std::lock_guard lock(mu);
    for (const auto& s : statuses) saw |= s.state == "reconnecting" && s.last_error == "tavrel: camera connection open but no video";
  }
  EXPECT_TRUE(saw);
  EXPECT_TRUE(Prod(0)->Stopped());
  PushFrame(1, true, 0);
  log.Wait(1);
  unsub();
}

TEST_F(StreamFixture, ShutGateAtLossShowsPausedAndWaits) {
  auto gate = std::make_shared<Gate>();
  stream->gate = gate;
  auto unsub = stream->SubscribeFrames([](const Frame&) {}, false);
  gate->Shut("probing the camera's stream qualities");
  EXPECT_TRUE(stream->Interrupt());
  WaitState("reconnecting");
  EXPECT_EQ(stream->Status().last_error, "paused: probing the camera's stream qualities");
  EXPECT_EQ(Dials(), 1);
  gate->Open();
  WaitState("online");
  EXPECT_EQ(Dials(), 2);
  unsub();
}

TEST_F(StreamFixture, LostDuringWarmHoldReconnectsOnlyForOtherConsumers) {
  stream->warm_hold = 120s;
  auto audio = NewAudioTap([](const AudioPacket&) {});
  stream->AddConsumer(audio);
  auto unsub = stream->SubscribeFrames([](const Frame&) {}, false);
  PushFrame(0, true, 0);
  while (!stream->HasGop()) std::this_thread::yield();
  unsub();
  ASSERT_GT(stream->WarmUntilMs(), 0);
  Prod(0)->Fail("lost");
  WaitDials(2);  // the audio tap still wants the camera
  WaitState("online");
  EXPECT_EQ(stream->WarmUntilMs(), 0);
  stream->RemoveConsumer(audio);
  EXPECT_TRUE(audio->Done().Fired());
  EXPECT_EQ(stream->Status().state, "idle");
}

TEST_F(StreamFixture, LostDuringWarmHoldAloneIsNotRedialled) {
  stream->warm_hold = 120s;
  auto unsub = stream->SubscribeFrames([](const Frame&) {}, false);
  PushFrame(0, true, 0);
  while (!stream->HasGop()) std::this_thread::yield();
  unsub();
  Prod(0)->Fail("lost");
  WaitState("idle");
  EXPECT_EQ(Dials(), 1);
}

TEST_F(StreamFixture, RemovingTheLastConsumerKeepsTheLastError) {
  auto tap = NewFrameTap([](Frame) {});
  stream->RemoveConsumer(tap);  // never added: nothing happens
  EXPECT_EQ(stream->Status().since_ms, 0);
  stream->AddConsumer(tap);
  failures.push_back("refused");
  clock.WaitSleeps(1);
  Prod(0)->Fail("reset");
  clock.WaitSleeps(2);  // the failed reconnect waits its back-off
  stream->RemoveConsumer(tap);
  const StreamStatus s = stream->Status();
  EXPECT_EQ(s.state, "idle");
  EXPECT_EQ(s.retries, 0);
  EXPECT_EQ(s.last_error, "refused");
}

}  // namespace
}  // namespace tavrel::live
