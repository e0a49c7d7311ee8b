// People and vehicles around a lock, frame by frame on painted scenes.
#include <gtest/gtest.h>

#include "vision/geom/geom_testing.h"
#include "vision/lock/lock_steps.h"
#include "vision/lock/lock_testing.h"

namespace tavrel::lock {
namespace {

using namespace std::chrono_literals;
using testing::ObjectLock;
using testing::Person;
using testing::PersonBeside;
using testing::Rig;
using testing::Thing;
using testing::ZoneLock;

constexpr Rect kBox{0.4f, 0.4f, 0.5f, 0.6f};

// A person 0.5 of the picture high, m metres to the right of the lock box.
Track At(double m, uint64_t id = 1) { return Person(id, PersonBeside(kBox, m, 0.5f, 320, 180)); }

TEST(PeopleTest, NearWithHysteresisAndContactThatStartsCloseAndHolds) {
  Rig rig;
  Lock l = ObjectLock("a", kBox);
  l.near_meters = 0.5f;
  rig.Set({l});
  struct Step {
    double m;
    bool near, contact;
  } steps[] = {
      {0.6, false, false}, {0.499, true, false}, {0.74, true, false}, {0.76, false, false}, {0.6, false, false},
      {0.2, true, false},  {0.14, true, true},   {0.39, true, true},  {0.41, true, false},  {0.2, true, false},
  };
  for (const Step& s : steps) {
    rig.Frame(100, {At(s.m)});
    EXPECT_EQ(rig.monitor.state("a")->near.at(1), s.near) << s.m;
    EXPECT_EQ(rig.monitor.state("a")->contact.at(1), s.contact) << s.m;
  }
}

TEST(PeopleTest, OneSecondOfContactTouchesOncePerTrack) {
  Rig rig;
  Lock l = ObjectLock("a", kBox);
  l.near_meters = 0.5f;
  l.touched = true;
  rig.Set({l});
  rig.Frame(0, {At(0.1)});
  for (int i = 0; i < 3; ++i) rig.Frame(250, {At(0.1)});
  EXPECT_EQ(rig.Count(EventKind::kTouched), 0u);  // 0.75 s
  rig.Frame(250, {At(0.1)});
  ASSERT_EQ(rig.events.size(), 1u);
  EXPECT_EQ(rig.events[0], (Event{EventKind::kTouched, "a", 1, "", rig.now_ms, 0, 0}));
  // Out of contact and back: the same track touches only once.
  rig.Frame(250, {At(1)});
  for (int i = 0; i < 8; ++i) rig.Frame(250, {At(0.1)});
  // Another person does touch.
  for (int i = 0; i < 5; ++i) rig.Frame(250, {At(0.1), At(0, 2)});
  EXPECT_EQ(rig.Count(EventKind::kTouched), 2u);
  EXPECT_EQ(rig.events.back().track_id, 2u);
}

TEST(PeopleTest, ZoneEnteredOnTheThirdConsecutiveFrameOnce) {
  Rig rig;
  Lock z = ZoneLock("z", {0.2f, 0.2f, 0.6f, 0.8f});
  z.polygon = {{0.2f, 0.2f}, {0.6f, 0.2f}, {0.6f, 0.8f}, {0.2f, 0.8f}};
  z.entered = true;
  rig.Set({z});
  const Track in = Person(3, testing::Standing(0.4f, 0.7f, 0.4f));
  const Track out = Person(3, testing::Standing(0.8f, 0.7f, 0.4f));
  rig.Frame(100, {in});
  rig.Frame(100, {in});
  rig.Frame(100, {out});
  rig.Frame(100, {in});
  rig.Frame(100, {in});
  EXPECT_TRUE(rig.events.empty());
  rig.Frame(100, {in});
  ASSERT_EQ(rig.events.size(), 1u);
  EXPECT_EQ(rig.events[0].kind, EventKind::kZoneEntered);
  EXPECT_EQ(rig.events[0].track_id, 3u);
  for (int i = 0; i < 5; ++i) rig.Frame(100, {i % 2 ? in : out});
  for (int i = 0; i < 5; ++i) rig.Frame(100, {in});
  EXPECT_EQ(rig.events.size(), 1u);
  EXPECT_EQ(rig.monitor.state("z")->state, State::kUnknown);  // zones never get a verdict
}

TEST(PeopleTest, ZonesDrawnAsShapesAreAskedThroughTheirCompiledRegion) {
  namespace gt = vision::geom::testing;
  Rig rig;
  // An ellipse inside its bounds box: the box's corner is not in the zone.
  Lock z = ZoneLock("z", {0.2f, 0.2f, 0.6f, 0.8f});
  z.zone = gt::ZoneOf({gt::Ellipse(0.4, 0.5, 0.2, 0.3)}).Compile();
  z.entered = true;
  rig.Set({z});
  const Track corner = Person(1, testing::Standing(0.22f, 0.78f, 0.4f));
  const Track centre = Person(2, testing::Standing(0.4f, 0.6f, 0.4f));
  for (int i = 0; i < 4; ++i) rig.Frame(100, {corner, centre});
  ASSERT_EQ(rig.events.size(), 1u);
  EXPECT_EQ(rig.events[0].track_id, 2u);
}

TEST(PeopleTest, LoiteringCountsThroughShortStepsAwayAndRestartsAfterLongOnes) {
  struct Case {
    const char* name;
    int away_s;
    int fired_at_s;  // seconds of presence (after the step away) when it fires
  } cases[] = {{"4 s away", 4, 15}, {"6 s away", 6, 30}};
  for (const Case& c : cases) {
    Rig rig;
    Lock z = ZoneLock("z", {0.2f, 0.2f, 0.6f, 0.8f});
    z.loiter = 30s;
    rig.Set({z});
    const Track in = Person(3, testing::Standing(0.4f, 0.7f, 0.4f));
    const Track out = Person(3, testing::Standing(0.8f, 0.7f, 0.4f));
    rig.Frame(0, {in});
    for (int i = 0; i < 15; ++i) rig.Frame(1'000, {in});
    for (int i = 0; i < c.away_s; ++i) rig.Frame(1'000, {out});
    int fired = 0;
    for (int i = 1; i <= 40 && fired == 0; ++i) {
      rig.Frame(1'000, {in});
      if (rig.Count(EventKind::kLoitering) > 0) fired = i;
    }
    EXPECT_EQ(fired, c.fired_at_s) << c.name;
  }
}

TEST(PeopleTest, AMovingCarCoversTheObjectAndAParkedOneDoesNot) {
  Rig rig;
  // A chair: a car on it is not the object itself.
  Lock l = ObjectLock("a", kBox, "chair");
  l.occluded = true;
  l.occluded_for = 1s;
  rig.Set({l});
  // Parked over the lock box from the start: never seen moving.
  for (int i = 0; i < 20; ++i) rig.Frame(200, {Thing(5, "car", {0.35f, 0.35f, 0.55f, 0.65f})});
  EXPECT_FALSE(rig.monitor.state("a")->was_covered);
  EXPECT_EQ(rig.Count(EventKind::kOccluded), 0u);
  // Driving across it.
  for (int i = 0; i < 8; ++i) {
    const float x = 0.2f + 0.04f * float(i);
    rig.Frame(200, {Thing(6, "car", {x, 0.35f, x + 0.2f, 0.65f})});
  }
  EXPECT_TRUE(rig.monitor.state("a")->was_covered);
  ASSERT_EQ(rig.Count(EventKind::kOccluded), 1u);
  EXPECT_EQ(rig.events.back().track_id, 6u);
  // Stopped there: covering until 5 s after its last move, then the lock
  // settles for a second with the absence forgotten.
  const Rect stopped{0.48f, 0.35f, 0.68f, 0.65f};  // where it last moved to
  for (int i = 0; i < 24; ++i) rig.Frame(200, {Thing(6, "car", stopped)});
  EXPECT_TRUE(rig.monitor.state("a")->was_covered);
  rig.Frame(200, {Thing(6, "car", stopped)});
  EXPECT_FALSE(rig.monitor.state("a")->was_covered);
  EXPECT_EQ(rig.monitor.state("a")->settle_until_ms, rig.now_ms + 1'000);
}

TEST(PeopleTest, KnownPeopleCoverWithoutBeingOccludersUnlessTheFamilyCounts) {
  for (const bool family : {false, true}) {
    Rig rig;
    Lock l = ObjectLock("a", kBox);
    l.occluded = true;
    l.occluded_for = 1s;
    l.include_family = family;
    rig.Set({l});
    const Track known = Person(4, {0.38f, 0.3f, 0.52f, 0.62f}, /*known=*/true);
    for (int i = 0; i < 10; ++i) rig.Frame(200, {known});
    EXPECT_TRUE(rig.monitor.state("a")->was_covered) << family;
    EXPECT_EQ(rig.Count(EventKind::kOccluded), family ? 1u : 0u) << family;
    if (family) {
      EXPECT_EQ(rig.events.back().person_id, known.person_id);
    }
  }
}

TEST(PeopleTest, OcclusionIsReportedOncePerOcclusionAndReArmsAfterTwoClearSeconds) {
  Rig rig;
  Lock l = ObjectLock("a", kBox);
  l.occluded = true;  // occluded_for 0: 10 s
  rig.Set({l});
  const Track p = Person(4, {0.38f, 0.3f, 0.52f, 0.62f});
  rig.Frame(0, {p});
  for (int i = 0; i < 49; ++i) rig.Frame(200, {p});
  EXPECT_EQ(rig.Count(EventKind::kOccluded), 0u);  // 9.8 s
  rig.Frame(200, {p});
  EXPECT_EQ(rig.Count(EventKind::kOccluded), 1u);
  for (int i = 0; i < 9; ++i) rig.Frame(200);  // 1.8 s clear
  for (int i = 0; i < 5; ++i) rig.Frame(200, {p});
  EXPECT_EQ(rig.Count(EventKind::kOccluded), 1u);
  for (int i = 0; i < 10; ++i) rig.Frame(200);  // 2 s clear
  for (int i = 0; i < 50; ++i) rig.Frame(200, {p});
  EXPECT_EQ(rig.Count(EventKind::kOccluded), 2u);
}

TEST(PeopleTest, SomeoneNearIsNotedForLaterDisplacements) {
  Rig rig;
  rig.Set({ObjectLock("a", kBox), ObjectLock("p", kBox, "person")});
  const int64_t set = rig.now_ms;
  rig.Frame(1'000, {At(3)});
  EXPECT_EQ(rig.monitor.state("a")->last_near_ms, set);
  rig.Frame(1'000, {At(1.4)});
  EXPECT_EQ(rig.monitor.state("a")->last_near_ms, rig.now_ms);
  EXPECT_TRUE(rig.monitor.state("a")->Interacted(rig.now_ms + 60'000));
  EXPECT_FALSE(rig.monitor.state("a")->Interacted(rig.now_ms + 60'001));
  EXPECT_FALSE(rig.monitor.state("a")->Interacted(0));
  // A person detection without a track counts too, except for a person lock.
  rig.Frame(1'000, {}, {testing::Detection("person", PersonBeside(kBox, 1, 0.5f, 320, 180))});
  EXPECT_EQ(rig.monitor.state("a")->last_near_ms, rig.now_ms);
  EXPECT_EQ(rig.monitor.state("p")->last_near_ms, rig.now_ms - 1'000);
}

TEST(PeopleTest, VehicleTablesStartOverBeyondSixtyFourEntries) {
  Rig rig;
  Lock l = ObjectLock("a", kBox);
  rig.Set({l});
  std::vector<Track> cars;
  for (uint64_t i = 1; i <= 200; ++i) cars.push_back(Thing(i, "car", kBox));
  rig.Frame(100, cars);
  EXPECT_LE(rig.monitor.state("a")->vehicles.size(), kMaxVehicles + 1);
}

}  // namespace
}  // namespace tavrel::lock
