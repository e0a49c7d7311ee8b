// The compositor on a fake clock with fake feeds and scripted encoder
// processes: plans and their switch times, the canvas, tuning, keyframe
// requests, standby processes, encoder failures and matching units to the
// pictures they came from.
#include "live/mosaic.h"

#include <gtest/gtest.h>

#include "live/clock90k.h"
#include "live/mosaic_testing.h"

namespace tavrel::live {
namespace {

using namespace std::chrono_literals;
using testing::FakeProc;

template <class F>
bool WaitFor(F done) {
  for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(1ms);
  return done();
}

MosaicCellRequest Cell(const std::string& did, int64_t w, int64_t h, std::optional<int64_t> x = {},
                       std::optional<int64_t> y = {}) {
  return {did, x, y, w, h};
}

class MosaicTest : public ::testing::Test {
 protected:
  explicit MosaicTest(int64_t start_ms = 1'700'000'000'000) : clock(start_ms) {}

  void Make(std::function<int()> load = {}) {
    m = std::make_shared<Mosaic>(hub, clock, "owner", MosaicSettings{"libx264", "/usr/bin/ffmpeg", load, enc.Start()});
  }
  std::shared_ptr<MosaicSub> Viewer(const std::string& mid = "1") {
    auto s = std::make_shared<MosaicSub>(
        session, mid,
        [this](const MosaicPacket& p) {
          std::lock_guard lock(mu);
          sent.push_back(p);
        },
        "owner", 0, timers, clock);
    m->Add(s);
    return s;
  }
  void Replan(const std::vector<MosaicCellRequest>& cells) { m->Replan(PlanMosaic(0, 0, cells), {}); }
  // A running mosaic with one viewer, its first plan adopted.
  void Started(const std::vector<MosaicCellRequest>& cells, std::function<int()> load = {}) {
    Make(std::move(load));
    t0 = clock.NowMs();
    Replan(cells);
    viewer = Viewer();
    Tick();
  }
  void Tick() { m->Tick(clock.NowMs()); }
  // A tick this long after Started.
  void At(int64_t ms) {
    clock.Set(t0 + ms);
    Tick();
  }
  // The feed a cell of the mosaic holds.
  std::shared_ptr<CellFeed> Feed(const std::string& did, int w, int h) {
    auto f = hub.Acquire("owner", did, w, h, {});
    hub.Release(f);
    return f;
  }
  int Refs(const std::string& did, int w, int h) { return hub.refs(FeedKey("owner", did, w, h)); }
  std::vector<MosaicPacket> Sent() {
    std::lock_guard lock(mu);
    return sent;
  }

  base::FakeClock clock;
  const int64_t start = clock.NowMs();
  int64_t t0 = start;
  TimerQueue timers{clock};
  MosaicHub hub{clock, testing::IdleFeeds()};
  testing::FakeEncoder enc;
  std::shared_ptr<testing::FakeMosaicSession> session = std::make_shared<testing::FakeMosaicSession>();
  std::mutex mu;
  std::vector<MosaicPacket> sent;
  std::shared_ptr<Mosaic> m;
  std::shared_ptr<MosaicSub> viewer;
};

TEST_F(MosaicTest, FirstTickAdoptsLayoutOneAndDrawsPicturesOnGrey) {
  Make();
  Replan({Cell("a", 320, 180), Cell("b", 320, 180)});
  viewer = Viewer();
  EXPECT_EQ(session->Last()["layout"], 1);  // announced before the tick
  EXPECT_EQ(session->Last()["ts"], MsTo90k(start));
  EXPECT_EQ(m->figures().layout, 0);
  Feed("a", 320, 180)->Put(testing::FlatPicture(320, 180, 200, 90), start);
  Tick();
  EXPECT_EQ(m->figures().layout, 1);
  ASSERT_EQ(enc.started(), 1u);
  const auto s = enc.at(0)->settings();
  EXPECT_EQ(s, (MosaicEncSettings{"libx264", 640, 180, 640, 180, 15, 250000}));
  auto pic = enc.at(0)->last();
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->Y()[10 * 640 + 10], 200);
  EXPECT_EQ(pic->UV()[5 * 640 + 10], 90);
  EXPECT_EQ(pic->Y()[10 * 640 + 330], 32);  // no picture yet: dark grey
  EXPECT_EQ(pic->UV()[5 * 640 + 330], 128);
}

// Plan switch times count on the 32-bit mosaic clock, also across its wrap.
class MosaicSwitchTest : public MosaicTest, public ::testing::WithParamInterface<bool> {
 protected:
  // 50 ms before the 90 kHz clock wraps, when asked.
  static int64_t StartMs(bool near_wrap) {
    int64_t ms = 1'700'000'000'000;
    while (near_wrap && MsTo90k(ms) < (uint32_t{1} << 31)) ms += 1'000'000;  // coarse, then fine
    while (near_wrap && MsTo90k(ms) < 0xFFFFFFFFu - 90 * 50) ++ms;
    return ms;
  }
  MosaicSwitchTest() : MosaicTest(StartMs(GetParam())) {}
};

TEST_P(MosaicSwitchTest, ReplanIsAnnouncedAtOnceAndTakesOver150msAhead) {
  Started({Cell("a", 320, 180)});
  At(10);
  Replan({Cell("a", 320, 180), Cell("b", 320, 180)});
  const uint32_t switch_ts = MsTo90k(start + 10) + 150 * 90;
  EXPECT_EQ(session->Last()["layout"], 2);
  EXPECT_EQ(session->Last()["ts"], switch_ts);
  EXPECT_EQ(session->Last()["cells"].size(), 2u);
  At(159);
  EXPECT_EQ(m->figures().layout, 1);
  At(160);
  EXPECT_EQ(m->figures().layout, 2);
  EXPECT_EQ(session->Last()["ts"], MsTo90k(start + 160));
}

INSTANTIATE_TEST_SUITE_P(Clock, MosaicSwitchTest, ::testing::Bool());

TEST_F(MosaicTest, ASecondReplanReleasesThePendingFeeds) {
  Started({Cell("a", 320, 180)});
  Replan({Cell("b", 320, 180)});
  EXPECT_EQ(Refs("b", 320, 180), 1);
  Replan({Cell("c", 320, 180)});
  EXPECT_EQ(Refs("b", 320, 180), 0);
  EXPECT_EQ(Refs("a", 320, 180), 1);
  At(200);
  EXPECT_EQ(Refs("a", 320, 180), 0);
  EXPECT_EQ(Refs("c", 320, 180), 1);
  m->Close();
  EXPECT_EQ(hub.feeds(), 0u);
}

TEST_F(MosaicTest, ACanvasOfTheSameSizeKeepsWhatLiesOutsideTheNewCells) {
  struct Case {
    std::string name;
    std::vector<MosaicCellRequest> next;
    int x, y;         // a point in the old cell b, outside the new cells
    uint8_t outside;  // its luma after the switch
  };
  const std::vector<Case> cases = {
      {"same size", {Cell("a", 320, 180, 0, 0), Cell("c", 320, 90, 320, 0)}, 400, 150, 200},
      {"new size", {Cell("a", 160, 90, 0, 0), Cell("c", 160, 90, 320, 90)}, 400, 60, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Started({Cell("a", 320, 180, 0, 0), Cell("b", 320, 180, 320, 0)});
    Feed("b", 320, 180)->Put(testing::FlatPicture(320, 180, 200, 128), clock.NowMs());
    At(100);
    auto before = enc.at(0)->last();
    ASSERT_TRUE(before);
    ASSERT_EQ(before->Y()[150 * 640 + 400], 200);
    Replan(c.next);
    At(300);
    auto canvas = m->canvas();
    ASSERT_TRUE(canvas);
    EXPECT_EQ(canvas->Y()[c.y * canvas->w() + c.x], c.outside);
    m->Close();
  }
}

TEST_F(MosaicTest, TheLoadLevelCapsTheFrameRate) {
  const std::vector<std::pair<std::optional<int>, int>> cases = {{{}, 15}, {0, 15}, {1, 10}, {2, 6}, {5, 6}};
  for (const auto& [level, fps] : cases) {
    SCOPED_TRACE(level ? *level : -1);
    std::function<int()> load;
    if (level) load = [l = *level] { return l; };
    Started({Cell("a", 320, 180)}, load);
    EXPECT_EQ(m->figures().fps, fps);
    m->Close();
  }
}

TEST_F(MosaicTest, TheBudgetFollowsTheCanvasWithinItsBounds) {
  EXPECT_EQ(MosaicBudget(320, 240), 300000);
  EXPECT_EQ(MosaicBudget(1920, 1080), 3110400);
  EXPECT_EQ(MosaicBudget(2560, 1440), 4000000);
  // The first rate is a quarter of the budget when that is above 250,000.
  Started({Cell("a", 960, 540), Cell("b", 960, 540), Cell("c", 960, 540), Cell("d", 960, 540)});
  EXPECT_EQ(m->figures().rate, 3110400 / 4);
}

TEST_F(MosaicTest, KeyframeRequestsStartAtMostOneProcessASecond) {
  Started({Cell("a", 320, 180)});
  m->Keyframe();
  At(500);  // within a second of the start: waits
  EXPECT_TRUE(m->figures().key_want);
  At(1000);  // the current process has given nothing yet: its first unit is a keyframe
  EXPECT_FALSE(m->figures().key_want);
  EXPECT_EQ(enc.started(), 1u);

  At(2500);  // the rate grows to the budget: a standby with the new rate
  ASSERT_EQ(enc.started(), 2u);
  EXPECT_EQ(enc.at(1)->settings().rate, 300000);
  enc.at(1)->Unit(0, false);  // a standby's units count from its first keyframe
  EXPECT_EQ(m->figures().current_pid, 100);
  At(2566);
  enc.at(1)->Unit(1, true);
  EXPECT_EQ(m->figures().current_pid, 101);
  EXPECT_TRUE(enc.at(0)->killed());

  const std::vector<std::tuple<int64_t, bool, size_t, bool>> steps = {
      // at, ask, processes started after the tick, request still waiting
      {3000, true, 2, true},                             // within a second of the last start
      {3500, false, 3, false},                           // the current process has delivered: a standby
      {4000, true, 3, true},   {4500, false, 3, false},  // the standby is younger than 4 s
      {7500, true, 4, false},                            // now it is not: another replaces it
  };
  for (const auto& [at, ask, started, waiting] : steps) {
    SCOPED_TRACE(at);
    if (ask) m->Keyframe();
    At(at);
    EXPECT_EQ(enc.started(), started);
    EXPECT_EQ(m->figures().key_want, waiting);
  }
  EXPECT_TRUE(enc.at(2)->killed());
  EXPECT_FALSE(enc.at(3)->killed());
}

TEST_F(MosaicTest, AnOldProcessHoldsBackThePicturesItsYoungStandbyWillSend) {
  Started({Cell("a", 320, 180)});
  enc.at(0)->Unit(0, true);
  m->Keyframe();
  At(1000);  // a standby, fed from this picture on
  ASSERT_EQ(enc.started(), 2u);
  enc.at(0)->Unit(1, false);  // the same picture: the standby sends it
  std::this_thread::sleep_for(20ms);
  auto ts = [&] {
    std::vector<uint32_t> out;
    for (const auto& p : Sent()) out.push_back(p.timestamp);
    return out;
  };
  EXPECT_EQ(ts(), (std::vector<uint32_t>{MsTo90k(t0)}));
  enc.at(1)->Unit(0, true);
  ASSERT_TRUE(WaitFor([&] { return Sent().size() == 2; }));
  EXPECT_EQ(ts(), (std::vector<uint32_t>{MsTo90k(t0), MsTo90k(t0 + 1000)}));
  EXPECT_TRUE(enc.at(0)->killed());

  // A standby that gives nothing for 4 s holds nothing back any more.
  m->Keyframe();
  At(2000);
  ASSERT_EQ(enc.started(), 3u);
  enc.at(1)->Unit(1, false);  // the standby's first picture: held back
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Sent().size(), 2u);
  clock.Set(t0 + 6000);
  enc.at(1)->Unit(1, false);
  ASSERT_TRUE(WaitFor([&] { return Sent().size() == 3; }));
  EXPECT_EQ(ts().back(), MsTo90k(t0 + 2000));
}

TEST_F(MosaicTest, ThreeStartsWithoutAUnitSentEndInEncoderFailed) {
  for (bool unit_between : {false, true}) {
    SCOPED_TRACE(unit_between);
    const size_t first = enc.started();
    Started({Cell("a", 320, 180)});
    enc.at(first)->Exit();
    At(100);
    ASSERT_EQ(enc.started(), first + 2);
    if (unit_between) enc.at(first + 1)->Unit(0, true);
    enc.at(first + 1)->Exit();
    At(200);
    ASSERT_EQ(enc.started(), first + 3);
    enc.at(first + 2)->Exit();
    At(300);
    if (unit_between) {
      EXPECT_EQ(m->figures().state, "live");
      EXPECT_EQ(enc.started(), first + 4);
    } else {
      EXPECT_EQ(m->figures().state, "error");
      EXPECT_EQ(session->Last()["state"], "error");
      EXPECT_EQ(session->Last()["code"], "encoder_failed");
      At(20000);  // never again
      EXPECT_EQ(enc.started(), first + 3);
    }
    m->Close();
  }
}

TEST_F(MosaicTest, UnitsMatchTheirPicturesAcrossTheTrim) {
  Started({Cell("a", 320, 180)});
  for (int i = 1; i < 600; ++i) At(i);  // 600 pictures, 1 ms apart
  auto f = m->figures();
  EXPECT_EQ(f.base, 257);  // trimmed at 513 to 256
  EXPECT_EQ(f.recorded, 600u - 257u);
  enc.at(0)->Unit(100, true);  // older than what is kept: dropped
  enc.at(0)->Unit(300, true);
  enc.at(0)->Unit(600, true);  // beyond the last: dropped
  ASSERT_TRUE(WaitFor([&] { return !Sent().empty(); }));
  std::this_thread::sleep_for(20ms);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].timestamp, MsTo90k(start + 300));
  EXPECT_TRUE(sent[0].marker);
}

TEST_F(MosaicTest, AUnitOfThreePayloadsGoesOutAsThreePacketsOfOneTime) {
  Started({Cell("a", 320, 180)});
  enc.at(0)->Unit(0, true, 3000);  // one NAL unit of 3,000 bytes: three FU-A payloads
  ASSERT_TRUE(WaitFor([&] { return Sent().size() == 3; }));
  auto sent = Sent();
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].timestamp, MsTo90k(start));
    EXPECT_EQ(sent[i].marker, i == 2);
  }
  EXPECT_EQ(session->Last()["state"], "live");
}

}  // namespace
}  // namespace tavrel::live
