// The "mosaic" state message, byte for byte, and what a viewer reports
// back for rate control.
#include <gtest/gtest.h>

#include "live/clock90k.h"
#include "live/mosaic.h"
#include "live/mosaic_testing.h"

namespace tavrel::live {
namespace {

MosaicCellRequest Cell(const std::string& did, int64_t w, int64_t h) { return {did, {}, {}, w, h}; }

class MosaicMessageTest : public ::testing::Test {
 protected:
  std::shared_ptr<MosaicSub> Viewer(const std::string& mid, std::shared_ptr<testing::FakeMosaicSession> s) {
    auto v = std::make_shared<MosaicSub>(
        s, mid, [](const MosaicPacket&) {}, "owner", 0, timers, clock);
    m->Add(v);
    return v;
  }
  std::string Ts(int64_t ms) { return std::to_string(MsTo90k(ms)); }

  base::FakeClock clock;
  TimerQueue timers{clock};
  MosaicHub hub{clock, testing::IdleFeeds()};
  testing::FakeEncoder enc;
  std::shared_ptr<testing::FakeMosaicSession> one = std::make_shared<testing::FakeMosaicSession>();
  std::shared_ptr<testing::FakeMosaicSession> two = std::make_shared<testing::FakeMosaicSession>();
  std::shared_ptr<Mosaic> m =
      std::make_shared<Mosaic>(hub, clock, "owner", MosaicSettings{"libx264", "/usr/bin/ffmpeg", {}, enc.Start()});
};

TEST_F(MosaicMessageTest, APendingPlanIsAnnouncedWithItsLayoutAndTimeToEachViewer) {
  const int64_t t = clock.NowMs();
  m->Replan(PlanMosaic(0, 0, {Cell("a", 320, 180), Cell("b", 320, 180)}), {});
  Viewer("1", one);
  Viewer("3", two);
  const std::string cells = R"("cells":[{"did":"a","x":0,"y":0,"w":320,"h":180,"state":"starting"},)"
                            R"({"did":"b","x":320,"y":0,"w":320,"h":180,"state":"starting"}]})";
  EXPECT_EQ(one->messages().back(), R"({"type":"mosaic","state":"starting","mid":"1","layout":1,"ts":)" + Ts(t) +
                                        R"(,"w":640,"h":180,"fps":15,"encoder":"libx264",)" + cells);
  EXPECT_EQ(two->messages().back(), R"({"type":"mosaic","state":"starting","mid":"3","layout":1,"ts":)" + Ts(t) +
                                        R"(,"w":640,"h":180,"fps":15,"encoder":"libx264",)" + cells);
}

TEST_F(MosaicMessageTest, ASettledMosaicGivesItsEncodedSizeAndCellsScaledToIt) {
  const int64_t t = clock.NowMs();
  m->Replan(PlanMosaic(0, 0, {Cell("a", 960, 540), Cell("b", 960, 540), Cell("c", 960, 540), Cell("d", 960, 540)}), {});
  auto v = Viewer("1", one);
  m->Tick(t);
  // The viewer's estimate falls by more than 3 %: the rate follows it once
  // a second has passed, and the picture halves to carry 10 fps and more.
  v->SetRemb(1'000'000, t + 500);
  v->SetRemb(300'000, t + 900);
  clock.Set(t + 1000);
  m->Tick(t + 1000);
  EXPECT_EQ(one->messages().back(), R"({"type":"mosaic","state":"starting","mid":"1","layout":1,"ts":)" + Ts(t) +
                                        R"(,"w":960,"h":540,"fps":15,"bitrate":300000,"encoder":"libx264","cells":[)"
                                        R"({"did":"a","x":0,"y":0,"w":480,"h":270,"state":"starting"},)"
                                        R"({"did":"b","x":480,"y":0,"w":480,"h":270,"state":"starting"},)"
                                        R"({"did":"c","x":0,"y":270,"w":480,"h":270,"state":"starting"},)"
                                        R"({"did":"d","x":480,"y":270,"w":480,"h":270,"state":"starting"}]})");
  EXPECT_EQ(enc.at(1)->settings(), (MosaicEncSettings{"libx264", 1920, 1080, 960, 540, 15, 300000}));
}

TEST_F(MosaicMessageTest, ACellThatLostItsStreamButHoldsAPictureIsStalledWithTheCode) {
  const int64_t t = clock.NowMs();
  m->Replan(PlanMosaic(0, 0, {Cell("a", 320, 180)}), {});
  Viewer("1", one);
  auto feed = hub.Acquire("owner", "a", 320, 180, {});
  feed->Put(testing::FlatPicture(320, 180, 1, 2), t);
  m->Tick(t);
  feed->SetState("offline", "camera_offline");
  m->Tick(t + 66);
  EXPECT_EQ(one->Last()["cells"][0],
            nlohmann::json::parse(R"({"did":"a","x":0,"y":0,"w":320,"h":180,"state":"stalled",)"
                                  R"("code":"camera_offline"})"));
  hub.Release(feed);
}

TEST_F(MosaicMessageTest, AViewerInNoMosaicIsOff) {
  EXPECT_EQ(MosaicOffMessage("1"), R"({"type":"mosaic","state":"off","mid":"1","ts":0,"cells":[]})");
}

// Each estimate is compared with the one just before it.
TEST(MosaicSubTest, AnEstimateMoreThanThreePercentBelowTheLastIsADrop) {
  base::FakeClock clock;
  TimerQueue timers(clock);
  const int64_t t = clock.NowMs();
  const std::vector<std::tuple<int64_t, int64_t, bool>> cases = {
      {1'000'000, 980'000, false}, {1'000'000, 970'000, false},      {1'000'000, 969'999, true},
      {1'000'000, 960'000, true},  {INT64_MAX, INT64_MAX / 2, true}, {INT64_MAX, INT64_MAX, false},
  };
  for (const auto& [first, second, drop] : cases) {
    SCOPED_TRACE(second);
    MosaicSub sub({}, "1", {}, "owner", 0, timers, clock);
    sub.SetRemb(first, t);
    sub.SetRemb(second, t + 10);
    MosaicFeedback fb;
    sub.Feedback(fb, t + 20);
    EXPECT_EQ(fb.drop_at_ms, drop ? t + 10 : 0);
    EXPECT_EQ(fb.remb, second);
  }
}

TEST(MosaicSubTest, FeedbackTakesTheLowestFreshEstimateAndTheHighestFreshLoss) {
  base::FakeClock clock;
  TimerQueue timers(clock);
  const int64_t t = clock.NowMs();
  MosaicSub a({}, "1", {}, "owner", 0, timers, clock), b({}, "2", {}, "owner", 0, timers, clock),
      c({}, "3", {}, "owner", 0, timers, clock);
  a.SetRemb(800'000, t - 1000);
  b.SetRemb(500'000, t - 1000);
  c.SetRemb(100'000, t - 6000);  // too old to count
  a.SetLoss(t - 1000, 0.02);
  b.SetLoss(t - 3000, 0.10);  // too old to count
  MosaicFeedback fb;
  for (auto* s : {&a, &b, &c}) s->Feedback(fb, t);
  EXPECT_EQ(fb.remb, 500'000);
  EXPECT_EQ(fb.loss, 0.02);
  EXPECT_EQ(fb.loss_at_ms, t - 1000);
  a.ClearFeedback();
  b.ClearFeedback();
  MosaicFeedback cleared;
  for (auto* s : {&a, &b, &c}) s->Feedback(cleared, t);
  EXPECT_EQ(cleared.remb, 0);
  EXPECT_EQ(cleared.loss, 0);
}

TEST(MosaicSubTest, AViewerWithoutATrackSendsNothing) {
  base::FakeClock clock;
  TimerQueue timers(clock);
  MosaicSub sub({}, "1", {}, "owner", 0, timers, clock);
  sub.Send({{1, 2, 3}}, 0, 600000);  // no writer: dropped, no pacer made
  sub.Stop();
}

}  // namespace
}  // namespace tavrel::live
