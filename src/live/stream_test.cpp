#include "live/stream.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>

#include "base/encoding.h"
#include "base/json.h"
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

StreamOptions Gated(std::shared_ptr<Gate> gate) {
  StreamOptions o;
  o.gate = std::move(gate);
  return o;
}

StreamOptions WarmFor(base::Millis hold) {
  StreamOptions o;
  o.warm_hold = hold;
  return o;
}

StreamOptions Observed(std::function<void(const StreamStatus&)> on_status) {
  StreamOptions o;
  o.on_status = std::move(on_status);
  return o;
}

Codec Pcma() {
  Codec c = Codec::Named("PCMA");
  c.clock_rate = 8000;
  c.channels = 1;
  return c;
}

// A camera with H.264 video (whole access units) and PCMA audio; dial
// failures can be queued.
struct StreamFixture : ::testing::Test {
  StreamFixture() { Use({}); }
  ~StreamFixture() override { stream->Close(); }

  // Replaces the stream by one built with these options (and the fixture's
  // status recorder).
  void Use(StreamOptions options) {
    if (stream) stream->Close();
    options.on_status = [this](const StreamStatus& s) {
      std::lock_guard lock(mu);
      statuses.push_back(s);
      cv.notify_all();
    };
    stream = Stream::New([this](std::stop_token cancel) { return Dial(cancel); }, std::move(options), clock);
  }

  std::shared_ptr<live::Producer> Dial(std::stop_token cancel) {
    std::stop_callback wake(cancel, [&] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    ++dials;
    cv.notify_all();
    if (hold_dials) {
      // A slow camera: the dial ends when the test lets it or, unless it
      // ignores cancelling, when the stream cancels it.
      cv.wait(lock, [&] { return !hold_dials || (cancel.stop_requested() && !ignore_cancel); });
      if (hold_dials) throw Error("dial cancelled");
    }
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
    ASSERT_TRUE(cv.wait_for(lock, testing::kWaitLimit, [&] { return dials >= n; })) << "dials: " << dials;
  }
  void WaitState(StreamState state) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, testing::kWaitLimit, [&] { return !statuses.empty() && statuses.back().state == state; }))
        << "waiting for " << StreamStateName(state);
  }
  void ReleaseDials() {
    std::lock_guard lock(mu);
    hold_dials = false;
    cv.notify_all();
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
  bool hold_dials = false;
  bool ignore_cancel = false;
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

// Runs fn on a thread; Finished waits for it at most kWaitLimit.
class Background {
 public:
  explicit Background(std::function<void()> fn) : done_(std::async(std::launch::async, std::move(fn))) {}
  bool Finished() { return done_.wait_for(testing::kWaitLimit) == std::future_status::ready; }
  // Rethrows what fn threw.
  void Get() { done_.get(); }

 private:
  std::future<void> done_;
};

// Waits until n callers wait on the gate.
void WaitGateWaiters(const Gate& gate, int n) {
  const auto until = std::chrono::steady_clock::now() + testing::kWaitLimit;
  while (gate.waiting() < n) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "nobody waits on the gate";
    std::this_thread::yield();
  }
}

TEST_F(StreamFixture, ShutGateHoldsTheFirstConsumer) {
  auto gate = std::make_shared<Gate>();
  Use(Gated(gate));
  gate->Shut("probing the camera's stream qualities");
  Background add([&] { stream->AddConsumer(NewFrameTap([](Frame) {})); });
  WaitGateWaiters(*gate, 1);
  EXPECT_EQ(Dials(), 0);
  gate->Open();
  ASSERT_TRUE(add.Finished());
  add.Get();
  EXPECT_EQ(Dials(), 1);
  EXPECT_EQ(stream->Status().state, StreamState::kOnline);
}

// Close and Retire end a wait on the shut gate and a first dial; the waiting
// caller hears why, and nothing stays connected.
struct CancelCase {
  const char* name;
  bool retire;
  bool at_gate;        // else during a slow first dial
  bool ignore_cancel;  // the dial returns a connection anyway
  const Sentinel* want;  // nullptr: the dial's own error
};

class CancelTest : public StreamFixture, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelTest, CloseEndsTheWait) {
  const CancelCase& c = GetParam();
  auto gate = std::make_shared<Gate>();
  Use(Gated(gate));
  if (c.at_gate) gate->Shut("probing");
  hold_dials = !c.at_gate;
  ignore_cancel = c.ignore_cancel;
  Background add([&] { stream->AddConsumer(NewFrameTap([](Frame) {})); });
  if (c.at_gate) WaitGateWaiters(*gate, 1);
  else WaitDials(1);
  Background close([&] { c.retire ? stream->Retire() : stream->Close(); });
  EXPECT_TRUE(close.Finished());  // never waits for the dial
  if (c.ignore_cancel) ReleaseDials();
  ASSERT_TRUE(add.Finished());
  try {
    add.Get();
    FAIL() << "added";
  } catch (const Error& e) {
    if (c.want) {
      EXPECT_TRUE(e.Is(*c.want)) << e.what();
    } else {
      EXPECT_STREQ(e.what(), "dial cancelled");
    }
  }
  EXPECT_EQ(Dials(), c.at_gate ? 0 : 1);
  if (c.ignore_cancel) {
    EXPECT_TRUE(Prod(0)->Stopped());
  }
  EXPECT_EQ(stream->CurrentProducer(), nullptr);
  EXPECT_EQ(stream->Status().state, StreamState::kIdle);
  EXPECT_EQ(stream->Status().last_error, "");  // a cancelled dial is no camera fault
}

INSTANTIATE_TEST_SUITE_P(Cancel, CancelTest,
                         ::testing::Values(CancelCase{"CloseAtGate", false, true, false, &kErrStreamClosed},
                                           CancelCase{"RetireAtGate", true, true, false, &kErrStreamReplaced},
                                           CancelCase{"CloseDuringDial", false, false, false, nullptr},
                                           CancelCase{"RetireDuringDialThatIgnoresIt", true, false, true, &kErrStreamReplaced}),
                         [](const auto& info) { return std::string(info.param.name); });

// A slow first dial blocks nobody: status readers, frame-hub readers and the
// main lock stay free, the status observer may read the stream, and a second
// consumer waits for that dial instead of dialling again.
TEST_F(StreamFixture, SlowDialBlocksNoReaderAndDialsOnce) {
  std::atomic<int> observed{0};
  std::shared_ptr<Stream>* self = &stream;
  stream->Close();
  hold_dials = true;
  stream = Stream::New([this](std::stop_token cancel) { return Dial(cancel); },
                       Observed([&, self](const StreamStatus& s) {
                          (*self)->CurrentProducer();  // takes the main lock: never held while reporting
                          (*self)->LastKeyframe();
                          observed++;
                          std::lock_guard lock(mu);
                          statuses.push_back(s);
                          cv.notify_all();
                        }),
                       clock);
  FrameLog frames;
  Background first([&] { stream->SubscribeFrames(frames.Fn(), false); });
  WaitDials(1);
  WaitState(StreamState::kConnecting);
  Background readers([&] {
    EXPECT_EQ(stream->Status().state, StreamState::kConnecting);
    EXPECT_EQ(stream->CurrentProducer(), nullptr);
    EXPECT_FALSE(stream->LastKeyframe());
    EXPECT_EQ(stream->WarmUntilMs(), 0);
    EXPECT_FALSE(stream->Interrupt());
  });
  EXPECT_TRUE(readers.Finished());
  auto audio = NewAudioTap([](const AudioPacket&) {});
  Background second([&] { stream->AddConsumer(audio); });
  std::this_thread::sleep_for(50ms);  // time for a wrong second dial to start
  ReleaseDials();
  ASSERT_TRUE(first.Finished());
  ASSERT_TRUE(second.Finished());
  second.Get();
  EXPECT_EQ(Dials(), 1);
  WaitState(StreamState::kOnline);
  EXPECT_GE(observed.load(), 2);
  stream->RemoveConsumer(audio);
  stream->Close();  // before what the observer uses goes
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
  EXPECT_EQ(s.state, StreamState::kIdle);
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
  EXPECT_EQ(stream->Status().state, StreamState::kIdle);
}

TEST_F(StreamFixture, FanOutAndLateSubscriberStartsAtKeyframe) {
  FrameLog first, late;
  auto unsub = stream->SubscribeFrames(first.Fn(), true);
  EXPECT_EQ(Dials(), 1);
  EXPECT_EQ(stream->Status().state, StreamState::kOnline);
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
  EXPECT_EQ(stream->Status().state, StreamState::kIdle);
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
  Use(WarmFor(8s));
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
  WaitState(StreamState::kIdle);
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
  Use(WarmFor(GetParam().warm_hold));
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
  WaitState(StreamState::kOnline);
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
  WaitState(StreamState::kOnline);
  bool saw = false;
  {
    std::lock_guard lock(mu);
    for (const auto& s : statuses) saw |= s.state == StreamState::kReconnecting && s.last_error == "tavrel: camera connection open but no video";
  }
  EXPECT_TRUE(saw);
  EXPECT_TRUE(Prod(0)->Stopped());
  PushFrame(1, true, 0);
  log.Wait(1);
  unsub();
}

TEST_F(StreamFixture, ShutGateAtLossShowsPausedAndWaits) {
  auto gate = std::make_shared<Gate>();
  Use(Gated(gate));
  auto unsub = stream->SubscribeFrames([](const Frame&) {}, false);
  gate->Shut("probing the camera's stream qualities");
  EXPECT_TRUE(stream->Interrupt());
  WaitState(StreamState::kReconnecting);
  EXPECT_EQ(stream->Status().last_error, "paused: probing the camera's stream qualities");
  EXPECT_EQ(Dials(), 1);
  gate->Open();
  WaitState(StreamState::kOnline);
  EXPECT_EQ(Dials(), 2);
  unsub();
}

TEST_F(StreamFixture, LostDuringWarmHoldReconnectsOnlyForOtherConsumers) {
  Use(WarmFor(120s));
  auto audio = NewAudioTap([](const AudioPacket&) {});
  stream->AddConsumer(audio);
  auto unsub = stream->SubscribeFrames([](const Frame&) {}, false);
  PushFrame(0, true, 0);
  while (!stream->HasGop()) std::this_thread::yield();
  unsub();
  ASSERT_GT(stream->WarmUntilMs(), 0);
  Prod(0)->Fail("lost");
  WaitDials(2);  // the audio tap still wants the camera
  WaitState(StreamState::kOnline);
  EXPECT_EQ(stream->WarmUntilMs(), 0);
  stream->RemoveConsumer(audio);
  EXPECT_TRUE(audio->Done().Fired());
  EXPECT_EQ(stream->Status().state, StreamState::kIdle);
}

TEST_F(StreamFixture, LostDuringWarmHoldAloneIsNotRedialled) {
  Use(WarmFor(120s));
  auto unsub = stream->SubscribeFrames([](const Frame&) {}, false);
  PushFrame(0, true, 0);
  while (!stream->HasGop()) std::this_thread::yield();
  unsub();
  Prod(0)->Fail("lost");
  WaitState(StreamState::kIdle);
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
  EXPECT_EQ(s.state, StreamState::kIdle);
  EXPECT_EQ(s.retries, 0);
  EXPECT_EQ(s.last_error, "refused");
}

// A consumer added while the stream waits to reconnect (after Interrupt
// detached the receivers) is carried over to the next connection, and so is
// a frame hub made in that window: both get the new connection's frames.
TEST_F(StreamFixture, ConsumersAddedWhileReconnectingGetTheNextConnection) {
  FrameLog first;
  auto keep = NewFrameTap([&](Frame f) { first.Add(f); });
  stream->AddConsumer(keep);  // keeps the stream connected, on the video track
  clock.WaitSleeps(1);         // the watchdog ticks
  const size_t before = clock.SleepCount();
  failures.push_back("refused");
  ASSERT_TRUE(stream->Interrupt());
  const auto sleeps = clock.WaitSleeps(before + 1);  // the failed reconnect's back-off
  ASSERT_EQ(sleeps.back(), 1s);
  EXPECT_EQ(stream->Status().state, StreamState::kReconnecting);

  FrameLog direct, hub;
  stream->AddConsumer(NewFrameTap([&](Frame f) { direct.Add(f); }));
  auto unsub = stream->SubscribeFrames(hub.Fn(), false);
  clock.Advance(1s);
  WaitState(StreamState::kOnline);
  ASSERT_EQ(Dials(), 3);  // the second failed
  PushFrame(1, true, 0);
  EXPECT_EQ(direct.Wait(1).size(), 1u);
  EXPECT_EQ(hub.Wait(1).size(), 1u);
  FrameLog later;
  auto unsub_later = stream->SubscribeFrames(later.Fn(), true);
  PushFrame(1, false, 3000);
  EXPECT_EQ(later.Wait(2).size(), 2u);  // the cached keyframe, then live
  EXPECT_EQ(first.Wait(2).size(), 2u);
  unsub_later();
  unsub();
  stream->RemoveConsumer(keep);
}

// A loss of the connection racing Close leaves the stream idle: the worker
// writes its "reconnecting" only while its generation is current.
TEST_F(StreamFixture, LossRacingCloseLeavesIdle) {
  std::mutex m;
  std::condition_variable c;
  bool in_sink = false, closed = false;
  log::SetSink([&](std::string_view line) {
    if (line.find("tavrel: stream lost, reconnecting") == std::string_view::npos) return;
    std::unique_lock lock(m);
    in_sink = true;
    c.notify_all();
    c.wait_for(lock, testing::kWaitLimit, [&] { return closed; });  // Close runs now
  });
  stream->Close();
  stream = Stream::New([this](std::stop_token cancel) { return Dial(cancel); },
                       Observed([&](const StreamStatus& s) {
                          if (s.state != StreamState::kIdle) return;
                          std::lock_guard lock(m);
                          closed = true;
                          c.notify_all();
                        }),
                       clock);
  auto tap = NewFrameTap([](Frame) {});
  stream->AddConsumer(tap);
  Prod(0)->Fail("reset");
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(c.wait_for(lock, testing::kWaitLimit, [&] { return in_sink; }));
  }
  stream->RemoveConsumer(tap);  // the last consumer
  stream->Close();
  log::SetSink({});
  EXPECT_EQ(stream->Status().state, StreamState::kIdle);
}

// A subscriber slow enough to overflow the frame tap's queue: after the loss
// nothing but a keyframe goes out (every subscriber gets decodable pictures
// only), the cached group of pictures is reset, and the status counts the
// frames lost.
TEST_F(StreamFixture, QueueOverflowDropsToTheNextKeyframe) {
  std::mutex m;
  std::condition_variable c;
  bool entered = false, release = false;
  FrameLog slow_log, other;
  auto slow = stream->SubscribeFrames(
      [&](const Frame& f) {
        slow_log.Add(f);
        std::unique_lock lock(m);
        entered = true;
        c.notify_all();
        c.wait_for(lock, testing::kWaitLimit, [&] { return release; });
      },
      false);
  auto fast = stream->SubscribeFrames(other.Fn(), false);
  PushFrame(0, true, 0);
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(c.wait_for(lock, testing::kWaitLimit, [&] { return entered; }));
  }
  const uint32_t kQueued = uint32_t(Sender::kQueueLen);
  for (uint32_t ts = 1; ts <= kQueued + 10; ++ts) PushFrame(0, false, ts);  // the last 10 are lost
  {
    std::lock_guard lock(m);
    release = true;
    c.notify_all();
  }
  other.Wait(kQueued + 1);
  EXPECT_TRUE(stream->HasGop());  // all frames up to the loss were whole
  PushFrame(0, false, 1000);  // refers to lost frames: thrown away
  PushFrame(0, true, 2000);
  PushFrame(0, false, 2001);
  const auto frames = other.Wait(kQueued + 3);
  ASSERT_EQ(frames.size(), kQueued + 3);
  EXPECT_EQ(frames[kQueued].timestamp, kQueued);
  EXPECT_EQ(frames[kQueued + 1].timestamp, 2000u);
  EXPECT_TRUE(frames[kQueued + 1].keyframe);
  EXPECT_EQ(frames[kQueued + 2].timestamp, 2001u);
  EXPECT_EQ(slow_log.Wait(kQueued + 3).size(), kQueued + 3);
  EXPECT_EQ(stream->Status().dropped_frames, 11u);  // 10 lost in the queue, 1 thrown away
  FrameLog late;
  auto unsub = stream->SubscribeFrames(late.Fn(), true);
  EXPECT_EQ(late.Wait(2)[0].timestamp, 2000u);  // the cache restarted at the keyframe
  unsub();
  fast();
  slow();
}

// A subscriber busy in its call holds up no other thread's use of the hub;
// once its unsubscribe returns it is not called again.
TEST_F(StreamFixture, BusySubscriberBlocksNoOtherThread) {
  std::mutex m;
  std::condition_variable c;
  bool entered = false, release = false;
  std::atomic<int> calls{0};
  auto busy = stream->SubscribeFrames(
      [&](const Frame&) {
        calls++;
        std::unique_lock lock(m);
        entered = true;
        c.notify_all();
        c.wait_for(lock, testing::kWaitLimit, [&] { return release; });
      },
      false);
  PushFrame(0, true, 0);
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(c.wait_for(lock, testing::kWaitLimit, [&] { return entered; }));
  }
  FrameLog late;
  Background others([&] {
    EXPECT_TRUE(stream->LastKeyframe());
    EXPECT_TRUE(stream->Replay([](const Frame&) {}, true));
    auto unsub = stream->SubscribeFrames(late.Fn(), true);
    unsub();
  });
  EXPECT_TRUE(others.Finished());
  EXPECT_EQ(late.Frames().size(), 1u);  // the cached keyframe
  Background leave([&] { busy(); });   // waits for the call in progress
  {
    std::lock_guard lock(m);
    release = true;
    c.notify_all();
  }
  ASSERT_TRUE(leave.Finished());
  PushFrame(0, false, 3000);
  FrameLog after;
  auto unsub = stream->SubscribeFrames(after.Fn(), false);
  PushFrame(0, false, 6000);
  after.Wait(1);
  EXPECT_EQ(calls.load(), 1);
  unsub();
}

// Back-off by attempt: 1 s for 0-4, 5 s for 5-9, 10 s for 10-19, 30 s after.
TEST(ReconnectBackoffTest, Steps) {
  const std::pair<int, int64_t> cases[] = {{0, 1000},  {4, 1000},   {5, 5000},   {9, 5000},
                                           {10, 10000}, {19, 10000}, {20, 30000}, {1000, 30000}};
  for (const auto& [attempt, ms] : cases) EXPECT_EQ(ReconnectBackoff(attempt).count(), ms) << attempt;
}

}  // namespace
}  // namespace tavrel::live
