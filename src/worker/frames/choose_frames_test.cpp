#include "worker/frames/choose_frames.h"

#include <gtest/gtest.h>

namespace tavrel::worker {
namespace {

// A clean candidate at ts of a facing and view whose quality comes out as
// q (pose only: box 0 px high, sharpness 0 of p90 1).
FrameCand Cand(int64_t ts, const std::string& facing, const std::string& view, double pose, bool clean = true) {
  FrameCand c;
  c.ts = ts;
  c.m.facing = facing;
  c.m.view = view;
  c.pose = pose;
  c.clean = clean;
  if (!clean) c.m.reason = "too_dark";
  return c;
}

std::vector<int64_t> Times(const std::vector<FrameCand>& cs) {
  std::vector<int64_t> out;
  for (const auto& c : cs) out.push_back(c.ts);
  return out;
}

TEST(ChooseFramesTest, QualityIsRoundedToTwoDecimalsHalvesAwayFromZero) {
  struct Case {
    double pose, box_h, sharp;
    double want;
  };
  // The median and p90 of one clean candidate are its own sharpness.
  const Case cases[] = {
      {0, 250, 0, 0.13},                    // 0.2 x 250 / 400 = 0.125 exactly
      {0, 400, 0, 0.2},                     // the height counts up to 400 px
      {0, 800, 0, 0.2},  {1, 400, 5, 1.0},  // 0.45 + 0.2 + 0.35
      {0.5, 0, 0, 0.23},                    // 0.225
  };
  for (const Case& k : cases) {
    FrameCand c = Cand(0, "front", "level", k.pose);
    c.m.box = {0, 0, 10, static_cast<float>(k.box_h)};
    c.sharp = k.sharp;
    const auto got = ChooseFrames({std::move(c)});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].m.quality, k.want) << k.pose << " " << k.box_h;
  }
}

TEST(ChooseFramesTest, BlurryAgainstTheMedianOfTheCleanOnes) {
  // Clean sharpness 100, 100, 100, 35 and 34.99: median 100, so 35 and more
  // stay clean. The reject's sharpness does not count.
  struct Spec {
    int64_t ts;
    const char* facing;
    double sharp;
    bool clean;
  };
  std::vector<FrameCand> cs;
  for (const Spec& s :
       {Spec{1000, "front", 100, true}, Spec{2000, "left", 100, true}, Spec{3000, "back", 100, true},
        Spec{4000, "front_left", 35, true}, Spec{5000, "right", 34.99, true}, Spec{6000, "front", 1000, false}}) {
    cs.push_back(Cand(s.ts, s.facing, s.ts > 3000 ? "high" : "level", 0, s.clean));
    cs.back().sharp = s.sharp;
  }
  const auto got = ChooseFrames(cs);
  ASSERT_EQ(got.size(), 6u);
  const char* want[] = {"", "", "", "", "too_blurry", "too_dark"};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].m.reason, want[i]) << got[i].ts;
    EXPECT_EQ(got[i].clean, std::string(want[i]).empty()) << got[i].ts;
  }
  // p90 is 100 too: the reject's 1000 is capped at 1.
  EXPECT_EQ(got[0].m.quality, 0.35);
  EXPECT_EQ(got[5].m.quality, 0.35);
}

TEST(ChooseFramesTest, SevenHundredMillisecondsApartWithinAFacingAndView) {
  for (const auto& [gap, both] : {std::pair<int64_t, bool>{699, false}, {700, true}}) {
    std::vector<FrameCand> cs = {Cand(1000, "front", "level", 0.9), Cand(1000 + gap, "front_left", "level", 0.8)};
    auto got = ChooseFrames(cs);
    // The near one is a spare: still taken while there is room, but not in
    // the round robin, so never suggested.
    ASSERT_EQ(got.size(), 2u) << gap;
    EXPECT_TRUE(got[0].m.suggested);
    EXPECT_EQ(got[1].m.suggested, both) << gap;
  }
}

TEST(ChooseFramesTest, RoundRobinOverKeysSuggestsTheFirstSix) {
  // Three keys of 5 candidates each, far apart in time: the pass order is
  // the keys' best candidates, so the first six chosen are the two best of
  // each key.
  std::vector<FrameCand> cs;
  int64_t t = 0;
  for (const char* facing : {"front", "left", "back"}) {
    for (int i = 0; i < 5; ++i) cs.push_back(Cand(t += 1000, facing, "high", 0.9 - 0.1 * i));
  }
  const auto got = ChooseFrames(cs);
  ASSERT_EQ(got.size(), 12u);
  EXPECT_EQ(Times(got),
            (std::vector<int64_t>{1000, 2000, 3000, 4000, 6000, 7000, 8000, 9000, 11000, 12000, 13000, 14000}));
  std::vector<int64_t> suggested;
  for (const auto& c : got)
    if (c.m.suggested) suggested.push_back(c.ts);
  EXPECT_EQ(suggested, (std::vector<int64_t>{1000, 2000, 6000, 7000, 11000, 12000}));
}

TEST(ChooseFramesTest, NineCleanAndThreeRejectsOrSixRejectsAlone) {
  std::vector<FrameCand> cs;
  for (int i = 0; i < 14; ++i) cs.push_back(Cand(i * 1000, "front", "level", 0.5));
  for (int i = 0; i < 7; ++i) cs.push_back(Cand(100'000 + i * 1000, "front", "level", 0.1 * i, false));
  const auto got = ChooseFrames(cs);
  ASSERT_EQ(got.size(), 12u);
  int clean = 0;
  std::vector<int64_t> rejects;
  for (const auto& c : got) {
    if (c.clean)
      ++clean;
    else
      rejects.push_back(c.ts);
  }
  EXPECT_EQ(clean, 9);
  // The three best rejects, in time order.
  EXPECT_EQ(rejects, (std::vector<int64_t>{104'000, 105'000, 106'000}));

  // Two rejects: the limit is 10 clean ones.
  cs.resize(16);
  const auto two = ChooseFrames(cs);
  EXPECT_EQ(two.size(), 12u);

  // Only rejects: the six best, in time order, none suggested.
  std::vector<FrameCand> bad;
  for (int i = 0; i < 8; ++i) bad.push_back(Cand(i * 1000, "front", "level", i % 2 ? 0.8 : 0.2, false));
  const auto alone = ChooseFrames(bad);
  EXPECT_EQ(Times(alone), (std::vector<int64_t>{0, 1000, 2000, 3000, 5000, 7000}));
  for (const auto& c : alone) EXPECT_FALSE(c.m.suggested);
  EXPECT_TRUE(ChooseFrames({}).empty());
}

TEST(ChooseFramesTest, TiesGoToTheEarlierAndKeysByText) {
  // Equal quality everywhere: keys by the first candidate's time, then
  // text; in a bucket the earlier first.
  std::vector<FrameCand> cs = {Cand(5000, "back", "level", 0.5), Cand(5000, "front", "level", 0.5),
                               Cand(1000, "left", "steep", 0.5), Cand(3000, "left", "steep", 0.5)};
  const auto got = ChooseFrames(cs);
  ASSERT_EQ(got.size(), 4u);
  // All chosen in the first passes, so all suggested; time order out.
  EXPECT_EQ(Times(got), (std::vector<int64_t>{1000, 3000, 5000, 5000}));
  EXPECT_EQ(got[2].m.facing, "back");  // stable among equal times
  for (const auto& c : got) EXPECT_TRUE(c.m.suggested);
}

}  // namespace
}  // namespace tavrel::worker
