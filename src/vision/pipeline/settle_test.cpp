// The movement, body and parked tests in the tracking stage, on a
// FakeClock: a car that parks, sleeps through an idle camera and drives
// off; parked boxes ageing by analysed time; a coat that never starts; a
// body test paced by the pose model.
#include <gtest/gtest.h>

#include "vision/pipeline/camera_fixture.h"
#include "vision/pipeline/scripted_pose_testing.h"

namespace tavrel::vision::pipeline {
namespace {

using detect::Class;

detect::Object Car(img::Rect box) { return detect::Object{box, 0.9f, Class::kVehicle, "car"}; }
detect::Object Person(img::Rect box) { return detect::Object{box, 0.8f, Class::kPerson, "person"}; }
img::Rect Moved(img::Rect b, float dx) { return {b.x0 + dx, b.y0, b.x1 + dx, b.y1}; }
const img::Rect kSpot{20, 40, 80, 80};

class SettleTest : public CameraTest {
 protected:
  // n frames 100 ms apart with these detections.
  void Frames(int n, const std::vector<detect::Object>& dets) {
    for (int i = 0; i < n; ++i) Detect(dets);
  }
  // The kinds so far without "track_updated".
  std::vector<std::string> Events() const {
    std::vector<std::string> out;
    for (const std::string& k : Kinds())
      if (k != kind::kTrackUpdated) out.push_back(k);
    return out;
  }
  using Kinds_ = std::vector<std::string>;
};

TEST_F(SettleTest, ACarParksSleepsThroughAnIdleCameraAndIsReportedWhenItLeaves) {
  Build();
  Awake();
  Frames(2, {Car(kSpot)});
  ASSERT_EQ(Events(), (Kinds_{"track_started", "vehicle_seen"}));
  Frames(99, {Car(kSpot)});  // 9.9 s at its anchor, set at the start
  EXPECT_EQ(Events().size(), 2u);
  Frames(1, {Car(kSpot)});
  ASSERT_EQ(Events(), (Kinds_{"track_started", "vehicle_seen", "track_ended"}));
  const Observation ended = Of(kind::kTrackEnded)[0];
  EXPECT_EQ(ended.track_id, 1u);
  EXPECT_EQ(ended.cls, "vehicle");
  EXPECT_EQ(ended.label, "car");
  EXPECT_DOUBLE_EQ(ended.duration_s, 10.1) << "from the first sight";
  const size_t all = rec->All().size();
  Frames(50, {Car(kSpot)});
  EXPECT_EQ(rec->All().size(), all) << "nothing while it stands";

  // Nothing busy: the camera idles 10 s after the car settled.
  Frames(51, {Car(kSpot)});
  ASSERT_EQ(rec->Modes().back(), "idle");
  EXPECT_EQ(Events().size(), 3u) << "the parked track ends silently";

  // Awake again: the car's new track lies on its parked box.
  Still(2);
  Moving();
  Frames(30, {Car(Moved(kSpot, 2))});
  EXPECT_EQ(Events().size(), 3u);
  // It drives off its anchor (IoU under 0.5) and starts again.
  Frames(1, {Car(Moved(kSpot, 25))});
  EXPECT_EQ(Events().size(), 3u) << "a jump moves the anchor";
  Frames(1, {Car(Moved(kSpot, 26))});
  ASSERT_EQ(Events(), (Kinds_{"track_started", "vehicle_seen", "track_ended", "track_started", "vehicle_seen"}));
  EXPECT_NE(Of(kind::kTrackStarted)[1].track_id, 1u);
}

TEST_F(SettleTest, ASettledCarThatDrivesOffRestartsUnderItsTrackID) {
  Build();
  Awake();
  Frames(102, {Car(kSpot)});
  ASSERT_EQ(Events(), (Kinds_{"track_started", "vehicle_seen", "track_ended"}));
  Frames(3, {Car(Moved(kSpot, 5))});  // IoU 0.85: still parked
  EXPECT_EQ(Events().size(), 3u);
  Frames(1, {Car(Moved(kSpot, 25))});  // IoU 0.26
  ASSERT_EQ(Events(), (Kinds_{"track_started", "vehicle_seen", "track_ended", "track_started", "vehicle_seen"}));
  EXPECT_EQ(Of(kind::kTrackStarted)[1].track_id, 1u);
  // The parked box was forgotten: a new car there is reported.
  Frames(45, {});
  Frames(2, {Car(kSpot)});
  EXPECT_EQ(Of(kind::kTrackStarted).size(), 3u);
}

TEST_F(SettleTest, ParkedBoxesAgeByAnalysedTimeOnlyAndAtMostASecondAFrame) {
  CameraConfig cc;
  cc.always_awake = true;
  Build({}, cc);
  Awake();
  Frames(102, {Car(kSpot)});
  ASSERT_EQ(Of(kind::kTrackEnded).size(), 1u);
  Frames(45, {});  // the track is removed and its anchor remembered again
  // 30 frames 5 s apart count 30 s, not 150.
  for (int i = 0; i < 30; ++i) {
    det->Script(DetectStep{0ms, {}});
    clock.Advance(5s);
    Step(Picture(kW, kH, 60), true);
  }
  Frames(2, {Car(kSpot)});
  EXPECT_EQ(Of(kind::kTrackStarted).size(), 1u) << "still remembered: silent";

  // Gone again; 60 s of analysed frames without it forget the box.
  Frames(45, {});
  for (int i = 0; i < 61; ++i) {
    det->Script(DetectStep{0ms, {}});
    clock.Advance(1s);
    Step(Picture(kW, kH, 60), true);
  }
  Frames(2, {Car(kSpot)});
  EXPECT_EQ(Of(kind::kTrackStarted).size(), 2u);
}

TEST_F(SettleTest, ACoatNeverStartsLetsTheCameraIdleAndBecomesAPhantom) {
  Build();
  Awake();
  const img::Rect coat{60, 10, 90, 80};
  for (int i = 0; i < 201; ++i) Detect({Person(Moved(coat, float(i % 2)))});  // wobbles 1 px
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(rec->Modes().back(), "idle") << "unmoved after 10 s, idle 10 s later";
  ASSERT_EQ(rec->Modes(), (Kinds_{"awake", "focus", "idle"}));

  // A person on the phantom must leave it before movement counts.
  Still(2);
  Moving();
  // Off a phantom it would have moved at 9 px: shifted from 6 px on; IoU
  // with the coat 0.54 at 9 px, 0.43 at 12.
  for (float dx = 0; dx <= 12; dx += 3) {
    Detect({Person(Moved(coat, dx))});
    EXPECT_TRUE(Of(kind::kTrackStarted).empty()) << dx;
  }
  Detect({Person(Moved(coat, 15))});
  EXPECT_EQ(Of(kind::kTrackStarted).size(), 1u) << "two shifted frames off the phantom";
}

TEST_F(SettleTest, ThePhantomsOfACameraOutliveItsRemoval) {
  Build();
  Awake();
  const img::Rect coat{60, 10, 90, 80};
  Frames(110, {Person(coat)});
  p->RemoveCamera("cam1");
  src = std::make_shared<ScriptedSource>();
  cam = p->AddCamera({.id = "cam1", .codec = "H264"});
  ASSERT_TRUE(src->WaitForWaits(1));
  Still(3);
  Moving();
  for (float dx = 0; dx <= 8; dx += 2) Detect({Person(Moved(coat, dx))});
  EXPECT_TRUE(Of(kind::kTrackStarted).empty()) << "moving on the phantom";
}

class RecentTest : public SettleTest {
 protected:
  // A person walks in, stops at kExit and is gone; after `after` a new
  // detection stands there for two frames: does it start?
  bool StartsWhereAVisitEnded(std::chrono::seconds after) {
    Build();
    Awake();
    for (float dx = 0; dx <= 40; dx += 4) Detect({Person(Moved(kIn, dx))});
    EXPECT_EQ(Of(kind::kTrackStarted).size(), 1u);
    Frames(45, {});
    EXPECT_EQ(Of(kind::kTrackEnded).size(), 1u);
    Idle(after);
    Still(2);
    Moving();
    Frames(2, {Person(Moved(kIn, 41))});
    return Of(kind::kTrackStarted).size() == 2;
  }
  const img::Rect kIn{20, 10, 50, 80};
};

TEST_F(RecentTest, APersonWhereARecentVisitEndedHasMovedAtOnce) { EXPECT_TRUE(StartsWhereAVisitEnded(110s)); }

TEST_F(RecentTest, AVisitEndedOverTwoMinutesAgoMovesNobody) { EXPECT_FALSE(StartsWhereAVisitEnded(117s)); }

class BodyTest : public SettleTest {
 protected:
  void Build(Config cfg = {}) {
    cfg.pose = pose;
    SettleTest::Build(std::move(cfg));
  }
  // A person walking 4 px a frame: moved from its fourth frame on.
  void Walk(int n) {
    for (int i = 0; i < n; ++i, x += 4) Detect({Person(Moved(kBox, x))});
  }
  const img::Rect kBox{20, 10, 50, 80};
  float x = 0;
  std::shared_ptr<ScriptedPose> pose = std::make_shared<ScriptedPose>();
};

TEST_F(BodyTest, PoseRunsEveryTwoHundredMillisecondsUntilABodyIsFound) {
  pose->Set(Body(0.3f));  // mean under 0.35
  Build();
  Awake();
  Walk(3);
  EXPECT_EQ(pose->calls(), 0u) << "not moved yet";
  Walk(1);
  EXPECT_EQ(pose->calls(), 1u) << "first at the frame that moved";
  Walk(1);
  EXPECT_EQ(pose->calls(), 1u) << "100 ms later";
  Walk(1);
  ASSERT_EQ(pose->calls(), 2u);
  EXPECT_TRUE(Of(kind::kTrackStarted).empty());
  EXPECT_EQ(pose->Calls()[1].box, Moved(kBox, 20)) << "the pixel box on the SD picture";
  EXPECT_EQ(pose->Calls()[1].w, kW);
  pose->Set(Body(0.5f));
  Walk(2);
  EXPECT_EQ(pose->calls(), 3u);
  ASSERT_EQ(Of(kind::kTrackStarted).size(), 1u);
  Walk(10);
  EXPECT_EQ(pose->calls(), 3u) << "never again once found";
  EXPECT_EQ(cam->Stats().pose_runs, 3u);
}

TEST_F(BodyTest, AFailedOrNaNEstimateIsNoBody) {
  pose->Fail(true);
  Build();
  Awake();
  Walk(6);
  EXPECT_EQ(pose->calls(), 2u);
  pose->Fail(false);
  pose::Keypoints nan = Body(0.9f);
  nan[3].score = std::numeric_limits<float>::quiet_NaN();
  pose->Set(nan);
  Walk(2);
  EXPECT_EQ(pose->calls(), 3u);
  EXPECT_TRUE(Of(kind::kTrackStarted).empty());
}

TEST_F(BodyTest, NoPoseRunAtDegradeTwoNorForStillPeople) {
  pose->Set(Body(0.1f));
  Build();
  p->ForceDegrade(2);
  Awake();
  Walk(4);
  EXPECT_EQ(Of(kind::kTrackStarted).size(), 1u);
  EXPECT_EQ(pose->calls(), 0u);
}

TEST_F(BodyTest, StillPeopleStartWithoutMovementOrPose) {
  pose->Set(Body(0.1f));
  Config cfg;
  cfg.report_still_people = true;
  Build(cfg);
  Awake();
  Detect({Person(kBox)});
  Detect({Person(kBox)});
  EXPECT_EQ(Of(kind::kTrackStarted).size(), 1u);
  EXPECT_EQ(pose->calls(), 0u);
}

}  // namespace
}  // namespace tavrel::vision::pipeline
