#include "vision/track/tracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tavrel::vision::track {
namespace {

using namespace std::chrono_literals;

img::Rect R(float x0, float y0, float x1, float y1) { return img::Rect{x0, y0, x1, y1}; }
Detection Det(img::Rect box, float score = 0.9f, int cls = 0) { return Detection{box, score, cls}; }

// "id:state" of each track, in order.
std::string States(const std::vector<Track>& tracks) {
  std::string out;
  for (const Track& t : tracks) {
    if (!out.empty()) out += " ";
    out += std::to_string(t.id) + ":" + std::string(StateName(t.state));
  }
  return out;
}

const img::Rect kBox = R(100, 100, 140, 200);

TEST(Config, DefaultsFillZeroNegativeAndNaN) {
  Config c;
  c.high_thresh = std::nanf("");
  c.low_thresh = -1;
  c.max_lost = -5ms;
  c.reacquire = std::nanf("");
  const Config d = c.WithDefaults();
  EXPECT_EQ(d.high_thresh, 0.5f);
  EXPECT_EQ(d.low_thresh, 0.1f);
  EXPECT_EQ(d.new_track_thresh, 0.6f);
  EXPECT_EQ(d.match_iou, 0.2f);
  EXPECT_EQ(d.match_iou_low, 0.5f);
  EXPECT_EQ(d.confirm_hits, 2);
  EXPECT_EQ(d.max_lost, 2s);
  EXPECT_EQ(d.reacquire, 0);
}

TEST(StateName, NamesEveryStateAndUnknown) {
  EXPECT_EQ(StateName(State::kTentative), "tentative");
  EXPECT_EQ(StateName(State::kConfirmed), "confirmed");
  EXPECT_EQ(StateName(State::kLost), "lost");
  EXPECT_EQ(StateName(State::kRemoved), "removed");
  EXPECT_EQ(StateName(static_cast<State>(7)), "unknown");
}

// Every state change of one track, step by step.
TEST(Tracker, WalksATrackThroughEveryState) {
  Tracker tr(Config{.reacquire = 1.5f});
  struct Step {
    int64_t t;
    std::vector<Detection> dets;
    std::string want;
  };
  const std::vector<Step> steps = {
      {0, {Det(kBox)}, "1:tentative"},
      {100, {Det(kBox)}, "1:confirmed"},
      {200, {}, "1:lost"},
      {300, {Det(kBox)}, "1:confirmed"},        // lost to confirmed in the first stage
      {400, {Det(kBox, 0.3f)}, "1:confirmed"},  // a low detection keeps it alive
      {500, {}, "1:lost"},
      {2400, {}, "1:lost"},     // 2,000 ms after the last match: not yet
      {2401, {}, "1:removed"},  // strictly more than max_lost
      {2600, {}, ""},
      {2700, {Det(kBox)}, "2:tentative"},
      {2800, {}, "2:removed"},  // a tentative track ends at its first miss
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.t);
    EXPECT_EQ(States(tr.Update(s.t, s.dets)), s.want);
  }
}

TEST(Tracker, ConfirmHitsOfOneBornsConfirmed) {
  Tracker tr(Config{.confirm_hits = 1});
  EXPECT_EQ(States(tr.Update(0, std::vector{Det(kBox)})), "1:confirmed");
}

TEST(Tracker, IgnoresInvalidDetections) {
  const float nan = std::nanf(""), inf = std::numeric_limits<float>::infinity();
  const std::vector<Detection> bad = {Det(kBox, nan),          Det(R(nan, 0, 10, 10)), Det(R(0, 0, inf, 10)),
                                      Det(R(10, 0, 10, 10)),   Det(R(20, 0, 10, 10)),  Det(R(0, 10, 10, 10)),
                                      Det(R(0, -inf, 10, 10)), Det(kBox, 0.05f)};
  Tracker tr(Config{});
  EXPECT_EQ(States(tr.Update(0, bad)), "");
  // And they never match an existing track either.
  tr.Update(100, std::vector{Det(kBox)});
  tr.Update(200, std::vector{Det(kBox)});
  EXPECT_EQ(States(tr.Update(300, bad)), "1:lost");
}

TEST(Tracker, LowAndWeakHighDetectionsNeverStartTracks) {
  Tracker tr(Config{});
  EXPECT_EQ(States(tr.Update(0, std::vector{Det(kBox, 0.4f), Det(R(300, 0, 340, 100), 0.55f)})), "");
  // A high detection under new_track_thresh still matches a track.
  tr.Update(100, std::vector{Det(kBox, 0.9f)});
  EXPECT_EQ(States(tr.Update(200, std::vector{Det(kBox, 0.55f)})), "1:confirmed");
}

TEST(Tracker, LowDetectionNeedsMatchIoULowAndAConfirmedTrack) {
  // Track box (100,100)-(140,200): area 4,000. Low boxes sharing its left
  // edge overlap by (height share) exactly.
  struct Case {
    img::Rect low;
    const char* want;
  } cases[] = {
      {R(100, 100, 140, 150), "1:confirmed"},  // IoU 0.5 exactly
      {R(100, 100, 140, 149), "1:lost"},       // just under
  };
  for (const Case& c : cases) {
    Tracker tr(Config{});
    tr.Update(0, std::vector{Det(kBox)});
    tr.Update(100, std::vector{Det(kBox)});
    EXPECT_EQ(States(tr.Update(100, std::vector{Det(c.low, 0.3f)})), c.want);
  }
  // A tentative track is not kept by a low detection.
  Tracker tr(Config{});
  tr.Update(0, std::vector{Det(kBox)});
  EXPECT_EQ(States(tr.Update(100, std::vector{Det(kBox, 0.3f)})), "1:removed");
}

TEST(Tracker, OverlapThresholdAndClass) {
  struct Case {
    const char* name;
    Detection second;
    const char* want;
  } cases[] = {
      {"IoU exactly match_iou", Det(R(100, 100, 140, 120)), "1:confirmed"},  // 800 / 4,000
      {"IoU under match_iou", Det(R(100, 100, 140, 119)), "1:removed 2:tentative"},
      {"no overlap", Det(R(140, 100, 180, 200)), "1:removed 2:tentative"},
      {"other class", Det(kBox, 0.9f, 1), "1:removed 2:tentative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tracker tr(Config{});
    tr.Update(0, std::vector{Det(kBox)});
    EXPECT_EQ(States(tr.Update(100, std::vector{c.second})), c.want);
  }
  // An overlap of 0 never matches, even with a threshold that allows it.
  Tracker loose(Config{.match_iou = 1e-9f});
  loose.Update(0, std::vector{Det(kBox)});
  EXPECT_EQ(States(loose.Update(100, std::vector{Det(R(140, 100, 180, 200))})), "1:removed 2:tentative");
}

TEST(Tracker, TwoDetectionsOnOneTrackMatchOnlyOne) {
  Tracker tr(Config{});
  tr.Update(0, std::vector{Det(kBox)});
  const auto out = tr.Update(100, std::vector{Det(R(101, 100, 141, 200)), Det(kBox, 0.8f)});
  EXPECT_EQ(States(out), "1:confirmed 2:tentative");
  EXPECT_EQ(out[0].box.x0, 100);  // the better overlap
  EXPECT_EQ(out[1].box.x0, 101);
}

TEST(Tracker, StepsBackPredictNothingAndKeepTheTimeBase) {
  Tracker tr(Config{});
  tr.Update(1000, std::vector{Det(R(0, 0, 40, 100))});
  tr.Update(2000, std::vector{Det(R(10, 0, 50, 100))});  // moving right
  auto out = tr.Update(1500, {});
  ASSERT_EQ(out[0].state, State::kLost);
  const float x0 = out[0].box.x0, vx = out[0].vx;
  ASSERT_GT(vx, 0);
  out = tr.Update(1700, {});  // still before 2000: no prediction
  EXPECT_EQ(out[0].box.x0, x0);
  out = tr.Update(2500, {});  // 0.5 s after the time base of 2000
  EXPECT_NEAR(out[0].box.x0 - x0, vx * 0.5f, 1e-3);
}

TEST(Tracker, LostTrackCoastsWithItsSizeAndVelocity) {
  Tracker tr(Config{.max_lost = 10s});
  for (int i = 0; i < 5; ++i) {
    const float x = 10.0f * i;
    tr.Update(i * 1000, std::vector{Det(R(x, 0, x + 40, 100 + 2.0f * i))});  // growing taller
  }
  const Track seen = tr.Tracks()[0];
  auto out = tr.Update(5000, {});
  ASSERT_EQ(out[0].state, State::kLost);
  const float w = out[0].box.x1 - out[0].box.x0, h = out[0].box.y1 - out[0].box.y0;
  for (int64_t t : {6000, 7000, 8000}) {
    out = tr.Update(t, {});
    EXPECT_FLOAT_EQ(out[0].box.y1 - out[0].box.y0, h) << t;
    EXPECT_NEAR(out[0].box.x1 - out[0].box.x0, w, 1e-3) << t;
  }
  EXPECT_GT(out[0].box.x0, seen.box.x0 + 20);  // kept moving right
  EXPECT_EQ(out[0].vx, seen.vx);
}

TEST(Tracker, ReacquiresAtTheExactLimits) {
  // The lost track was last seen at (0,0)-(20,30): height 30, centre (10, 15).
  struct Case {
    const char* name;
    img::Rect det;
    bool taken;
  } cases[] = {
      {"ratio 2/3, distance 1.5 heights", R(50, 5, 60, 25), true},  // centre (55,15): 45 px
      {"ratio 1.5", R(40, -7.5f, 60, 37.5f), true},                 // height 45, centre (50,15)
      {"ratio above 1.5", R(40, -8, 60, 38), false},                // height 46
      {"ratio under 2/3", R(50, 5.5f, 60, 24.5f), false},           // height 19
      {"distance above 1.5 heights", R(50.5f, 5, 60.5f, 25), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tracker tr(Config{.match_iou = 0.9f, .reacquire = 1.5f});
    tr.Update(0, std::vector{Det(R(0, 0, 20, 30))});
    tr.Update(0, std::vector{Det(R(0, 0, 20, 30))});
    ASSERT_EQ(States(tr.Update(0, {})), "1:lost");
    const auto out = tr.Update(0, std::vector{Det(c.det)});
    if (c.taken) {
      ASSERT_EQ(States(out), "1:confirmed");
      EXPECT_EQ(out[0].box.x0, c.det.x0);
      // The filter restarted at the detection: no velocity from the jump.
      EXPECT_EQ(out[0].vx, 0);
    } else {
      EXPECT_EQ(States(out), "1:lost 2:tentative");
    }
  }
}

TEST(Tracker, ResetKeepsCountingIdentifiers) {
  Tracker tr(Config{});
  tr.Update(0, std::vector{Det(kBox), Det(R(300, 0, 340, 100))});
  tr.Reset();
  EXPECT_TRUE(tr.Tracks().empty());
  EXPECT_EQ(States(tr.Update(0, std::vector{Det(kBox)})), "3:tentative");
}

TEST(Tracker, BoundsTheWorkOfANoisyScene) {
  Tracker tr(Config{.confirm_hits = 1, .max_lost = 60s});
  std::vector<Detection> noise;
  for (int i = 0; i < 2000; ++i) {
    const float x = 3.0f * i;
    noise.push_back(Det(R(x, 0, x + 2, 2), 0.7f + (i % 7) * 0.01f));
  }
  auto out = tr.Update(0, noise);
  ASSERT_EQ(out.size(), kMaxHigh);
  // The best scores were kept (0.76), in input order.
  for (const Track& t : out) EXPECT_FLOAT_EQ(t.score, 0.76f);
  EXPECT_LT(out[0].box.x0, out[1].box.x0);
  // Fresh noise every step: the tracker stops at kMaxTracks.
  for (int step = 1; step < 6; ++step) {
    for (Detection& d : noise) d.box.y0 += 10, d.box.y1 += 10;
    out = tr.Update(step * 100, noise);
  }
  EXPECT_EQ(tr.Tracks().size(), kMaxTracks);
}

}  // namespace
}  // namespace tavrel::vision::track
