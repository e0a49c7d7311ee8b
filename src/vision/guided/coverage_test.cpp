#include "vision/guided/coverage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json.h"
#include "vision/guided/coverage_testing.h"

namespace tavrel::guided {
namespace {

using namespace testing;

// What a row of a scenario expects of the status; unset fields are not
// checked, an empty string means "left out".
struct Want {
  std::optional<std::string_view> state{}, reason{}, took{}, cue{}, guide{};
};

void Check(const CoverageStatus& s, const Want& w, const std::string& where) {
  if (w.state) {
    EXPECT_EQ(s.state, *w.state) << where;
  }
  if (w.reason) {
    EXPECT_EQ(s.reason, *w.reason) << where;
  }
  if (w.took) {
    EXPECT_EQ(s.took, *w.took) << where;
  }
  if (w.cue) {
    EXPECT_EQ(s.cue, *w.cue) << where;
  }
  if (w.guide) {
    EXPECT_EQ(s.guide, *w.guide) << where;
  }
}

int CountOf(const CoverageStatus& s, std::string_view key) {
  for (const auto& b : s.buckets) {
    if (b.key == key) return b.count;
  }
  return -1;
}

bool SkippedOf(const CoverageStatus& s, std::string_view key) {
  for (const auto& b : s.buckets) {
    if (b.key == key) return b.skipped;
  }
  return false;
}

// Fills face_front and body_front (and skeleton_front) from kT0 on, one
// frame each 500 ms; returns the time of the last frame.
int64_t FillFront(Coverage& c, int64_t t = kT0) {
  for (int i = 0; i < 4; ++i) c.Observe(Person(t += 500, Face(0), Body(0)));
  return t;
}

TEST(CoverageStepsTest, CueCurrentAndGuideFollowTheTable) {
  {
    Coverage c(kT0, Followed());
    EXPECT_EQ(c.Cue(), "look_at_camera");
    EXPECT_EQ(c.Current(), "face_front");
    EXPECT_EQ(c.Guide(), "look_at_camera");
    EXPECT_FALSE(c.Ready());
    // Front face and body full: the body turn comes next although the
    // front skeleton rides along unfilled.
    FillFront(c);
    EXPECT_EQ(c.Cue(), "turn_slowly");
    EXPECT_EQ(c.Current(), "body_side");
    EXPECT_EQ(c.Guide(), "turn_side");
    EXPECT_TRUE(c.Ready());
  }
  {
    // Only an extra row: the session is extras-only and asks for it.
    Coverage c(kT0, Followed({.buckets = {"skeleton_side"}}));
    EXPECT_EQ(c.Cue(), "turn_slowly");
    EXPECT_EQ(c.Current(), "skeleton_side");
    EXPECT_EQ(c.Guide(), "turn_side");
    EXPECT_TRUE(c.Ready());  // no essential row configured
  }
  {
    // A key that is no row is ignored by every listing.
    Coverage c(kT0, Followed({.buckets = {"face_left", "nope"}}));
    std::vector<BucketStatus> b;
    c.BucketStatuses(b);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].key, "face_left");
    EXPECT_EQ(c.Cue(), "turn_head_left");
    const CoverageStatus& s = c.Status(kT0);
    ASSERT_EQ(s.types.size(), 1u);
    EXPECT_EQ(s.types[0].type, "face");
    EXPECT_EQ(s.types[0].need, 2);
  }
  {
    Coverage c(kT0, Followed({.buckets = {"face_front", "face_left"}}));
    FillFront(c);
    EXPECT_EQ(c.Cue(), "turn_head_left");
  }
}

TEST(CoverageStepsTest, ConfigurationDefaults) {
  Coverage zero(kT0, {});
  EXPECT_EQ(zero.config().gap_ms, 400);
  EXPECT_EQ(zero.config().offer_after_ms, 60'000);
  EXPECT_EQ(zero.config().time_limit_ms, 240'000);
  EXPECT_EQ(zero.config().profile_min, 0.15f);
  EXPECT_EQ(zero.config().outlier_min, 0.15f);
  EXPECT_EQ(zero.config().face_match, 0.28f);
  EXPECT_EQ(zero.config().patience, 1);
  Coverage neg(kT0, {.gap_ms = -5, .profile_min = -0.5f, .outlier_min = -1, .face_match = -0.1f, .patience = -3});
  EXPECT_EQ(neg.config().gap_ms, 400);
  EXPECT_EQ(neg.config().profile_min, -0.5f);
  EXPECT_EQ(neg.config().outlier_min, -1.0f);
  EXPECT_EQ(neg.config().face_match, -0.1f);
  EXPECT_EQ(neg.config().patience, 1);
}

TEST(CoverageTest, YawBuckets) {
  struct Case {
    float yaw;
    std::string_view took;
  };
  const Case cases[] = {{0, "face_front"},   {15, "face_front"},  {-15, "face_front"}, {15.5f, ""}, {16, ""},
                        {17.9f, ""},         {18, "face_left"},   {45, "face_left"},   {45.5f, ""}, {-16, ""},
                        {-18, "face_right"}, {-45, "face_right"}, {-46, ""},           {90, ""}};
  for (const Case& k : cases) {
    Coverage c(kT0, Followed());
    const CoverageStatus& s = c.Observe(Person(kT0 + 500, Face(k.yaw)));
    EXPECT_EQ(s.took, k.took) << k.yaw;
  }
}

TEST(CoverageTest, FarHysteresisByTheFace) {
  struct Row {
    float eye;
    Want want;
  };
  // Each row is played twice so that a blocking hint passes the filter.
  const Row rows[] = {
      {27, {.reason = "too_far", .took = ""}},
      {30, {.reason = "too_far", .took = ""}},  // still far: the hint leaves at 31
      {31, {.took = "face_front"}},
      {29, {.took = "face_front"}},  // not far again before 28
      {27, {.reason = "too_far", .took = ""}},
  };
  Coverage c(kT0, Followed());
  int64_t t = kT0;
  for (const Row& r : rows) {
    c.Observe(Person(t += 500, Face(0, r.eye)));
    Check(c.Observe(Person(t += 500, Face(0, r.eye))), r.want, std::to_string(r.eye));
  }
  // Never far: 28 px is not too far.
  Coverage fresh(kT0, Followed());
  EXPECT_EQ(fresh.Observe(Person(kT0 + 500, Face(0, 28))).took, "face_front");
  // Close: above 140 px, cleared only at 134.
  Coverage near(kT0, Followed());
  t = kT0;
  for (float e : {141.0f, 141.0f}) near.Observe(Person(t += 500, Face(0, e)));
  EXPECT_EQ(near.Observe(Person(t += 500, Face(0, 135))).reason, "too_close");
  EXPECT_EQ(near.Observe(Person(t += 500, Face(0, 134))).took, "face_front");
}

TEST(CoverageTest, SmallBoxIsTooFarWithoutAFace) {
  Coverage c(kT0, Followed());
  FrameObs o = Person(kT0 + 500, std::nullopt, Body(0));
  o.box_px = 150;
  c.Observe(o);
  o.at_ms += 500;
  const CoverageStatus& s = c.Observe(o);
  EXPECT_EQ(s.reason, "too_far");
  EXPECT_EQ(s.state, "paused");
  EXPECT_TRUE(s.blocked);
}

TEST(CoverageTest, IdentityAgainstProfileAndTheMeanFace) {
  const std::vector<float> u = Unit(0), v = Unit(1);
  std::vector<float> near = {0.2f, std::sqrt(1 - 0.04f), 0, 0, 0, 0, 0, 0};  // 0.2 to u
  {
    // Below ProfileMin: refused as another person, counted.
    Coverage c(kT0, Followed({.profile = {u}}));
    const CoverageStatus& s = c.Observe(Person(kT0 + 500, Face(0, 50, v)));
    EXPECT_EQ(s.took, "");
    EXPECT_EQ(s.reason, "other_person");
    EXPECT_EQ(s.state, "paused");
    EXPECT_EQ(c.Rejected(), 1);
    EXPECT_EQ(c.Observe(Person(kT0 + 1000, Face(0, 50, near))).took, "face_front");
  }
  {
    // Trust overrides the profile check.
    Coverage c(kT0, Followed({.profile = {u}}));
    c.Trust();
    EXPECT_EQ(c.Observe(Person(kT0 + 500, Face(0, 50, v))).took, "face_front");
    EXPECT_TRUE(c.Status(kT0 + 500).trusted);
    EXPECT_EQ(c.Rejected(), 0);
  }
  {
    // Two kept faces make a mean face; an outlier to it is refused.
    Coverage c(kT0, Followed());
    EXPECT_EQ(c.Observe(Person(kT0 + 500, Face(0, 50, u))).took, "face_front");
    EXPECT_EQ(c.Observe(Person(kT0 + 1000, Face(0, 50, u))).took, "face_front");
    EXPECT_EQ(c.Observe(Person(kT0 + 1500, Face(0, 50, v))).took, "");
    EXPECT_EQ(c.Rejected(), 1);
  }
  {
    // A failing embedding asks for a clearer face.
    Coverage c(kT0, Followed());
    FaceObs f = Face(0);
    f.embed = []() -> std::vector<float> { throw std::runtime_error("model"); };
    c.Observe(Person(kT0 + 500, f));
    const CoverageStatus& s = c.Observe(Person(kT0 + 1000, f));
    EXPECT_EQ(s.took, "");
    EXPECT_EQ(s.reason, "too_blurry");
  }
}

TEST(CoverageTest, FifthFrontFaceIsKeptButNotCounted) {
  Coverage c(kT0, Followed({.buckets = {"face_front", "face_left"}}));
  int64_t t = kT0;
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(c.Observe(Person(t += 500, Face(0, 50, std::nullopt, "", 0.5f))).took, "face_front");
  const CoverageStatus& s = c.Observe(Person(t += 500, Face(0, 50, std::nullopt, "", 0.9f)));
  EXPECT_EQ(s.took, "");
  EXPECT_EQ(CountOf(s, "face_front"), 4);
  const auto caps = c.Captures();
  ASSERT_EQ(caps.size(), 4u);
  EXPECT_EQ(caps[0].score, 0.9f);  // the better one is handed out first
  EXPECT_EQ(caps[0].at_ms, t);
  EXPECT_EQ(caps[3].score, 0.5f);
}

TEST(CoverageTest, GapBetweenCandidatesOfABucket) {
  Coverage c(kT0, Followed());
  EXPECT_EQ(c.Observe(Person(kT0 + 500, Face(0))).took, "face_front");
  EXPECT_EQ(c.Observe(Person(kT0 + 800, Face(0))).took, "");            // 300 ms later
  EXPECT_EQ(c.Observe(Person(kT0 + 900, Face(0))).took, "face_front");  // 400 ms after the first
  // A time that went back is refused too.
  EXPECT_EQ(c.Observe(Person(kT0 + 100, Face(0))).took, "");
}

TEST(CoverageTest, BodyTurnIsSkippedAfterTwelveSecondsOfFrames) {
  // Frames 1 s apart count 500 ms each (and 24 of them stay below the 30 s
  // stall).
  for (auto [patience, step] : {std::pair{1.0, int64_t(500)}, {2.0, int64_t(500)}, {1.0, int64_t(1000)}}) {
    {
      Coverage c(kT0, Followed({.patience = patience}));
      int64_t t = FillFront(c);
      ASSERT_EQ(c.Cue(), "turn_slowly");
      // The person keeps facing the camera; each frame counts at most 500 ms.
      int frames = 0;
      while (c.Cue() == "turn_slowly" && frames < 200) {
        c.Observe(Person(t += step, Face(0), Body(0)));
        ++frames;
      }
      // The frame that filled face_front already counted 500 ms.
      EXPECT_EQ(frames, int(12 * patience * 2) - 1) << patience << " " << step;
      const CoverageStatus& s = c.Status(t);
      EXPECT_TRUE(SkippedOf(s, "body_side"));
      EXPECT_TRUE(SkippedOf(s, "body_back"));
      EXPECT_FALSE(SkippedOf(s, "skeleton_side"));  // extra rows are not pending
      EXPECT_EQ(s.cue, "turn_head_left");
      EXPECT_EQ(s.types[1].need, 2);  // skipped buckets leave the sums
    }
  }
}

TEST(CoverageTest, FrontFaceIsNeverSkippedByWaiting) {
  Coverage c(kT0, Followed());
  int64_t t = kT0;
  // A face too small to use, for 60 s.
  for (int i = 0; i < 120; ++i) c.Observe(Person(t += 500, std::nullopt, Body(0)));
  EXPECT_EQ(c.Current(), "face_front");
  EXPECT_FALSE(SkippedOf(c.Status(t), "face_front"));
}

TEST(CoverageTest, LeavingForSixSecondsGivesUpAndFinishes) {
  Coverage c(kT0, Followed());
  int64_t t = FillFront(c);
  const int64_t gone = t + 500;
  for (t = gone; t < gone + 6000; t += 500) EXPECT_EQ(c.Tick(t).state, "waiting") << t - gone;
  const CoverageStatus& s = c.Tick(gone + 6000);
  EXPECT_EQ(s.state, "done");
  EXPECT_TRUE(SkippedOf(s, "face_left"));
  EXPECT_TRUE(c.Done());
  // Without any capture there is nothing to give up for, even when the
  // front face is not asked for.
  Coverage none(kT0, Followed({.buckets = {"face_left"}}));
  for (t = kT0; t < kT0 + 20'000; t += 500) none.Tick(t);
  EXPECT_FALSE(none.Done());
  EXPECT_FALSE(SkippedOf(none.Status(t), "face_left"));
}

TEST(CoverageTest, StallingThirtySecondsGivesUp) {
  Coverage c(kT0, Followed());
  int64_t t = FillFront(c);
  const int64_t last = t;
  // Present but too far: nothing counts.
  FrameObs far = Person(0, std::nullopt);
  far.box_px = 100;
  while (!c.Done() && t < last + 40'000) {
    far.at_ms = t += 500;
    c.Observe(far);
  }
  EXPECT_TRUE(c.Done());
  EXPECT_EQ(t - last, 30'000);
}

TEST(CoverageTest, WithoutTheFrontFaceOnlyTheTimeLimitEnds) {
  for (bool present : {false, true}) {
    Coverage c(kT0, Followed());
    int64_t t = kT0;
    c.Observe(Person(t += 500, Face(0)));  // one capture, front face incomplete
    std::string_view state;
    while (t < kT0 + 240'000) {
      t += 500;
      state = present ? c.Observe(Person(t, std::nullopt)).state : c.Tick(t).state;
      if (t < kT0 + 240'000) {
        ASSERT_NE(state, "done") << t - kT0;
        ASSERT_NE(state, "time_up") << t - kT0;
      }
    }
    EXPECT_EQ(state, "time_up");
    EXPECT_FALSE(c.Done());
    const CoverageStatus& s = c.Status(t);
    EXPECT_EQ(s.state, "time_up");
    EXPECT_EQ(s.elapsed_ms, 240'000);
    EXPECT_FALSE(s.offer_finish);  // essentials missing
    EXPECT_TRUE(s.can_finish);
    EXPECT_FALSE(c.Need().first);
    // Frames past the limit only produce a status.
    EXPECT_EQ(c.Observe(Person(t + 500, Face(0))).took, "");
  }
}

TEST(CoverageTest, CapturesLeaveOutFaceOutliersOfTheFinalMean) {
  // v is -0.3 to u: it passes as the first face (no mean yet) but is an
  // outlier of the mean of v and three u (0.035 < 0.15).
  const std::vector<float> u = Unit(0);
  const std::vector<float> v = {-0.3f, std::sqrt(0.91f), 0, 0, 0, 0, 0, 0};
  Coverage c(kT0, Followed({.buckets = {"face_front"}}));
  int64_t t = kT0;
  EXPECT_EQ(c.Observe(Person(t += 500, Face(0, 50, v, "", 0.9f))).took, "face_front");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.Observe(Person(t += 500, Face(0, 50, u))).took, "face_front");
  EXPECT_EQ(CountOf(c.Status(t), "face_front"), 4);
  const auto caps = c.Captures();
  ASSERT_EQ(caps.size(), 3u);
  for (const auto& k : caps) EXPECT_EQ(k.embedding, u);
}

TEST(CoverageTest, DistanceLevels) {
  struct Case {
    std::optional<float> eye;
    float h, px, y0;
    std::string_view word;
    float level;
  };
  const Case cases[] = {
      {14, 0.8f, 900, 0.1f, "too_far", 0.13f},  // 0.125 rounds away from zero
      {27.9f, 0.8f, 900, 0.1f, "too_far", 0.25f},
      {28, 0.8f, 900, 0.1f, "good", 0.25f},
      {34, 0.8f, 900, 0.1f, "good", 0.38f},
      {40, 0.8f, 900, 0.1f, "good", 0.5f},
      {90, 0.8f, 900, 0.1f, "good", 0.5f},
      {115, 0.8f, 900, 0.1f, "good", 0.75f},
      {140, 0.8f, 900, 0.1f, "too_close", 1},
      {400, 0.8f, 900, 0.1f, "too_close", 1},
      {std::nullopt, 0.1f, 900, 0.1f, "too_far", 0.13f},
      {std::nullopt, 0.5f, 100, 0.1f, "too_far", 0.13f},
      {std::nullopt, 0.99f, 900, 0.005f, "too_close", 1},
      {std::nullopt, 0.5f, 900, 0.1f, "good", 0.5f},
  };
  for (const Case& k : cases) {
    FrameObs o = Person(kT0, k.eye ? std::optional(Face(0, *k.eye)) : std::nullopt);
    o.box = {0.3f, k.y0, 0.7f, k.y0 + k.h};
    o.box_px = k.px;
    auto [word, level] = DistanceOf(o);
    EXPECT_EQ(word, k.word) << k.eye.value_or(-1) << " " << k.h;
    EXPECT_EQ(level, k.level) << k.eye.value_or(-1) << " " << k.h;
  }
}

TEST(CoverageTest, StatusFiguresRoundHalvesAwayFromZero) {
  Coverage c(kT0, Followed());
  FaceObs f = Face(12.25f, 50.25f);
  f.pitch = -3.25f;
  const CoverageStatus& s = c.Observe(Person(kT0 + 500, f));
  EXPECT_EQ(*s.yaw, 12.3f);
  EXPECT_EQ(*s.face_px, 50.3f);
  EXPECT_EQ(*s.pitch, -3.3f);
  EXPECT_EQ(s.progress, 0.05f);  // 1 of 20
  // From the float as it is: 2.35f lies just below 2.35.
  FaceObs g = Face(-12.25f);
  g.pitch = 2.35f;
  const CoverageStatus& s2 = c.Observe(Person(kT0 + 1000, g));
  EXPECT_EQ(*s2.yaw, -12.3f);
  EXPECT_EQ(*s2.pitch, 2.3f);
  EXPECT_EQ(s2.progress, 0.1f);
}

TEST(CoverageTest, TimeNeverMovesBack) {
  Coverage c(kT0, Followed());
  c.Observe(Person(kT0 + 10'000, Face(0)));
  EXPECT_EQ(c.Observe(Person(kT0 + 5'000, Face(0))).elapsed_ms, 10'000);
  EXPECT_EQ(c.Tick(kT0 + 1'000).elapsed_ms, 10'000);
  EXPECT_EQ(c.Status(kT0).elapsed_ms, 10'000);
  EXPECT_EQ(c.Status(kT0 + 12'000).elapsed_ms, 12'000);
}

TEST(CoverageTest, ScriptedSessionReachesDoneWithCapturesInTableOrder) {
  Coverage c(kT0, Followed());
  int64_t t = kT0;
  struct Phase {
    std::optional<float> face_yaw;
    double body_yaw;
    int frames;
    std::string_view cue_after;
  };
  const Phase phases[] = {
      {0, 0, 4, "turn_slowly"},
      {std::nullopt, 90, 2, "turn_slowly"},
      {std::nullopt, 180, 2, "turn_head_left"},
      {30, 0, 2, "turn_head_right"},
      {-30, 0, 2, "done"},
  };
  for (const Phase& p : phases) {
    for (int i = 0; i < p.frames; ++i) {
      const CoverageStatus& s =
          c.Observe(Person(t += 500, p.face_yaw ? std::optional(Face(*p.face_yaw)) : std::nullopt, Body(p.body_yaw)));
      EXPECT_NE(s.took, "") << t - kT0;
    }
    EXPECT_EQ(c.Cue(), p.cue_after);
  }
  const CoverageStatus& s = c.Status(t);
  EXPECT_EQ(s.state, "done");
  EXPECT_EQ(s.guide, "done");
  EXPECT_EQ(s.progress, 1.0f);
  EXPECT_TRUE(s.essentials);
  EXPECT_FALSE(s.offer_finish);  // before OfferAfter
  const auto caps = c.Captures();
  std::vector<std::string> order;
  for (const auto& k : caps) {
    if (order.empty() || order.back() != k.bucket) order.emplace_back(k.bucket);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"face_front", "body_front", "skeleton_front", "face_left", "face_right",
                                             "body_side", "skeleton_side", "body_back", "skeleton_back"}));
  ASSERT_EQ(caps.size(), 20u);
  for (const auto& k : caps) {
    EXPECT_EQ(k.step, StepOf(k.bucket)->step);
    EXPECT_NE(k.image, nullptr);
    EXPECT_EQ(k.record.has_value(), k.type == "skeleton") << k.bucket;
    EXPECT_EQ(k.view.has_value(), k.type != "face") << k.bucket;
  }
  EXPECT_EQ(caps[12].label, "left");  // body_side, the figure turned its left side
  EXPECT_EQ(caps[16].label, "back");
  EXPECT_EQ(caps[16].px, 0.5f);
  // Done is terminal: frames only produce a status.
  EXPECT_EQ(c.Observe(Person(t + 500, Face(0))).state, "done");
  // Once the captures are taken the pictures go with the candidates.
  c.Release();
  EXPECT_TRUE(c.Captures().empty());
  EXPECT_FALSE(c.Status(t + 500).can_finish);
}

TEST(CoverageTest, StatusWithoutAFollowedPersonAsksToChoose) {
  Coverage c(kT0, {});
  const CoverageStatus& s = c.Status(kT0);
  EXPECT_EQ(s.state, "choose_person");
  EXPECT_EQ(s.reason, "choose_person");
  EXPECT_EQ(s.target, "");
  Coverage f(kT0, Followed());
  EXPECT_EQ(f.Status(kT0).state, "collecting");
  EXPECT_EQ(f.Status(kT0).target, "chosen");
  EXPECT_EQ(f.Status(kT0).target_track, 1u);
}

TEST(CoverageTest, StatusJsonLeavesOutWhatIsUnset) {
  Coverage c(kT0, Followed({.buckets = {"face_front", "skeleton_front"}}));
  const json::OrderedJson j = StatusJson(c.Observe(Person(kT0 + 500, Face(0))));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "state",      "guide",        "cue",        "took",     "distance", "distance_level", "face_px",
                "box",        "yaw",          "pitch",      "buckets",  "types",    "progress",       "can_finish",
                "essentials", "offer_finish", "elapsed_ms", "limit_ms", "people",   "target_track",   "target"}));
  EXPECT_EQ(
      json::Dump(j["buckets"][1]),
      R"({"key":"skeleton_front","type":"skeleton","count":0,"need":2,"done":false,"essential":false,"extra":true})");
  EXPECT_EQ(json::Dump(j["box"]), R"({"x0":0.3,"y0":0.05,"x1":0.7,"y1":0.95})");
}

// Frames of every kind of nonsense: the engine stays in its states.
TEST(CoverageTest, BadObservationsKeepTheEngineInItsStates) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  std::vector<FrameObs> bad;
  auto add = [&](auto mutate) {
    FrameObs o = Person(0, Face(0), Body(0));
    mutate(o);
    bad.push_back(o);
  };
  add([&](FrameObs& o) { o.box = {nan, nan, nan, nan}; });
  add([&](FrameObs& o) { o.box = {-inf, -inf, inf, inf}; });
  add([&](FrameObs& o) { o.box = {0.9f, 0.9f, 0.1f, 0.1f}; });
  add([&](FrameObs& o) { o.face->eye_distance = -50; });
  add([&](FrameObs& o) { o.face->eye_distance = 1e30f; });
  add([&](FrameObs& o) { o.face->yaw = nan; });
  add([&](FrameObs& o) { o.face->score = nan; });
  add([&](FrameObs& o) {
    for (auto& k : *o.pose) k = {nan, inf, nan};
  });
  add([&](FrameObs& o) {
    for (auto& k : *o.pose) k = {-5, 7, 3};
  });
  add([&](FrameObs& o) { o.box_in_crop = {nan, 0, inf, -1}; });
  add([&](FrameObs& o) { o.persons = 0; });
  add([&](FrameObs& o) { o.persons = -3; });
  add([&](FrameObs& o) { o.luma = nan, o.clipped = inf, o.box_px = nan; });
  add([&](FrameObs& o) { o.jpeg = [] { return Jpeg(); }; });
  add([&](FrameObs& o) { o.face->embed = [nan] { return std::vector<float>(3, nan); }; });
  add([&](FrameObs& o) { o.seen = std::vector<Seen>{{0, 1, {0, 0, 1, 1}}, {1, 1, {nan, 0, 1, 1}}}; });
  const std::vector<std::string_view> states = {"collecting", "paused", "waiting", "choose_person", "done", "time_up"};
  Coverage c(kT0, Followed());
  int64_t t = kT0;
  for (int round = 0; round < 40; ++round) {
    for (FrameObs o : bad) {
      // Times that jump forward and back.
      t += (round % 3 == 2) ? -1500 : 700;
      o.at_ms = t;
      const CoverageStatus& s = c.Observe(o);
      ASSERT_NE(std::find(states.begin(), states.end(), s.state), states.end()) << s.state;
      for (const auto& b : s.buckets) ASSERT_LE(b.count, b.need);
      EXPECT_NO_THROW(json::Dump(StatusJson(s)));
    }
    c.Tick(t);
  }
  for (const auto& k : c.Captures()) EXPECT_LE(k.step, 9);
}

}  // namespace
}  // namespace tavrel::guided
