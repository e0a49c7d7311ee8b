#include "zones/zone_state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "rules/schedule.h"
#include "zones/watch_match.h"

namespace tavrel::zones {
namespace {

const base::Zone& Berlin() {
  static const base::Zone zone = base::Zone::Named("Europe/Berlin");
  return zone;
}

// The instant of a Berlin wall time.
int64_t At(std::string_view date, int hour, int minute) {
  return Berlin().Instant(*rules::ParseDate(date), hour * 3600 + minute * 60);
}

ZoneDef Def(std::vector<OpenWindow> open, std::vector<DayException> exceptions = {}) {
  ZoneDef def;
  def.schedule = ZoneSchedule{std::move(open), std::move(exceptions)};
  return def;
}

struct ScheduleCase {
  const char* what;
  int64_t at;
  StateSource want;
};

// 2025-03-30 (Sunday) is the night clocks go forward in Berlin; 2025-10-26
// (Sunday) the night they go back.
TEST(ScheduleStateTest, WindowsDaysAndExceptionsInLocalTime) {
  const StateSource open{"open", "schedule"}, closed{"closed", "schedule"};
  const ZoneDef friday_night = Def({{{5}, "22:00", "06:00"}});
  const ZoneDef saturday_night = Def({{{6}, "22:00", "06:00"}});
  const ZoneDef monday_all_day = Def({{{1}, "08:00", "08:00"}});
  const ZoneDef office = Def({{{}, "08:00", "18:00"}}, {{"2025-10-25", "supervised"}, {"2025-10-26", "open"}});
  struct Row {
    const char* what;
    const ZoneDef& def;
    int64_t at;
    StateSource want;
  };
  const ZoneDef empty;
  const std::vector<Row> rows = {
      {"empty schedule", empty, At("2025-03-30", 12, 0), closed},
      {"Friday 23:00", friday_night, At("2025-03-28", 23, 0), open},
      {"Saturday 05:59", friday_night, At("2025-03-29", 5, 59), open},
      {"Saturday 06:00", friday_night, At("2025-03-29", 6, 0), closed},
      {"Saturday 23:00", friday_night, At("2025-03-29", 23, 0), closed},
      {"Friday 21:59", friday_night, At("2025-03-28", 21, 59), closed},
      {"overnight into summer time, 01:30", saturday_night, At("2025-03-30", 1, 30), open},
      {"overnight into summer time, 05:59", saturday_night, At("2025-03-30", 5, 59), open},
      {"overnight into summer time, 06:00", saturday_night, At("2025-03-30", 6, 0), closed},
      {"Sunday 23:00 is not Saturday's", saturday_night, At("2025-03-30", 23, 0), closed},
      {"equal times, Monday 00:00", monday_all_day, At("2025-03-31", 0, 0), open},
      {"equal times, Monday 23:59", monday_all_day, At("2025-03-31", 23, 59), open},
      {"equal times, Tuesday", monday_all_day, At("2025-04-01", 12, 0), closed},
      {"exception inside a window", office, At("2025-10-25", 9, 0), {"supervised", "exception"}},
      {"exception by local day, late evening", office, At("2025-10-25", 23, 30), {"supervised", "exception"}},
      {"next local day while UTC is still the 25th", office, At("2025-10-26", 0, 30), {"open", "exception"}},
      {"no exception the day after", office, At("2025-10-27", 9, 0), open},
      {"outside the window the day after", office, At("2025-10-27", 19, 0), closed},
  };
  for (const Row& r : rows) EXPECT_EQ(ScheduleState(r.def.schedule, r.at, Berlin()), r.want) << r.what;
  // The local day is Berlin's, not UTC's: 00:30 on the 26th is 22:30 UTC on
  // the 25th.
  EXPECT_EQ(At("2025-10-26", 0, 30) % 86400000, (22 * 60 + 30) * 60000);
}

TEST(ZoneStateAtTest, ManualFirstThenScheduleThenDuty) {
  const int64_t now = At("2025-10-26", 2, 30);  // the repeated hour
  const ZoneDef closed = Def({});
  const ZoneDef open_now = Def({{{}, "00:00", "00:00"}});
  const ZoneDef supervised_today = Def({{{}, "00:00", "00:00"}}, {{"2025-10-26", "supervised"}});
  const Duty on_duty{"per_1", "cpt_1", "chk_1", now - 1000, now + 60000};
  const Duty later{"per_2", "cpt_1", "chk_2", now + 1, now + 90000};
  const Duty ended{"per_3", "cpt_1", "chk_3", now - 5000, now};
  constexpr int64_t kFar = std::numeric_limits<int64_t>::max();
  struct Row {
    const char* what;
    std::optional<Override> manual;
    std::vector<Duty> duty;
    const ZoneDef& def;
    ZoneState want;
  };
  const std::vector<Row> rows = {
      {"schedule alone", std::nullopt, {}, closed, {"closed", "schedule", 0}},
      {"manual without end", Override{"open", 0}, {}, closed, {"open", "manual", 0}},
      {"manual until later", Override{"open", now + 1}, {}, closed, {"open", "manual", now + 1}},
      {"manual ending now is over", Override{"open", now}, {}, closed, {"closed", "schedule", 0}},
      {"manual run out", Override{"open", now - 1}, {}, closed, {"closed", "schedule", 0}},
      {"manual to the end of time", Override{"closed", kFar}, {}, open_now, {"closed", "manual", kFar}},
      {"manual closed and duty", Override{"closed", 0}, {on_duty}, open_now, {"supervised", "duty", now + 60000}},
      {"duty turns closed into supervised", std::nullopt, {on_duty}, closed, {"supervised", "duty", now + 60000}},
      {"duty not yet begun", std::nullopt, {later}, closed, {"closed", "schedule", 0}},
      {"duty ending now", std::nullopt, {ended}, closed, {"closed", "schedule", 0}},
      {"duty leaves open alone", std::nullopt, {on_duty}, open_now, {"open", "schedule", 0}},
      {"duty leaves an exception alone", std::nullopt, {on_duty}, supervised_today, {"supervised", "exception", 0}},
      {"manual open beats duty", Override{"open", 0}, {on_duty}, closed, {"open", "manual", 0}},
      {"the later spell's end",
       Override{"closed", now + 70000},
       {on_duty, Duty{"per_4", "", "", now - 1, now + 80000}},
       closed,
       {"supervised", "duty", now + 80000}},
  };
  for (const Row& r : rows) EXPECT_EQ(ZoneStateAt(r.manual, r.duty, now, Berlin(), r.def), r.want) << r.what;
}

TEST(RuntimeTest, RoundTripAndPartialDecoding) {
  Runtime rt;
  rt.override = Override{"closed", 0, 5, {{"role", "owner"}, {"name", "Ann"}}};
  rt.duty = {Duty{"per_1", "cpt_1", "chk_1", 1, 2}};
  const std::string text = RuntimeText(rt);
  EXPECT_EQ(text,
            R"({"override":{"state":"closed","at_ms":5,"by":{"name":"Ann","role":"owner"}},)"
            R"("duty":[{"person_id":"per_1","point_id":"cpt_1","checkin_id":"chk_1","since_ms":1,"until_ms":2}]})");
  bool ok = false;
  EXPECT_EQ(DecodeRuntime(text, &ok), rt);
  EXPECT_TRUE(ok);
  EXPECT_EQ(RuntimeText(Runtime{}), "{}");

  // What decodes is kept.
  Runtime part = DecodeRuntime(R"({"override":{"state":7},"duty":[{"since_ms":"x"},{"person_id":"per_2"}]})", &ok);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(part.override);
  ASSERT_EQ(part.duty.size(), 1u);
  EXPECT_EQ(part.duty[0].person_id, "per_2");
  for (const char* bad : {"", "[]", "{", "null"}) {
    EXPECT_EQ(DecodeRuntime(bad, &ok), Runtime{}) << bad;
    EXPECT_FALSE(ok) << bad;
  }
}

TEST(RuleActiveTest, ByModeAndZoneState) {
  const int64_t t = At("2025-03-30", 3, 30);  // just after the clocks went forward
  ZoneDef def = Def({});                      // closed all day
  WatchRule closed_rule, open_rule, always_rule, custom_rule, custom_empty;
  open_rule.schedule.mode = "open";
  always_rule.schedule.mode = "always";
  custom_rule.schedule = RuleSchedule{"custom", rules::Schedule{.from = "03:00", .to = "04:00"}};
  custom_empty.schedule = RuleSchedule{"custom", std::nullopt};
  const Runtime none;
  Runtime duty;
  duty.duty = {Duty{"per_1", "", "", t - 1, t + 1}};
  EXPECT_TRUE(RuleActive(def, none, closed_rule, t, Berlin()));
  EXPECT_FALSE(RuleActive(def, none, open_rule, t, Berlin()));
  EXPECT_FALSE(RuleActive(def, duty, closed_rule, t, Berlin())) << "supervised by someone on duty";
  EXPECT_FALSE(RuleActive(def, duty, open_rule, t, Berlin()));
  EXPECT_TRUE(RuleActive(def, duty, always_rule, t, Berlin()));
  EXPECT_TRUE(RuleActive(def, none, custom_rule, t, Berlin()));
  EXPECT_FALSE(RuleActive(def, none, custom_rule, At("2025-03-30", 4, 0), Berlin()));
  EXPECT_FALSE(RuleActive(def, none, custom_empty, t, Berlin()));
  Runtime opened;
  opened.override = Override{"open", 0};
  EXPECT_TRUE(RuleActive(def, opened, open_rule, t, Berlin()));
  EXPECT_FALSE(RuleActive(def, opened, closed_rule, t, Berlin()));
  WatchRule off = always_rule;
  off.enabled = false;
  EXPECT_FALSE(RuleActive(def, none, off, t, Berlin()));
  def.enabled = false;
  EXPECT_FALSE(RuleActive(def, none, always_rule, t, Berlin()));
}

TEST(MatchTest, ObjectsPeopleAndRecognition) {
  ZoneDef plain, exempting, no_grace;
  exempting.exempt_groups = {"grp_staff"};
  no_grace.recognition_grace_seconds = 0;
  auto rule_of = [](Objects objects) {
    WatchRule r;
    r.objects = std::move(objects);
    return r;
  };
  const WatchRule any = rule_of({People{"any", {}}, std::nullopt, std::nullopt});
  const WatchRule known = rule_of({People{"known", {}}, std::nullopt, std::nullopt});
  const WatchRule unknown = rule_of({People{"unknown", {}}, std::nullopt, std::nullopt});
  const WatchRule groups = rule_of({People{"groups", {"grp_kids"}}, std::nullopt, std::nullopt});
  const WatchRule pets = rule_of({std::nullopt, Labels{{"dog", "cat"}}, std::nullopt});
  const WatchRule cars = rule_of({std::nullopt, std::nullopt, Labels{{"car"}}});
  const TrackFacts someone{"person_any", "person", "", {}};
  const TrackFacts stranger{"person_unknown", "person", "", {}};
  const TrackFacts kid{"person_known", "person", "per_1", {"grp_kids"}};
  const TrackFacts staff{"person_known", "person", "per_2", {"grp_staff", "grp_kids"}};
  const TrackFacts dog{"animal", "dog", "", {}};
  const TrackFacts horse{"animal", "horse", "", {}};
  const TrackFacts car{"vehicle", "car", "", {}};
  const TrackFacts crossing{"line_crossed", "person", "", {}};
  const MatchResult yes{true, false}, no{false, false}, wait{false, true}, yes_wait{true, true};
  struct Row {
    const char* what;
    const ZoneDef& def;
    const WatchRule& rule;
    const TrackFacts& track;
    MatchResult want;
  };
  const std::vector<Row> rows = {
      {"any, undecided, no exempt groups", plain, any, someone, yes},
      {"any, undecided, exempt groups", exempting, any, someone, yes_wait},
      {"any, exempt member", exempting, any, staff, no},
      {"any, known", exempting, any, kid, yes},
      {"known, known", plain, known, kid, yes},
      {"known, stranger", plain, known, stranger, no},
      {"known, undecided", plain, known, someone, no},
      {"groups, member", plain, groups, kid, yes},
      {"groups, exempt member", exempting, groups, staff, no},
      {"groups, stranger", plain, groups, stranger, no},
      {"unknown, stranger", plain, unknown, stranger, yes},
      {"unknown, undecided, default grace", plain, unknown, someone, wait},
      {"unknown, undecided, no grace", no_grace, unknown, someone, yes},
      {"unknown, known", plain, unknown, kid, no},
      {"pets, dog", plain, pets, dog, yes},
      {"pets, horse", plain, pets, horse, no},
      {"pets, person", plain, pets, someone, no},
      {"people, dog", plain, any, dog, no},
      {"cars, car", plain, cars, car, yes},
      {"pets, car", plain, pets, car, no},
      {"other kinds", plain, any, crossing, no},
  };
  for (const Row& r : rows) EXPECT_EQ(Match(r.def, r.rule, r.track), r.want) << r.what;
}

TEST(DefaultRuleTest, PeopleEnteringWhileClosedWithTheZonesActions) {
  ZoneDef def;
  def.repeat_seconds = 0;
  def.actions = {rules::Action{.kind = "sound"}};
  const WatchRule r = DefaultRule(def);
  EXPECT_EQ(r.id, "");
  ASSERT_TRUE(r.objects.people);
  EXPECT_EQ(r.objects.people->who, "any");
  EXPECT_EQ(r.condition.kind, "enter");
  EXPECT_EQ(r.schedule.mode, "closed");
  EXPECT_EQ(r.actions, def.actions);
  EXPECT_EQ(r.repeat_seconds, 0);
}

}  // namespace
}  // namespace tavrel::zones
