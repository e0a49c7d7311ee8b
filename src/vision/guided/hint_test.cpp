#include "vision/guided/hint.h"

#include <gtest/gtest.h>

#include "vision/guided/coverage.h"
#include "vision/guided/coverage_testing.h"

namespace tavrel::guided {
namespace {

using namespace testing;

// The filter as the engine drives it: blocked is the raw hint's own.
class FilterTest : public ::testing::Test {
 protected:
  std::string_view F(std::string_view h, int64_t at, bool progress = false, std::string_view cue = "look_at_camera") {
    return f_.Filter(h, cue, progress, false, IsBlocking(h, cue), kT0 + at);
  }
  void SetUp() override { F({}, 0); }  // the first frame sets the cue

  HintFilter f_;
};

TEST_F(FilterTest, AHintOfOneFrameIsNeverShown) {
  EXPECT_EQ(F("face_hidden", 500), "");
  EXPECT_EQ(F("", 1000), "");
  EXPECT_EQ(F("hold_still", 1500), "");
  EXPECT_EQ(F("face_hidden", 2000), "");
  // Two frames in a row, nothing cleared before: shown.
  EXPECT_EQ(F("face_hidden", 2500), "face_hidden");
}

TEST_F(FilterTest, PausesAfterAClearedHint) {
  F("face_hidden", 500);
  ASSERT_EQ(F("face_hidden", 1000), "face_hidden");
  F("", 1500);
  ASSERT_EQ(F("", 2000), "");  // cleared at 2000
  // A new hint waits 1 s after the clearing.
  EXPECT_EQ(F("hold_still", 2500), "");
  EXPECT_EQ(F("hold_still", 2900), "");
  EXPECT_EQ(F("hold_still", 3000), "hold_still");
  F("", 3500);
  ASSERT_EQ(F("", 4000), "");  // hold_still cleared at 4000
  // The hint that was just cleared waits 2 s.
  EXPECT_EQ(F("hold_still", 4500), "");
  EXPECT_EQ(F("hold_still", 5500), "");
  EXPECT_EQ(F("hold_still", 6000), "hold_still");
}

TEST_F(FilterTest, ABlockingHintReplacesAtOnceASoftOneAfterTwoSeconds) {
  F("too_far", 500);
  ASSERT_EQ(F("too_far", 1000), "too_far");  // blocking: the second frame shows it
  EXPECT_EQ(F("face_hidden", 1500), "too_far");
  EXPECT_EQ(F("face_hidden", 2500), "too_far");
  EXPECT_EQ(F("face_hidden", 3000), "face_hidden");  // 2 s since too_far appeared
  EXPECT_EQ(F("too_dark", 3500), "face_hidden");     // a blocking hint seen once waits too
  EXPECT_EQ(F("too_dark", 4000), "too_dark");
}

TEST_F(FilterTest, ReversedTurnHintsHoldStill) {
  const std::string_view cue = "turn_head_left";
  f_.Filter({}, cue, false, false, false, kT0);  // cue change
  F("turn_less", 500, false, cue);
  ASSERT_EQ(F("turn_less", 1000, false, cue), "turn_less");
  // Straight from turn_less to turn_more: hold still, shown after two frames
  // and 2 s since turn_less appeared.
  EXPECT_EQ(F("turn_more", 1500, false, cue), "turn_less");
  EXPECT_EQ(F("turn_more", 3000, false, cue), "hold_still");
  // turn_less was replaced at 3000: turn_more within 3 s holds still.
  F("", 3500, false, cue);
  ASSERT_EQ(F("", 4000, false, cue), "");
  EXPECT_EQ(F("turn_more", 4500, false, cue), "");
  EXPECT_EQ(F("turn_more", 5600, false, cue), "");  // hold_still again: was cleared 1.6 s ago
  // 3 s passed: turn_more as it is, a new hint seen once, then shown.
  EXPECT_EQ(F("turn_more", 6100, false, cue), "");
  EXPECT_EQ(F("turn_more", 6600, false, cue), "turn_more");
}

TEST_F(FilterTest, ProgressClearsTheHintAtOnce) {
  F("too_far", 500);
  ASSERT_EQ(F("too_far", 1000), "too_far");
  EXPECT_EQ(F("too_far", 1500, true), "");
  // A cue change with progress shows nothing either.
  EXPECT_EQ(F("too_far", 2000, true, "turn_slowly"), "");
}

TEST_F(FilterTest, ACueChangeShowsBlockingHintsAtOnceAndSoftOnesNot) {
  EXPECT_EQ(F("too_dark", 500, false, "turn_slowly"), "too_dark");
  EXPECT_EQ(F("hold_still", 1000, false, "turn_head_left"), "");
  // look_at_camera blocks while turning the body.
  EXPECT_EQ(F("look_at_camera", 1500, false, "turn_slowly"), "look_at_camera");
  // face_camera blocks under a head turn.
  EXPECT_EQ(F("face_camera", 2000, false, "turn_head_right"), "face_camera");
  EXPECT_EQ(F("face_camera", 2500, false, "look_at_camera"), "");
}

TEST(HintTest, BlockingAndStateOfEachWord) {
  struct Case {
    std::string_view hint, cue;
    bool blocking;
    std::string_view state;
  };
  const Case cases[] = {
      {"too_far", "look_at_camera", true, "paused"},
      {"too_close", "look_at_camera", true, "paused"},
      {"too_dark", "look_at_camera", true, "paused"},
      {"overexposed", "look_at_camera", true, "paused"},
      {"target_lost", "look_at_camera", true, "paused"},
      {"other_person", "look_at_camera", true, "paused"},
      {"no_person", "look_at_camera", true, "waiting"},
      {"finding_person", "look_at_camera", true, "waiting"},
      {"choose_person", "look_at_camera", true, "choose_person"},
      {"someone_in_front", "look_at_camera", true, "collecting"},
      {"body_hidden", "look_at_camera", true, "collecting"},
      {"face_camera", "look_at_camera", false, "collecting"},
      {"face_camera", "turn_head_left", true, "collecting"},
      {"face_camera", "turn_head_right", true, "collecting"},
      {"look_at_camera", "turn_slowly", true, "collecting"},
      {"look_at_camera", "look_at_camera", false, "collecting"},
      {"hold_still", "look_at_camera", false, "collecting"},
      {"too_blurry", "look_at_camera", false, "collecting"},
      {"turn_more", "turn_head_left", false, "collecting"},
      {"", "look_at_camera", false, "collecting"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(IsBlocking(k.hint, k.cue), k.blocking) << k.hint << " " << k.cue;
    EXPECT_EQ(StateOf(k.hint), k.state) << k.hint;
  }
}

TEST(CoachTest, HeadTurnHysteresis) {
  struct Row {
    float yaw;
    std::string_view hint;
    std::string reason = "";
  };
  const Row rows[] = {{15, "turn_more"}, {18, ""},          {14, ""},
                      {12, "turn_more"}, {20, ""},          {46, "turn_less"},
                      {42, "turn_less"}, {39, ""},          {30, "turn_less", "extreme_pose"},
                      {30, ""},          {-20, "turn_more"}};
  for (std::string_view cue : {"turn_head_left", "turn_head_right"}) {
    Coach k;
    for (const Row& r : rows) {
      CoachIn in;
      in.cue = cue;
      in.has_face = true;
      in.yaw = cue == "turn_head_left" ? r.yaw : -r.yaw;
      in.extreme_pose = r.reason == "extreme_pose";
      EXPECT_EQ(CoachFrame(k, in).hint, r.hint) << cue << " " << r.yaw;
    }
    CoachIn none;
    none.cue = cue;
    EXPECT_EQ(CoachFrame(k, none).hint, "face_camera");
  }
  // A cue change forgets the turn.
  Coach k;
  CoachIn in{.cue = "turn_head_left", .has_face = true, .yaw = 18};
  ASSERT_EQ(CoachFrame(k, in).hint, "");
  in.cue = "turn_head_right";
  CoachFrame(k, in);
  in.cue = "turn_head_left";
  in.yaw = 14;
  EXPECT_EQ(CoachFrame(k, in).hint, "turn_more");
}

TEST(CoachTest, LookAtCameraAndTurnSlowly) {
  vision::pose::Orientation valid, turned;
  valid.valid = turned.valid = true;
  valid.shoulder_ratio = 0.75f;
  turned.yaw = 60;
  turned.shoulder_ratio = 0.5f;
  struct Case {
    CoachIn in;
    CoachOut want;
    std::string what;
  };
  const Case cases[] = {
      {{.cue = "look_at_camera", .front_face_pending = true, .cut = true}, {"too_close"}, "cut, no face"},
      {{.cue = "look_at_camera", .front_face_pending = true, .o = turned}, {"face_camera"}, "body turned away"},
      {{.cue = "look_at_camera", .front_face_pending = true, .o = turned, .shoulder_ref = 0.6f},
       {"face_hidden"},
       "turned less than 0.7 of the own ratio"},
      {{.cue = "look_at_camera", .front_face_pending = true}, {""}, "no orientation"},
      {{.cue = "look_at_camera", .front_face_pending = true, .o = valid}, {"face_hidden"}, "facing, no face"},
      {{.cue = "look_at_camera", .front_face_pending = true, .has_face = true, .yaw = 10}, {""}, "straight"},
      {{.cue = "look_at_camera", .front_face_pending = true, .has_face = true, .yaw = 18},
       {"look_at_camera"},
       "turned"},
      {{.cue = "look_at_camera", .front_face_pending = true, .has_face = true, .pitch = 35},
       {"look_at_camera"},
       "pitched"},
      {{.cue = "look_at_camera", .cut = true}, {"too_close", true}, "body: cut"},
      {{.cue = "look_at_camera", .o = valid}, {"body_hidden", true}, "body: torso unreadable"},
      {{.cue = "look_at_camera", .o = valid, .torso_readable = true}, {"face_camera", false, true}, "body: no face"},
      {{.cue = "look_at_camera", .o = valid, .torso_readable = true, .verified = true},
       {"face_camera"},
       "body: no face, verified"},
      {{.cue = "look_at_camera", .has_face = true, .o = valid, .torso_readable = true}, {""}, "body: facing"},
      {{.cue = "look_at_camera", .has_face = true, .o = turned, .torso_readable = true},
       {"look_at_camera"},
       "body: turned"},
      {{.cue = "turn_slowly", .torso_readable = true}, {"look_at_camera", false, true}, "turn: unverified"},
      {{.cue = "turn_slowly", .verified = true}, {"body_hidden", true}, "turn: unreadable"},
      {{.cue = "turn_slowly", .torso_readable = true, .verified = true, .box_y0 = 0.01f},
       {"too_close", true},
       "turn: head cut"},
      {{.cue = "turn_slowly", .torso_readable = true, .verified = true, .box_y0 = 0.1f}, {""}, "turn: fine"},
      {{.cue = "done"}, {""}, "done"},
  };
  for (const Case& c : cases) {
    Coach k;
    const CoachOut out = CoachFrame(k, c.in);
    EXPECT_EQ(out.hint, c.want.hint) << c.what;
    EXPECT_EQ(out.unreadable, c.want.unreadable) << c.what;
    EXPECT_EQ(out.held, c.want.held) << c.what;
  }
  // The face turn hysteresis: after a straight face, 18 degrees still counts.
  Coach k;
  CoachIn in{.cue = "look_at_camera", .front_face_pending = true, .has_face = true, .yaw = 10};
  CoachFrame(k, in);
  in.yaw = 18;
  EXPECT_EQ(CoachFrame(k, in).hint, "");
  in.yaw = 21;
  EXPECT_EQ(CoachFrame(k, in).hint, "look_at_camera");
}

TEST(HintEngineTest, SomeoneInFrontBlocksButKeepsCollecting) {
  Coverage c(kT0, Followed());
  FrameObs o = Person(kT0 + 500, Face(0));
  o.touching = true;
  c.Observe(o);
  o.at_ms += 500;
  const CoverageStatus& s = c.Observe(o);
  EXPECT_EQ(s.reason, "someone_in_front");
  EXPECT_TRUE(s.blocked);
  EXPECT_EQ(s.state, "collecting");
  EXPECT_EQ(s.took, "");
}

TEST(HintEngineTest, AFrameThatCountsClearsABlockingHint) {
  Coverage c(kT0, Followed());
  FrameObs dark = Person(kT0 + 500, Face(0));
  dark.luma = 20;
  c.Observe(dark);
  dark.at_ms += 500;
  ASSERT_EQ(c.Observe(dark).reason, "too_dark");
  const CoverageStatus& s = c.Observe(Person(kT0 + 1500, Face(0)));
  EXPECT_EQ(s.took, "face_front");
  EXPECT_EQ(s.reason, "");
  EXPECT_EQ(s.state, "collecting");
}

TEST(HintEngineTest, TickWithNobodyWaits) {
  Coverage c(kT0, Followed());
  const CoverageStatus& s = c.Tick(kT0 + 1000);
  EXPECT_EQ(s.reason, "no_person");
  EXPECT_EQ(s.state, "waiting");
  EXPECT_TRUE(s.blocked);
  // A frame with nobody measured but people listed asks to choose.
  Coverage n(kT0, {});
  FrameObs o = Nobody(kT0 + 500);
  o.seen->push_back(Seen{.track_id = 4, .box = {0.1f, 0.1f, 0.5f, 0.9f}});
  o.persons = 0;
  EXPECT_EQ(n.Observe(o).reason, "choose_person");
  EXPECT_EQ(n.Observe(o).state, "choose_person");
}

}  // namespace
}  // namespace tavrel::guided
