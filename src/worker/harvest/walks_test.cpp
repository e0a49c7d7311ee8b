#include "worker/harvest/walks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "base/json.h"
#include "vision/xcam/gait.h"
#include "worker/frames/person_frame_testing.h"

namespace tavrel::worker {
namespace {

// A clean, upright candidate with legs at ts whose 100 x 300 px box centre
// is at px of a 1920 x 1080 picture.
FrameCand Cand(int64_t ts, float px) {
  FrameCand c;
  c.ts = ts;
  c.clean = true;
  c.px = px;
  c.py = 0.5f;
  c.m.frame_w = 1920;
  c.m.frame_h = 1080;
  c.m.box = {px * 1920 - 50, 390, px * 1920 + 50, 690};
  c.m.read.valid = c.m.read.legs = c.m.read.upright = true;
  return c;
}

// Candidates every `step` ms from 0 to last, moving 20 px a candidate.
std::vector<FrameCand> Walking(int64_t first, int64_t last, int64_t step = 400, float move = 20.0f / 1920) {
  std::vector<FrameCand> out;
  float px = 0.3f;
  for (int64_t t = first; t < last; t += step, px += move) out.push_back(Cand(t, px));
  out.push_back(Cand(last, px));
  return out;
}

TEST(WalkSpanTest, RunLengthGapAndCentre) {
  struct Case {
    const char* name;
    std::vector<FrameCand> cands;
    std::optional<std::pair<int64_t, int64_t>> want;
  };
  auto gap = Walking(0, 1200);
  for (auto c : Walking(1841, 2841)) gap.push_back(c);  // 641 ms after 1200
  auto short_gap = Walking(0, 1200);
  for (auto c : Walking(1840, 2840)) short_gap.push_back(c);  // 640 ms: one run
  const Case cases[] = {
      {"2000 ms", Walking(0, 2000), std::pair<int64_t, int64_t>{0, 2000}},
      {"1999 ms", Walking(0, 1999), std::nullopt},
      {"3000 ms whole", Walking(0, 3000, 300), std::pair<int64_t, int64_t>{0, 3000}},
      {"3001 ms around the centre", Walking(0, 3001, 300), std::pair<int64_t, int64_t>{0, 3000}},
      {"5001 ms around the centre", Walking(1000, 6001, 300), std::pair<int64_t, int64_t>{2000, 5000}},
      {"a 641 ms gap splits", gap, std::nullopt},
      {"a 640 ms gap does not", short_gap, std::pair<int64_t, int64_t>{0, 2840}},
      {"standing still", Walking(0, 5000, 400, 0), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = FindWalkSpan(c.cands);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->from_ms, c.want->first) << c.name;
      EXPECT_EQ(got->to_ms, c.want->second) << c.name;
    }
  }
}

TEST(WalkSpanTest, OnlyCleanUprightClipFramesWithLegsTakePart) {
  for (int which = 0; which < 4; ++which) {
    auto cs = Walking(0, 2000);
    // Spoil the last candidate: the run is then 1600 ms.
    auto& c = cs.back();
    if (which == 0) c.m.snapshot = true;
    if (which == 1) c.clean = false;
    if (which == 2) c.m.read.legs = false;
    if (which == 3) c.m.read.upright = false;
    EXPECT_FALSE(FindWalkSpan(cs)) << which;
  }
  // Unsorted input is sorted by time; the longest run wins, the later only when longer.
  auto cs = Walking(10'000, 12'400);
  for (auto c : Walking(0, 2400)) cs.push_back(c);
  const auto got = FindWalkSpan(cs);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->from_ms, 0);
}

// A clip part whose decoding hands out black pictures at the given moments.
ClipPart Part(int64_t start, int64_t end, std::vector<int64_t> times) {
  ClipPart p;
  p.start_ms = start;
  p.end_ms = end;
  p.width = 640;
  p.height = 480;
  p.frames = [times](const base::Deadline&, int64_t from, int64_t to, const TimedFrameFn& fn, double) {
    const img::RGB pic = img::RGB::Black(640, 480);
    for (int64_t t : times)
      if (t >= from && t <= to && !fn(t, pic)) return;
  };
  return p;
}

PersonTrack Track() {
  PersonTrack t;
  t.track_id = "evt_0000000000000001";
  for (int64_t ms = 0; ms <= 10'000; ms += 1000) t.path.push_back({ms, {0.4, 0.2, 0.1, 0.6}});
  return t;
}

std::vector<int64_t> Times(int n, int64_t step, int64_t last_extra = 0) {
  std::vector<int64_t> out;
  for (int i = 0; i < n; ++i) out.push_back(1000 + i * step);
  out.back() += last_extra;
  return out;
}

struct WalkRig {
  base::FakeClock clock;
  bool valid_pose = true;
  WalkReader reader() {
    return {.clock = &clock,
            .degrade_level = {},
            .pose =
                [this](const img::RGB&, const img::Rect& box) {
                  return valid_pose ? testing::Figure(box, 0) : vision::pose::Keypoints{};
                },
            .pace = base::Millis(0)};
  }
};

TEST(ReadWalkTest, FifteenFramesOverFifteenHundredMilliseconds) {
  struct Case {
    const char* name;
    std::vector<int64_t> times;
    bool walk;
  };
  const Case cases[] = {
      {"15 over 1500", Times(15, 100, 100), true},
      {"15 over 1499", Times(15, 100, 99), false},
      {"14 frames", Times(14, 200), false},
  };
  for (const auto& c : cases) {
    WalkRig rig;
    base::Millis waited{0};
    const auto parts = std::vector<ClipPart>{Part(0, 10'000, c.times)};
    const auto w = ReadWalk(rig.reader(), base::Deadline(), Track(), parts, {500, 4000}, waited);
    ASSERT_EQ(w.has_value(), c.walk) << c.name;
    if (!w) continue;
    EXPECT_EQ(w->fps, 10);
    ASSERT_EQ(w->frames.size(), 15u);
    const auto& f = w->frames[0];
    EXPECT_EQ(f.ts_ms, 1000);
    EXPECT_FLOAT_EQ(f.box.x0, 0.4f);
    EXPECT_FLOAT_EQ(f.box.x1, 0.5f);
    EXPECT_FLOAT_EQ(f.box.y1, 0.8f);
    ASSERT_EQ(f.kp.size(), 17u);
    for (const auto& p : f.kp) {
      EXPECT_GE(p.x, -0.5f);
      EXPECT_LE(p.x, 1.5f);  // relative to the box, not picture pixels
    }
    ASSERT_TRUE(f.yaw.has_value());
    EXPECT_EQ(*f.yaw, std::round(*f.yaw * 10) / 10);
  }
}

TEST(ReadWalkTest, SpanClippedToEachPartAndNoYawWhenInvalid) {
  WalkRig rig;
  rig.valid_pose = false;
  base::Millis waited{0};
  // The span crosses two parts: 8 frames in each, 1500 ms in all.
  std::vector<int64_t> a, b;
  for (int i = 0; i < 8; ++i) a.push_back(1000 + i * 100);
  for (int i = 0; i < 8; ++i) b.push_back(1800 + i * 100);
  b.back() = 2500;
  const std::vector<ClipPart> parts = {Part(0, 1750, a), Part(1750, 9000, b)};
  const auto w = ReadWalk(rig.reader(), base::Deadline(), Track(), parts, {1000, 2500}, waited);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->frames.size(), 16u);
  for (const auto& f : w->frames) EXPECT_FALSE(f.yaw.has_value());
  const auto j = json::Dump(WalkJson(*w));
  EXPECT_EQ(j.find("\"yaw\""), std::string::npos);
}

TEST(ReadWalkTest, PacesEachFrameOnTheClock) {
  WalkRig rig;
  auto r = rig.reader();
  r.pace = kWalkFramePace;
  base::Millis waited{0};
  const std::vector<ClipPart> parts = {Part(0, 10'000, Times(15, 100, 100))};
  std::optional<Walk> w;
  std::jthread t([&] { w = ReadWalk(r, base::Deadline(), Track(), parts, {500, 4000}, waited); });
  for (int i = 1; i <= 15; ++i) {
    EXPECT_EQ(rig.clock.WaitForSleepCall(i), kWalkFramePace);
    rig.clock.Advance(kWalkFramePace);
  }
  t.join();
  EXPECT_TRUE(w);
}

TEST(WalkJsonTest, RoundTripAndBadInput) {
  Walk w{.fps = 10, .frames = {}};
  for (int i = 0; i < 2; ++i) {
    WalkFrame f;
    f.ts_ms = 1'700'000'000'000 + i * 100;
    f.box = {0.1f, 0.2f, 0.3f, 0.9f};
    for (int k = 0; k < 17; ++k) f.kp.push_back({0.01f * float(k), 0.5f, 0.9f});
    if (i == 0) f.yaw = -12.5f;
    w.frames.push_back(f);
  }
  const std::string text = json::Dump(WalkJson(w));
  EXPECT_EQ(text.substr(0, 47), R"({"fps":10.0,"frames":[{"ts":1700000000000,"box")");
  const auto back = ParseWalk(json::Parse(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(json::Dump(WalkJson(*back)), text);
  EXPECT_EQ(back->frames[0].yaw, -12.5f);
  EXPECT_FALSE(back->frames[1].yaw);

  auto sixteen = json::Parse(text);
  sixteen["frames"][0]["kp"].erase(0);
  auto no_box_key = json::Parse(text);
  no_box_key["frames"][0]["box"].erase("x0");
  auto nan = json::Parse(text);
  nan["frames"][0]["box"]["x0"] = 1e300;
  for (const auto& bad : {sixteen, no_box_key, nan, json::Parse("[]"), json::Parse(R"({"fps":10})")})
    EXPECT_FALSE(ParseWalk(bad)) << json::Dump(bad);
}

TEST(GaitOfTest, TimesFromTheFirstFrameAndBoxesScaledToThePicture) {
  // A walker seen from the side, striding back and forth.
  std::vector<WalkFrame> frames;
  for (int i = 0; i < 20; ++i) {
    vision::pose::testing::Figure fig;
    fig.yaw = 90;
    fig.stride = 25 * std::sin(i * 0.9);
    fig.scale = 200;
    const auto kps = vision::pose::testing::Project(fig);
    WalkFrame f;
    f.ts_ms = 5'000 + i * 100;
    f.box = {0.4f, 0.1f, 0.6f, 0.9f};
    for (const auto& k : kps) f.kp.push_back({(k.x - 500) / 280, (k.y - 40) / 640, k.score});
    frames.push_back(f);
  }
  std::vector<xcam::PoseFrame> want;
  for (const auto& f : frames) {
    xcam::PoseFrame p;
    p.t = std::chrono::milliseconds(f.ts_ms - 5'000);
    for (const auto& k : f.kp) p.kp.push_back({k.x, k.y, k.score});
    p.box_w = (f.box.x1 - f.box.x0) * 1400;
    p.box_h = (f.box.y1 - f.box.y0) * 800;
    want.push_back(std::move(p));
  }
  EXPECT_EQ(GaitOf(frames, 1400, 800), xcam::Gait(want));
  EXPECT_FALSE(GaitOf(frames, 1400, 800).empty());
  // A picture of 10 x 10 leaves the torso under 4 px: no descriptor.
  EXPECT_TRUE(GaitOf(frames, 10, 10).empty());
}

}  // namespace
}  // namespace tavrel::worker
