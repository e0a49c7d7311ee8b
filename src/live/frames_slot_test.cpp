// A frames slot over real camera streams (scripted producers) on a fake
// clock: the SD bridge and the hand-over, the fallback and its retries,
// the five moves of apply, generations, and keyframe requests.
#include "live/frames_slot.h"

#include <gtest/gtest.h>

#include <future>

#include "live/frame_sender_testing.h"
#include "live/rtc_testing.h"

namespace tavrel::live {
namespace {

using testing::FakeCamera;
using testing::RecordingSink;
using testing::WaitUntil;

// File frames 0 and 3 are keyframes, 1, 2, 4 and 5 are not.
class FramesSlotTest : public ::testing::Test {
 protected:
  FramesSlotTest() {
    core = std::make_unique<RtcCore>(clock, webrtc::testing::LoopbackPortOptions(&clock));
    host = std::make_shared<testing::FakeSlotHost>();
    host->streams = {{"cam1/hd", hd.stream}, {"cam1/sd", sd.stream}, {"cam2/hd", other.stream},
                     {"cam2/sd", other.stream}};
  }
  ~FramesSlotTest() override {
    if (slot) slot->Close(false);
    core->tasks.Close();
  }
  std::shared_ptr<FramesSlot> Make(const std::string& id = "frames:cam1:hd") {
    slot = std::make_shared<FramesSlot>(host, *core, id, sink, [this] { ++closed; }, replay_flag);
    return slot;
  }
  // SD runs with a cached keyframe, as for another viewer.
  void RunSd() {
    sd_unsub = sd.stream->SubscribeFrames([](const Frame&) {}, false);
    sd.WaitProducer()->WaitStarted();
    sd.Play(0, 2);
    ASSERT_TRUE(WaitUntil([&] { return Cached(*sd.stream) == 2; }));
  }
  // Frames in the stream's cached group of pictures.
  static int Cached(Stream& stream) {
    int n = 0;
    stream.Replay([&](const Frame&) { ++n; }, false);
    return n;
  }
  // The notices and the frames' qualities as the viewer sees them.
  std::vector<std::string> Seen() {
    std::vector<std::string> out;
    for (const auto& m : sink->Messages()) {
      if (!m.binary) {
        auto n = m.notice();
        out.push_back(n["type"].get<std::string>() + (n.contains("quality") ? " " + n["quality"].get<std::string>() : ""));
      } else {
        out.push_back(m.header().flags & kFrameKeyframe ? "K" : "p");
      }
    }
    return out;
  }
  bool WaitFor(const std::function<bool(const SlotState&)>& f) {
    return WaitUntil([&] { return f(slot->Snapshot()); });
  }

  base::FakeClock clock;
  std::unique_ptr<RtcCore> core;
  std::shared_ptr<testing::FakeSlotHost> host;
  FakeCamera hd{"320x240", clock};
  FakeCamera sd{"160x120", clock};
  FakeCamera other{"160x120", clock};
  std::function<void()> sd_unsub;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<std::atomic<bool>> replay_flag = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> closed{0};
  std::shared_ptr<FramesSlot> slot;
};

TEST_F(FramesSlotTest, ColdHdShowsSdAtOnceAndHandsOverAtItsFirstKeyframe) {
  RunSd();
  Make()->Point("cam1", "hd", slot->Ask());
  auto s = slot->Snapshot();
  EXPECT_EQ(s.state, "live");
  EXPECT_EQ(s.quality, "sd");
  EXPECT_EQ(s.pending, "hd");
  EXPECT_EQ(Seen(), (std::vector<std::string>{"info sd", "K", "p"}));  // the cached SD group, at once

  hd.WaitProducer()->WaitStarted();
  hd.Play(1, 2);  // HD without a keyframe: SD keeps playing
  sd.Play(2, 1);
  ASSERT_TRUE(WaitUntil([&] { return Seen().size() == 4; }));
  hd.Play(3, 2);
  ASSERT_TRUE(WaitFor([](const SlotState& s) { return s.quality == "hd" && s.pending.empty(); }));
  ASSERT_TRUE(WaitUntil([&] { return Seen().size() == 7; }));
  EXPECT_EQ(Seen(), (std::vector<std::string>{"info sd", "K", "p", "p", "info hd", "K", "p"}));
  auto starts = core->starts.List();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].quality, "hd");
  EXPECT_TRUE(starts[0].bridged);
  EXPECT_EQ(starts[0].source, "dial");
  EXPECT_GE(starts[0].keyframe_ms, 1);
  EXPECT_TRUE(starts[0].error.empty());
  sd_unsub();
}

TEST_F(FramesSlotTest, WarmHdIsNotBridged) {
  RunSd();
  auto hd_unsub = hd.stream->SubscribeFrames([](const Frame&) {}, false);
  hd.WaitProducer()->WaitStarted();
  hd.Play(0, 2);
  ASSERT_TRUE(WaitUntil([&] { return Cached(*hd.stream) == 2; }));
  Make()->Point("cam1", "hd", slot->Ask());
  EXPECT_EQ(Seen(), (std::vector<std::string>{"info hd", "K", "p"}));
  EXPECT_EQ(slot->Snapshot().quality, "hd");
  EXPECT_EQ(core->starts.List().at(0).source, "shared");
  EXPECT_FALSE(core->starts.List().at(0).bridged);
  hd_unsub();
  sd_unsub();
}

TEST_F(FramesSlotTest, SdIsNeverBridged) {
  Make("frames:cam1:sd")->Point("cam1", "sd", slot->Ask());
  EXPECT_EQ(slot->Snapshot().state, "starting");
  EXPECT_EQ(host->Asked(), (std::vector<std::string>{"cam1/sd"}));
}

TEST_F(FramesSlotTest, HdWithoutKeyframeFallsBackToSdAndRetriesWithBackoff) {
  RunSd();
  Make()->Point("cam1", "hd", slot->Ask());
  ASSERT_TRUE(hd.WaitProducer());
  // The pending time starts before the slot asks for the stream.
  auto hd_starts = [&] {
    auto asked = host->Asked();
    return std::count(asked.begin(), asked.end(), "cam1/hd");
  };
  auto dials = hd_starts();
  int64_t waited = 15'001;
  for (int64_t delay_s : {30, 60, 120, 240, 300, 300}) {
    clock.Advance(base::Millis(waited - 1));
    slot->HandoverTick(clock.NowMs());
    EXPECT_EQ(slot->Snapshot().reason, "") << "15 s are not over yet";
    clock.Advance(base::Millis(1));
    slot->HandoverTick(clock.NowMs());
    auto s = slot->Snapshot();
    EXPECT_EQ(s.state, "live");
    EXPECT_EQ(s.quality, "sd");
    EXPECT_EQ(s.pending, "");
    EXPECT_EQ(s.reason, "hd_unavailable");
    EXPECT_EQ(s.message, "no keyframe from the hd stream in time");
    auto last = core->starts.List().back();
    EXPECT_EQ(last.error, "hd_unavailable");
    EXPECT_EQ(last.waited_ms, waited);

    // The retry window keeps SD, also when auto quality wants HD again.
    clock.Advance(base::Millis(delay_s * 1000 - 1));
    slot->HandoverTick(clock.NowMs());
    EXPECT_EQ(slot->Apply("cam1", false), 3);
    EXPECT_EQ(slot->Snapshot().pending, "");
    EXPECT_EQ(hd_starts(), dials);
    clock.Advance(base::Millis(1));
    slot->HandoverTick(clock.NowMs());  // HD again, SD as the bridge
    EXPECT_EQ(slot->Snapshot().pending, "hd") << "retry after " << delay_s << " s";
    ASSERT_TRUE(WaitUntil([&] { return hd_starts() == dials + 1; }));
    dials = hd_starts();
    waited = 15'001;
  }
  sd_unsub();
}

TEST_F(FramesSlotTest, ApplyMovesByTheFiveCases) {
  Make()->Point("cam1", "hd", slot->Ask());
  hd.WaitProducer()->WaitStarted();
  hd.Play(0, 1);
  ASSERT_TRUE(WaitFor([](const SlotState& s) { return s.state == "live"; }));

  // 2, then 1: a pause drops the feed and keeps the quality shown.
  slot->Retarget("cam1", "paused", std::nullopt);
  EXPECT_EQ(slot->Snapshot().state, "paused");
  EXPECT_EQ(slot->Snapshot().quality, "hd");
  EXPECT_EQ(slot->Apply("cam1", false), 1);
  ASSERT_TRUE(WaitUntil([&] { return !hd.stream->Active() || hd.WaitProducer()->Stopped(); }));

  // 5: leaving the pause starts afresh.
  slot->Retarget("cam1", "auto", SlotView{.w = 320, .h = 240, .visible = true, .selected = true});
  EXPECT_EQ(slot->Snapshot().state, "starting");
  ASSERT_TRUE(WaitUntil([&] { return hd.dials() == 2; }));
  hd.WaitProducer()->WaitStarted();
  hd.Play(0, 1);
  ASSERT_TRUE(WaitFor([](const SlotState& s) { return s.state == "live" && s.quality == "hd"; }));

  // 5 with a bridge: SD is wanted, HD stays on screen until SD's keyframe.
  slot->SetTier(kTierSD);
  EXPECT_EQ(slot->Snapshot().pending, "sd");
  EXPECT_EQ(slot->Snapshot().quality, "hd");
  EXPECT_EQ(slot->Snapshot().reason, "bandwidth");
  ASSERT_TRUE(WaitUntil([&] { return sd.dials() == 1; }));

  // 4: HD again before SD's first keyframe switches back without a start.
  slot->SetTier(kTierHD);
  auto s = slot->Snapshot();
  EXPECT_EQ(s.quality, "hd");
  EXPECT_EQ(s.pending, "");
  EXPECT_EQ(s.reason, "");
  EXPECT_EQ(hd.dials(), 2);
  ASSERT_EQ(sink->Messages().size(), 4u);  // info and keyframe, twice
  hd.Play(1, 1);  // the HD feed still reaches the viewer
  ASSERT_TRUE(WaitUntil([&] { return sink->Messages().size() == 5; }));
  EXPECT_EQ(Seen().back(), "p");

  // 3: SD and SD keyframes-only share a feed; only the sender's switch flips.
  slot->SetTier(kTierSD);
  ASSERT_TRUE(WaitUntil([&] { return sd.dials() == 2; }));
  sd.WaitProducer()->WaitStarted();
  sd.Play(0, 1);
  ASSERT_TRUE(WaitFor([](const SlotState& s) { return s.quality == "sd" && s.pending.empty(); }));
  int sd_dials = sd.dials();
  slot->TakeTile();
  slot->SetTier(kTierKeyframes);
  EXPECT_EQ(slot->Snapshot().mode, "keyframe");
  EXPECT_EQ(slot->Apply("cam1", false), 3);
  sd.Play(1, 1);
  ASSERT_TRUE(WaitUntil([&] { return slot->TakeTile().skipped == 1; }));
  EXPECT_EQ(sd.dials(), sd_dials);
}

TEST_F(FramesSlotTest, ResendingHdRestartsButTheSameAutoOnlyReevaluates) {
  Make()->Point("cam1", "hd", slot->Ask());
  hd.WaitProducer()->WaitStarted();
  hd.Play(0, 1);
  ASSERT_TRUE(WaitFor([](const SlotState& s) { return s.state == "live"; }));
  auto hd_asks = [&] {
    auto asked = host->Asked();
    return std::count(asked.begin(), asked.end(), "cam1/hd");
  };
  slot->Retarget("cam1", "hd", std::nullopt);
  ASSERT_TRUE(WaitUntil([&] { return hd_asks() == 2; })) << "a restart of the HD feed";
  SlotView view{.w = 100, .h = 80, .visible = true, .selected = true};
  slot->Retarget("cam1", "auto", view);
  view.h = 90;
  slot->Retarget("cam1", "auto", view);
  EXPECT_EQ(slot->Apply("cam1", false), 3);
  EXPECT_EQ(hd_asks(), 2);
}

TEST_F(FramesSlotTest, AnotherCameraStartsWithoutABridge) {
  Make()->Point("cam1", "hd", slot->Ask());
  hd.WaitProducer()->WaitStarted();
  hd.Play(0, 1);
  ASSERT_TRUE(WaitFor([](const SlotState& s) { return s.state == "live"; }));
  slot->Retarget("cam2", "sd", std::nullopt);
  auto s = slot->Snapshot();
  EXPECT_EQ(s.state, "starting");
  EXPECT_EQ(s.did, "cam2");
  EXPECT_EQ(s.pending, "");
}

TEST_F(FramesSlotTest, AnOlderPointingHeldInItsLookupLosesToTheNewerOne) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  host->gate = &gate;
  host->gate_did = "cam2";
  Make();
  std::thread held([&] { slot->Point("cam2", "hd", slot->Ask()); });
  ASSERT_TRUE(WaitUntil([&] { return host->Asked().size() == 1; }));  // held in the lookup
  slot->Retarget("cam1", "hd", std::nullopt);  // a newer feed change, posted behind the held one
  release.set_value();
  held.join();
  ASSERT_TRUE(hd.WaitProducer());
  hd.WaitProducer()->WaitStarted();
  hd.Play(0, 1);
  ASSERT_TRUE(WaitFor([](const SlotState& s) { return s.state == "live" && s.did == "cam1"; }));
  // The held pointing's subscription was undone: its camera, dialled for
  // nobody, is let go and reaches nobody.
  ASSERT_TRUE(WaitUntil([&] { return other.dials() == 1 && other.WaitProducer()->Stopped(); }));
  for (const auto& m : sink->Messages()) {
    if (!m.binary) {
      EXPECT_EQ(m.notice()["did"], "cam1");
    }
  }
  EXPECT_EQ(slot->Snapshot().did, "cam1");
}

TEST_F(FramesSlotTest, KeyframeRequestsAreServedFromTheCacheOnceASecond) {
  Make()->Point("cam1", "hd", slot->Ask());
  hd.WaitProducer()->WaitStarted();
  hd.Play(0, 2);
  ASSERT_TRUE(WaitUntil([&] { return sink->Messages().size() == 3; }));
  EXPECT_TRUE(slot->RequestKeyframe());
  EXPECT_EQ(sink->Messages().size(), 5u);  // the cached group again
  EXPECT_FALSE(slot->RequestKeyframe());
  clock.Advance(base::Millis(999));
  EXPECT_FALSE(slot->RequestKeyframe());
  clock.Advance(base::Millis(1));
  EXPECT_TRUE(slot->RequestKeyframe());
}

TEST_F(FramesSlotTest, AFailedStartSendsAnErrorNotice) {
  Make("frames:cam9:hd")->Point("cam9", "hd", slot->Ask());
  auto s = slot->Snapshot();
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.code, "camera_not_found");
  ASSERT_EQ(sink->Messages().size(), 1u);
  EXPECT_EQ(sink->Messages()[0].notice()["type"], "error");
  EXPECT_EQ(sink->Messages()[0].notice()["code"], "camera_not_found");
  EXPECT_TRUE(core->starts.List().empty()) << "no start is recorded before a stream is found";
}

TEST_F(FramesSlotTest, ARefusedMessageClosesTheChannel) {
  sink->Refuse(true);
  Make()->Point("cam1", "hd", slot->Ask());
  hd.WaitProducer()->WaitStarted();
  hd.Play(0, 1);
  ASSERT_TRUE(WaitUntil([&] { return closed.load() > 0; }));
}

}  // namespace
}  // namespace tavrel::live
