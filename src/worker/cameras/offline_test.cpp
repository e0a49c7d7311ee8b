// The offline watch on the worker's clock: a camera whose streams have
// tried to reach it for 60 s gets one open event, closed when it is online
// again or no longer watched.
#include <gtest/gtest.h>

#include "live/rtc_engine.h"
#include "live/stream.h"
#include "live/test_helpers.h"
#include "store/events.h"
#include "testkit/netns.h"
#include "worker/cameras/cameras.h"
#include "worker/hub/api_testing.h"
#include "worker/hub/state_testing.h"

namespace tavrel::worker {
namespace {

using std::chrono::seconds;
using live::testing::TestProducer;

class OfflineTest : public CameraApiTest {
 public:
  void SetUp() override {
    CameraApiTest::SetUp();
    mi_->SetClock(&clock_);
    mi_->SetReady(true);
    PutMiCamera("101", "192.168.1.5", true);
    Succeed();
    stream_ = worker_->cameras().Source("101", "hd");
    sub_ = stream_->Subscribe([](const live::Frame&) {}, false);
  }
  void TearDown() override {
    if (sub_.unsubscribe) sub_.unsubscribe();
    std::lock_guard lock(mu_);
    for (auto& p : producers_) p->Stop();
  }

  void Succeed() {
    mi_->SetDial([this](std::stop_token) {
      auto p = VideoProducer();
      std::lock_guard lock(mu_);
      producers_.push_back(p);
      return p;
    });
  }
  // The connection drops and every redial fails: "reconnecting" from now.
  int64_t Lose() {
    mi_->SetDial([](std::stop_token) -> std::shared_ptr<live::Producer> { throw Error("fake: no answer"); });
    {
      std::lock_guard lock(mu_);
      producers_.back()->Fail("lost");
    }
    EXPECT_TRUE(testkit::WaitUntil([&] { return stream_->Status().state == live::StreamState::kReconnecting; }));
    return stream_->Status().since_ms;
  }
  void Recover() {
    Succeed();
    // Steps past the back-off until the stream is back; a step may land
    // just before the reconnect task sleeps again.
    EXPECT_TRUE(testkit::WaitUntil([&] {
      if (stream_->Status().state == live::StreamState::kOnline) return true;
      clock_.Advance(seconds(1));
      return false;
    }));
  }
  std::vector<store::Event> Events() {
    return store::ListEvents(worker_->store(), {.kind = "camera_offline", .limit = 10});
  }

  std::mutex mu_;
  std::vector<std::shared_ptr<TestProducer>> producers_;
  std::shared_ptr<live::Stream> stream_;
  live::Subscription sub_;
};

TEST_F(OfflineTest, OpensAtSixtySecondsFromWhenReconnectingBeganAndClosesWhenOnline) {
  ASSERT_EQ(stream_->Status().state, live::StreamState::kOnline);
  const int64_t began = Lose();
  clock_.Advance(seconds(59));
  worker_->cameras().CheckOffline();
  EXPECT_TRUE(Events().empty());
  clock_.Advance(seconds(1));
  worker_->cameras().CheckOffline();
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].open);
  EXPECT_EQ(events[0].did, "101");
  EXPECT_EQ(events[0].start_ms, began);
  EXPECT_EQ(events[0].end_ms, clock_.NowMs());
  EXPECT_EQ(worker_->cameras().OpenOffline("101"), events[0].id);
  clock_.Advance(seconds(5));
  worker_->cameras().CheckOffline();
  EXPECT_EQ(Events().size(), 1u);

  Recover();
  worker_->cameras().CheckOffline();
  events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].open);
  EXPECT_EQ(events[0].end_ms, clock_.NowMs());
  EXPECT_EQ(worker_->cameras().OpenOffline("101"), "");
}

TEST_F(OfflineTest, FiftyNineSecondsThenOnlineGivesNoEvent) {
  Lose();
  clock_.Advance(seconds(59));
  worker_->cameras().CheckOffline();
  Recover();
  worker_->cameras().CheckOffline();
  EXPECT_TRUE(Events().empty());
}

TEST_F(OfflineTest, SwitchingTheCameraOffClosesItsEvent) {
  Lose();
  clock_.Advance(seconds(61));
  worker_->cameras().CheckOffline();
  ASSERT_FALSE(worker_->cameras().OpenOffline("101").empty());
  store::UpdateCamera(worker_->store(), "101", {.enabled = false}, 1);
  worker_->cameras().CheckOffline();
  EXPECT_FALSE(Events().at(0).open);
  EXPECT_EQ(worker_->cameras().OpenOffline("101"), "");
}

TEST_F(OfflineTest, EventsLeftOpenByAnEarlierRunAreClosedWithTheirEnd) {
  store::Event left{.id = "evt_00000000000000aa", .kind = "camera_offline", .did = "101", .start_ms = 1000,
                    .end_ms = 5000, .open = true, .confidence = 1, .updated_ms = 5000};
  store::PutEvent(worker_->store(), left);
  worker_->cameras().CloseStaleOffline();
  auto e = store::GetEvent(worker_->store(), left.id);
  EXPECT_FALSE(e.open);
  EXPECT_EQ(e.end_ms, 5000);
  EXPECT_EQ(e.updated_ms, clock_.NowMs());
}

TEST_F(OfflineTest, TheEventReachesTheOwnerAndViewersWithPlaybackOfTheCamera) {
  testing::StateChannels channels(worker_->rtc().hub());
  auto owner = channels.Open();
  auto playback = channels.Open(testing::SharedView(*worker_, clock_, {"101"}, {"live", "playback"}));
  auto live_only = channels.Open(testing::SharedView(*worker_, clock_, {"101"}, {"live"}));
  auto other = channels.Open(testing::SharedView(*worker_, clock_, {"102"}, {"live", "playback"}));
  Lose();
  clock_.Advance(seconds(60));
  worker_->cameras().CheckOffline();
  const std::vector<std::string> opened = {"event camera_offline 101"};
  EXPECT_EQ(testing::Summaries(*owner), opened);
  EXPECT_EQ(testing::Summaries(*playback), opened);
  EXPECT_TRUE(testing::Summaries(*live_only).empty());
  EXPECT_TRUE(testing::Summaries(*other).empty());

  Recover();
  worker_->cameras().CheckOffline();
  auto closed = live::testing::Drain(*owner);
  ASSERT_EQ(closed.size(), 1u);
  const json::Json event = json::Parse(closed[0]).at("event");
  EXPECT_EQ(event["open"], false);
  EXPECT_EQ(event["id"], Events().at(0).id);
}

}  // namespace
}  // namespace tavrel::worker
