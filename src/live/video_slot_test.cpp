#include "live/video_slot.h"

#include <gtest/gtest.h>

#include <future>

#include "live/errors.h"
#include "live/rtc_errors.h"
#include "live/rtc_testing.h"

namespace tavrel::live {
namespace {

using testing::FakeCamera;
using testing::WaitUntil;

using FakeHost = testing::FakeSlotHost;

class VideoSlotTest : public ::testing::Test {
 protected:
  VideoSlotTest() {
    core = std::make_unique<RtcCore>(clock, webrtc::testing::LoopbackPortOptions(&clock));
    host = std::make_shared<FakeHost>();
    host->cameras = {{"cam1", &small}, {"cam2", &large}, {"12345", &small}};
  }
  std::shared_ptr<VideoSlot> Slot(
      std::shared_ptr<webrtc::LocalTrack> track = webrtc::LocalTrack::VideoChosenAtBind("v", "t"),
      std::string reason = "") {
    return std::make_shared<VideoSlot>(host, *core, "1", std::move(track), std::move(reason));
  }
  bool WaitState(VideoSlot& slot, const std::string& state, int width = 0) {
    return WaitUntil([&] {
      auto s = slot.Snapshot();
      return s.state == state && (width == 0 || s.width == width);
    });
  }

  base::FakeClock clock;
  std::unique_ptr<RtcCore> core;
  std::shared_ptr<FakeHost> host;
  FakeCamera small{"160x120"};
  FakeCamera large{"320x240"};
};

TEST_F(VideoSlotTest, GoesLiveWithThePictureSizeAndStallsWithoutFrames) {
  auto slot = Slot();
  slot->Point("cam1", "hd");
  EXPECT_EQ(slot->Snapshot().state, "starting");
  EXPECT_EQ(host->watching, std::vector<std::string>{"cam1"});
  small.Play(0, small.frames());
  ASSERT_TRUE(WaitState(*slot, "live", 160));
  ASSERT_TRUE(WaitUntil([&] { return slot->Snapshot().height == 120; }));
  EXPECT_EQ(slot->Snapshot().codec, "H264");

  ASSERT_TRUE(WaitUntil([&] {
    slot->Tick(clock.NowMs());
    return slot->Snapshot().fps > 0 || host->Last().fps > 0;
  }));
  clock.Advance(base::Millis(3500));
  slot->Tick(clock.NowMs());
  SlotState s = slot->Snapshot();
  EXPECT_EQ(s.state, "stalled");
  EXPECT_EQ(s.bitrate, 0);
  EXPECT_EQ(s.fps, 0);
  EXPECT_EQ(host->Last(), s);
  slot->Close(true);
  EXPECT_EQ(host->Last().state, "closed");
  EXPECT_EQ(host->unwatched, std::vector<std::string>{"cam1"});
}

// Pointings posted to a pool may start in either order: the one asked for
// last wins even when the older one runs after it.
TEST_F(VideoSlotTest, AnOlderPointingRunningLastChangesNothing) {
  auto slot = Slot();
  const uint64_t first = slot->Ask(), second = slot->Ask();
  slot->Point("cam2", "sd", second);
  slot->Point("cam1", "hd", first);
  large.Play(0, large.frames());
  ASSERT_TRUE(WaitState(*slot, "live", 320));
  EXPECT_EQ(slot->Snapshot().did, "cam2");
  EXPECT_TRUE(host->unwatched.empty());
  slot->Close(false);
}

TEST_F(VideoSlotTest, TwoQuickPointingsEndOnTheSecondAndDropLateFrames) {
  auto slot = Slot();
  slot->Point("cam1", "hd");
  slot->Point("cam2", "sd");
  small.Play(0, small.frames());  // the first feed's frames come late
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(slot->Snapshot().state, "starting");
  large.Play(0, large.frames());
  ASSERT_TRUE(WaitState(*slot, "live", 320));
  SlotState s = slot->Snapshot();
  EXPECT_EQ(s.did, "cam2");
  EXPECT_EQ(s.quality, "sd");
  EXPECT_EQ(s.height, 240);
  EXPECT_EQ(host->unwatched, std::vector<std::string>{"cam1"});
  slot->Close(false);
}

TEST_F(VideoSlotTest, FailedPointingsCarryTheViewerCode) {
  struct Case {
    const char* name;
    bool has_source;
    std::string did;
    bool track;
    std::exception_ptr fail;
    std::string code, message, state_did;
  } cases[] = {
      {"NoSource", false, "cam1", true, nullptr, "camera_not_found", "camera_not_found: no cameras on this connection",
       ""},
      {"BadId", true, "a b", true, nullptr, "camera_not_found", "camera_not_found: bad camera id", ""},
      {"NoTrack", true, "cam1", false, nullptr, "codecs", "codecs: m-line is not recvonly for the viewer", "cam1"},
      {"Unknown", true, "nope", true, nullptr, "camera_not_found", "camera_not_found: no such camera, or not enabled",
       "nope"},
      {"SignedOut", true, "cam1", true,
       std::make_exception_ptr(StreamError(std::string(kCodeNotSignedIn), "the mini PC is not signed in to Mi Home")),
       "xiaomi_not_signed_in", "xiaomi_not_signed_in: the mini PC is not signed in to Mi Home", "cam1"},
      {"DialErrorHidesTheAddress", true, "cam1", true,
       std::make_exception_ptr(Error("rtsp: dial rtsp://admin:secret@192.168.1.20:554/s failed")), "camera_offline",
       "rtsp: dial rtsp://[redacted]@[address]/s failed", "cam1"},
      {"CodecMismatch", true, "cam1", true,
       std::make_exception_ptr(ErrorWithDetail(kErrCodecsNotMatched, "video:H265")), "codecs",
       "tavrel: codecs not matched: video:H265", "cam1"},
      {"MihomePrefixDropped", true, "mihome:12345", true, std::make_exception_ptr(Error("boom")), "camera_offline",
       "boom", "12345"},
  };
  for (const auto& c : cases) {
    host->has_source = c.has_source;
    host->fail = c.fail;
    auto slot = Slot(c.track ? webrtc::LocalTrack::VideoChosenAtBind("v", "t") : nullptr,
                     c.track ? "" : "m-line is not recvonly for the viewer");
    slot->Point(c.did, "hd");
    SlotState s = slot->Snapshot();
    EXPECT_EQ(s.state, "error") << c.name;
    EXPECT_EQ(s.code, c.code) << c.name;
    EXPECT_EQ(s.message, c.message) << c.name;
    EXPECT_EQ(s.did, c.state_did) << c.name;
    EXPECT_EQ(host->Last(), s) << c.name;
  }
}

// The engine's start log, which the hub's status shows: a start is logged
// once the camera is connected and keyed, a failed one with its code.
TEST_F(VideoSlotTest, StartsReachTheStartLogOnceKeyedOrFailed) {
  auto slot = Slot();
  slot->Point("cam1", "hd");
  EXPECT_TRUE(core->starts.List().empty());  // connected, no keyframe yet
  clock.Advance(base::Millis(40));
  small.Play(0, small.frames());
  ASSERT_TRUE(WaitUntil([&] { return core->starts.List().size() == 1; }));
  SlotStart ok = core->starts.List()[0];
  EXPECT_EQ(ok.slot, "1");
  EXPECT_EQ(ok.did, "cam1");
  EXPECT_EQ(ok.quality, "hd");
  EXPECT_EQ(ok.source, "dial");
  EXPECT_EQ(ok.keyframe_ms, 40);
  EXPECT_EQ(ok.error, "");

  host->fail = std::make_exception_ptr(Error("boom"));
  auto failing = Slot();
  failing->Point("cam2", "sd");
  ASSERT_EQ(core->starts.List().size(), 2u);
  SlotStart failed = core->starts.List()[1];
  EXPECT_EQ(failed.did, "cam2");
  EXPECT_EQ(failed.error, "camera_offline");
  slot->Close(false);
  EXPECT_EQ(core->starts.List().size(), 2u);  // the finished start is not logged again
}

// A new pointing replaces an unfinished start: it is never logged, not even
// as closed when the slot closes later.
TEST_F(VideoSlotTest, AnUnfinishedStartReplacedByANewPointingIsNotLogged) {
  auto slot = Slot();
  slot->Point("cam1", "hd");  // connected, no keyframe: unfinished
  slot->Point("a b", "hd");   // refused before a start of its own
  slot->Close(false);
  EXPECT_TRUE(core->starts.List().empty());
}

TEST_F(VideoSlotTest, StateKeepsTheGivenIdWhileTheSourceGetsItNormalised) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  host->gate = &gate;
  auto slot = Slot();
  auto pointing = std::async(std::launch::async, [&] { slot->Point("mihome:12345", "sd"); });
  ASSERT_TRUE(WaitUntil([&] { return slot->Snapshot().state == "starting"; }));
  EXPECT_EQ(slot->Snapshot().did, "mihome:12345");
  release.set_value();
  pointing.get();
  EXPECT_EQ(host->asked, std::vector<std::string>{"12345/sd"});
  EXPECT_EQ(host->watching, std::vector<std::string>{"12345"});
  slot->Close(false);
}

TEST_F(VideoSlotTest, CloseWaitsForASlowPointingAndStopsWhatItMade) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  host->gate = &gate;
  auto slot = Slot();
  auto pointing = std::async(std::launch::async, [&] { slot->Point("cam1", "hd"); });
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(host->mu);
    return !host->asked.empty();
  }));
  auto closing = std::async(std::launch::async, [&] { slot->Close(false); });
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "close waits for the pointing";
  release.set_value();
  pointing.get();
  closing.get();
  EXPECT_EQ(slot->Snapshot().state, "closed");
  // The feed the pointing made is gone: the camera connection is let go.
  auto producer = small.WaitProducer();
  ASSERT_TRUE(producer);
  EXPECT_TRUE(WaitUntil([&] { return producer->Stopped(); }));
}

}  // namespace
}  // namespace tavrel::live

namespace tavrel::live {
namespace {

// A track shows HD or SD or nothing: a pause drops its feed and keeps the
// quality shown; "auto" at the keyframes-only tier pauses it; leaving the
// pause starts a new feed.
TEST_F(VideoSlotTest, TrackQualityPausesAndComesBack) {
  auto slot = Slot();
  slot->Point("cam1", "hd");
  small.Play(0, small.frames());
  ASSERT_TRUE(WaitState(*slot, "live", 160));
  auto first = small.WaitProducer();

  slot->Retarget("cam1", "paused", std::nullopt);
  EXPECT_EQ(slot->Snapshot().state, "paused");
  EXPECT_EQ(slot->Snapshot().quality, "hd");
  EXPECT_EQ(slot->Snapshot().requested, "paused");
  EXPECT_EQ(slot->Apply("cam1", false), 1);
  ASSERT_TRUE(WaitUntil([&] { return first->Stopped(); })) << "a paused track lets its camera go";
  small.Play(0, 1);
  EXPECT_EQ(slot->Snapshot().state, "paused");

  SlotView view{.w = 160, .h = 120, .visible = true};
  slot->Retarget("cam1", "auto", view);  // unselected: SD
  EXPECT_EQ(slot->Snapshot().state, "starting");
  EXPECT_EQ(slot->Snapshot().quality, "sd");
  EXPECT_EQ(slot->Snapshot().reason, "view");
  ASSERT_TRUE(WaitUntil([&] { return small.WaitProducer() != first; }));
  small.WaitProducer()->WaitStarted();
  small.Play(0, small.frames());
  ASSERT_TRUE(WaitState(*slot, "live"));
  ASSERT_TRUE(slot->Auto());
  EXPECT_TRUE(slot->Auto()->track);
  EXPECT_EQ(slot->Auto()->tier, kTierSD);

  slot->SetTier(kTierKeyframes);  // a track cannot show keyframes only
  EXPECT_EQ(slot->Snapshot().state, "paused");
  EXPECT_EQ(slot->Snapshot().reason, "bandwidth");
  EXPECT_EQ(slot->Auto()->tier, kTierPaused);
  slot->Close(false);
}

}  // namespace
}  // namespace tavrel::live
