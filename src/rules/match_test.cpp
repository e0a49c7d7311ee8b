#include "rules/match.h"

#include <gtest/gtest.h>

#include "rules/test_support.h"

namespace tavrel::rules {
namespace {

Rule RuleOf(std::string kind) {
  Rule r;
  r.id = "rule_00000000000000aa";
  r.enabled = true;
  r.trigger.kind = std::move(kind);
  return r;
}

Occurrence Occ(std::string kind, std::string person = "", std::vector<std::string> groups = {}) {
  Occurrence o;
  o.kind = std::move(kind);
  o.did = "cam1";
  o.person_id = std::move(person);
  o.groups = std::move(groups);
  return o;
}

TEST(MatchTest, DetectionMatchers) {
  Rule animal = RuleOf("animal");
  Occurrence dog = Occ("animal"), horse = Occ("animal");
  dog.label = "dog", horse.label = "horse";
  EXPECT_TRUE(Matches(animal, dog));
  EXPECT_FALSE(Matches(animal, horse));
  animal.trigger.labels = {"horse", "cow"};
  EXPECT_TRUE(Matches(animal, horse));
  EXPECT_FALSE(Matches(animal, dog));

  Rule vehicle = RuleOf("vehicle");
  Occurrence bus = Occ("vehicle");
  bus.label = "bus";
  EXPECT_TRUE(Matches(vehicle, bus));
  vehicle.trigger.labels = {"car"};
  EXPECT_FALSE(Matches(vehicle, bus));

  const Occurrence known = Occ("person_known", "per_1", {"grp_a"});
  const Occurrence unknown = Occ("person_unknown");
  const Occurrence unresolved = Occ("person_unresolved");
  Rule any = RuleOf("person_any");
  EXPECT_FALSE(Matches(any, known));  // the engine raises its own person_any
  EXPECT_TRUE(Matches(any, Occ("person_any")));
  any.trigger.group_ids = {"grp_a"};
  EXPECT_TRUE(Matches(any, known));
  EXPECT_FALSE(Matches(any, unknown));
  EXPECT_FALSE(Matches(any, unresolved));
  Rule any_excl = RuleOf("person_any");
  any_excl.trigger.exclude_group_ids = {"grp_x"};
  any_excl.trigger.include_unresolved = true;
  EXPECT_TRUE(Matches(any_excl, unknown));
  EXPECT_TRUE(Matches(any_excl, unresolved));

  Rule stranger = RuleOf("person_unknown");
  stranger.trigger.exclude_group_ids = {"grp_a"};
  EXPECT_TRUE(Matches(stranger, unknown));
  Occurrence as_stranger = known;
  as_stranger.alert_as_stranger = true;
  EXPECT_FALSE(Matches(stranger, as_stranger));  // excluded by group
  as_stranger.groups = {"grp_b"};
  EXPECT_TRUE(Matches(stranger, as_stranger));
  EXPECT_FALSE(Matches(stranger, unresolved));
  stranger.trigger.include_unresolved = true;
  EXPECT_TRUE(Matches(stranger, unresolved));

  Rule loiter = RuleOf("loitering");
  Occurrence mine = Occ("loitering"), theirs = Occ("loitering");
  mine.rule_id = loiter.id, theirs.rule_id = "rule_00000000000000bb";
  EXPECT_TRUE(Matches(loiter, mine));
  EXPECT_FALSE(Matches(loiter, theirs));

  Rule zoned = RuleOf("person_any");
  zoned.zones = {"porch"};
  Occurrence in_zone = Occ("person_any"), nowhere = Occ("person_any");
  in_zone.zones = {"yard", "porch"};
  EXPECT_TRUE(Matches(zoned, in_zone));
  EXPECT_FALSE(Matches(zoned, nowhere));
  zoned.cameras = {"cam2"};
  EXPECT_FALSE(Matches(zoned, in_zone));
  Rule off = RuleOf("person_any");
  off.enabled = false;
  EXPECT_FALSE(Matches(off, Occ("person_any")));
}

TEST(MatchTest, LockAndCheckinMatchers) {
  Rule lock = RuleOf("lock_touched");
  lock.trigger.lock_ids = {"lock_1"};
  Occurrence touched = Occ("lock_touched", "per_1");
  touched.lock_id = "lock_1";
  EXPECT_TRUE(MatchesLock(lock, touched));
  touched.lock_id = "lock_2";
  EXPECT_FALSE(MatchesLock(lock, touched));
  EXPECT_FALSE(MatchesLock(lock, Occ("lock_moved")));
  EXPECT_FALSE(MatchesLock(RuleOf("person_any"), Occ("person_any")));
  EXPECT_TRUE(MatchesLock(RuleOf("smoke_alarm"), Occ("smoke_alarm")));

  Rule checkin = RuleOf("checkin");
  checkin.cameras = {"cam9"};
  Occurrence c = Occ("checkin", "per_1");
  c.cameras = {"cam9"};
  c.checkin_kind = "in";
  c.method = "door";
  c.point_id = "cpt_1";
  EXPECT_TRUE(MatchesCheckin(checkin, c));  // through the point's other camera
  checkin.trigger.methods = {"gesture"};
  EXPECT_FALSE(MatchesCheckin(checkin, c));
  checkin.trigger.methods.clear();
  checkin.trigger.point_ids = {"cpt_2"};
  EXPECT_FALSE(MatchesCheckin(checkin, c));
  Rule last_out = RuleOf("checkin.last_out");
  EXPECT_FALSE(MatchesCheckin(last_out, c));
  c.checkin_kind = "out";
  EXPECT_TRUE(MatchesCheckin(last_out, c));
  EXPECT_TRUE(MatchesCheckin(RuleOf("checkin.first_of_day"), c));
  EXPECT_FALSE(MatchesCheckin(RuleOf("checkin.missing"), c));
}

TEST(MatchTest, WhoFilters) {
  Trigger t;
  EXPECT_TRUE(Admits(t, "", {}));
  t.exclude_group_ids = {"grp_x"};
  EXPECT_TRUE(Admits(t, "", {}));
  EXPECT_FALSE(Admits(t, "per_1", {"grp_x"}));
  t.person_ids = {"per_1"};
  EXPECT_FALSE(Admits(t, "", {}));
  EXPECT_TRUE(Admits(t, "per_1", {}));
  EXPECT_FALSE(Admits(t, "per_2", {"grp_y"}));
  t.group_ids = {"grp_y"};
  EXPECT_TRUE(Admits(t, "per_2", {"grp_y"}));
  EXPECT_TRUE(InScope(t, "per_1", {}, ""));
  t.point_ids = {"cpt_1"};
  EXPECT_TRUE(InScope(t, "per_1", {}, "cpt_1"));
  EXPECT_FALSE(InScope(t, "per_1", {}, "cpt_2"));
}

TEST(MatchTest, DueWaitsForTheScheduleAndTheCooldown) {
  base::Zone utc;
  Rule r = RuleOf("person_any");
  r.cooldown_seconds = 120;
  const int64_t last = testing::At(utc, "2025-01-10 10:00");
  EXPECT_TRUE(Due(r, last, utc, 0));
  EXPECT_FALSE(Due(r, last + 119'000, utc, last));
  EXPECT_TRUE(Due(r, last + 120'000, utc, last));
  r.cooldown_seconds = 0;
  EXPECT_TRUE(Due(r, last, utc, last));
  Schedule night;
  night.from = "22:00", night.to = "06:00";
  r.schedule = night;
  EXPECT_FALSE(Due(r, last, utc, 0));
  r.cooldown_seconds = INT64_MAX;  // a stored definition may hold anything
  EXPECT_FALSE(Due(r, testing::At(utc, "2025-01-10 23:00"), utc, last));
}

}  // namespace
}  // namespace tavrel::rules
