#include "store/stats.h"

#include <gtest/gtest.h>

#include "store/test_fixture.h"

namespace tavrel::store {
namespace {

using Strings = std::vector<std::string>;

constexpr int64_t kHour = 3'600'000;
constexpr int64_t kDay = 24 * kHour;
// 2024-03-31 00:00 UTC, a Sunday; Berlin moves its clocks from 02:00 to
// 03:00 local at 01:00 UTC that day.
constexpr int64_t kMar31 = 19'813 * kDay;

class StatsTest : public testing::StoreTest {
 protected:
  // A displayed event, or with merged/unseen a row that does not count.
  void Shown(const std::string& id, int64_t start, const std::string& kind = "person_any",
             const std::string& people = "[]", int64_t unknown = 0, const std::string& kinds = "[]",
             const std::string& did = "c1") {
    Exec("INSERT INTO events (id, kind, did, start_ms, end_ms, updated_ms, review_kind, review_people, "
         "review_unknown, review_kinds) VALUES (?, 'person_any', ?, ?, ?, 0, ?, ?, ?, ?)",
         id, did, start, start, kind, people, unknown, kinds);
  }
  void Incident(const std::string& id, const std::string& subject, int64_t opened, const std::string& state,
                int64_t acked_ms = 0, const std::string& data = "{}", const std::string& did = "c1",
                const std::string& verdict = "", int64_t severity = 2) {
    Exec("INSERT INTO incidents (id, subject_kind, did, state, opened_ms, acked_ms, data, verdict, severity) "
         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
         id, subject, did, state, opened, acked_ms, data, OptText{verdict}, severity);
  }
};

TEST(ZoneShifts, ReadTheTimeZoneDatabase) {
  auto berlin = ZoneShifts("Europe/Berlin", kMar31, kMar31 + kDay);
  ASSERT_EQ(berlin.size(), 2u);
  EXPECT_EQ(berlin[0].from_ms, kMar31);
  EXPECT_EQ(berlin[0].offset_ms, kHour);
  EXPECT_EQ(berlin[1].from_ms, kMar31 + kHour);
  EXPECT_EQ(berlin[1].offset_ms, 2 * kHour);

  // A whole year west of Greenwich: two changes, negative offsets.
  auto york = ZoneShifts("America/New_York", 19'723 * kDay, 20'088 * kDay);  // 2024
  ASSERT_EQ(york.size(), 3u);
  EXPECT_EQ(york[0].offset_ms, -5 * kHour);
  EXPECT_EQ(york[1].offset_ms, -4 * kHour);
  EXPECT_EQ(york[2].offset_ms, -5 * kHour);

  EXPECT_GT(ZoneShifts("Europe/Berlin", 0, INT64_MAX).size(), 100u);  // ends with the database
  auto utc = ZoneShifts("UTC", 0, INT64_MAX);
  ASSERT_EQ(utc.size(), 1u);
  EXPECT_EQ(utc[0].offset_ms, 0);
  for (const char* bad : {"Mars/Olympus", "", "../../etc/passwd", "Europe/"}) {
    EXPECT_THROW(ZoneShifts(bad, 0, kDay), Error) << bad;
  }
}

TEST_F(StatsTest, LocalDaysAndHoursFollowTheOffsetOfEachInstant) {
  Shown("evt_before", kMar31 + kHour - 60'000);  // 01:59 local
  Shown("evt_after", kMar31 + kHour + 60'000);   // 03:01 local
  StatsScope scope{.from_ms = kMar31, .to_ms = kMar31 + kDay};
  scope.shifts = ZoneShifts("Europe/Berlin", scope.from_ms, scope.to_ms);

  auto hours = StatsHours(*store_, scope);
  ASSERT_EQ(hours.size(), 2u);
  EXPECT_EQ(hours[0].weekday, 6);
  EXPECT_EQ(hours[0].hour, 1);
  EXPECT_EQ(hours[1].hour, 3);
  auto days = StatsDays(*store_, scope);
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days[0].day, 19'813);
  EXPECT_EQ(days[0].events, 2);

  scope.shifts.clear();  // UTC
  hours = StatsHours(*store_, scope);
  ASSERT_EQ(hours.size(), 2u);
  EXPECT_EQ(hours[0].hour, 0);
  EXPECT_EQ(hours[1].hour, 1);

  // One offset moves the day: 23:30 UTC is the next day in Berlin.
  Shown("evt_late", kMar31 + kDay - 30 * 60'000, "vehicle");
  scope.shifts = {{0, 2 * kHour}};
  days = StatsDays(*store_, scope);
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days[1].day, 19'814);
  EXPECT_EQ(days[1].kind, "vehicle");
}

TEST_F(StatsTest, GroupsCountPeopleKindsAndNights) {
  Shown("evt_1", 22 * kHour, "person_known", "[\"per_1\"]", 0, "[\"person_known\",\"vehicle\"]");
  Shown("evt_2", 6 * kHour, "person_known", "[\"per_1\",\"per_2\"]", 1, "[\"person_known\"]");
  Shown("evt_3", 5 * kHour, "person_unknown", "[]", 2, "[\"animal\",\"vehicles\"]");
  Shown("evt_4", 12 * kHour, "person_known", "[]", 0, "[\"VEHICLE\"]", "c2");
  Shown("evt_merged", 12 * kHour, "person_known");
  Exec("UPDATE events SET merged_into = 'evt_1' WHERE id = 'evt_merged'");
  Exec("INSERT INTO events (id, kind, did, start_ms, end_ms, updated_ms) VALUES ('evt_unseen', 'x', 'c1', 1, 1, 1)");

  auto groups = StatsGroups(*store_, {.from_ms = 0, .to_ms = kDay});
  ASSERT_EQ(groups.size(), 3u);
  const KindCount& known = groups[0];
  EXPECT_EQ(known.did, "c1");
  EXPECT_EQ(known.kind, "person_known");
  EXPECT_EQ(known.events, 2);
  EXPECT_EQ(known.with_known, 2);
  EXPECT_EQ(known.with_unknown, 1);
  EXPECT_EQ(known.unknown_people, 1);
  EXPECT_EQ(known.several, 1);
  EXPECT_EQ(known.vehicle, 1);
  EXPECT_EQ(known.animal, 0);
  EXPECT_EQ(known.night, 1);  // 22:00 is night, 06:00 is not
  const KindCount& unknown = groups[1];
  EXPECT_EQ(unknown.kind, "person_unknown");
  EXPECT_EQ(unknown.several, 1);
  EXPECT_EQ(unknown.unknown_people, 2);
  EXPECT_EQ(unknown.vehicle, 0);  // "vehicles" is another kind
  EXPECT_EQ(unknown.animal, 1);
  EXPECT_EQ(unknown.night, 1);
  EXPECT_EQ(groups[2].did, "c2");
  EXPECT_EQ(groups[2].vehicle, 1);  // the kind word matches in any case

  // The scope's bounds are inclusive; cameras narrow it.
  auto c2 = StatsGroups(*store_, {.dids = {"c2"}, .from_ms = 12 * kHour, .to_ms = 12 * kHour});
  ASSERT_EQ(c2.size(), 1u);
  EXPECT_EQ(c2[0].events, 1);
  EXPECT_TRUE(StatsGroups(*store_, {.dids = {"c9"}, .from_ms = 0, .to_ms = kDay}).empty());
  EXPECT_EQ(StatsGroups(*store_, {.from_ms = 6 * kHour, .to_ms = 22 * kHour}).size(), 2u);
}

TEST_F(StatsTest, PeopleCountEveryElement) {
  Shown("evt_1", 10, "person_known", "[\"per_1\"]");
  Shown("evt_2", 30, "person_known", "[\"per_1\",\"per_2\"]");
  Shown("evt_3", 20, "person_known", "[\"per_2\"]");
  Shown("evt_4", 40, "person_known", "[\"per_3\"]", 0, "[]", "c2");
  Shown("evt_5", 50, "person_unknown", "not json");
  auto people = StatsPeople(*store_, {.from_ms = 0, .to_ms = 100});
  ASSERT_EQ(people.size(), 3u);
  EXPECT_EQ(people[0].person_id, "per_1");
  EXPECT_EQ(people[0].events, 2);
  EXPECT_EQ(people[0].last_ms, 30);
  EXPECT_EQ(people[1].person_id, "per_2");
  EXPECT_EQ(people[2].person_id, "per_3");
  EXPECT_EQ(StatsPeople(*store_, {.dids = {"c2"}, .from_ms = 0, .to_ms = 100}).size(), 1u);
}

TEST_F(StatsTest, IncidentMediansAndOpenStates) {
  StatsScope scope{.from_ms = 0, .to_ms = 1'000'000};
  IncidentStats none = StatsIncidents(*store_, scope, "lock");
  EXPECT_EQ(none.count, 0);
  EXPECT_EQ(none.median_ack_ms, -1);

  Exec("INSERT INTO locks (id, did, definition, created_ms) VALUES ('lock_1', 'c1', '{}', 1)");
  Incident("inc_1", "lock", 100, "acked", 100 + 10'000, "{}", "c1", "ok", 3);
  Incident("inc_2", "lock", 100, "acked", 100 + 60'000, "{}", "c1", "false_alarm", 3);
  Incident("inc_3", "lock", 100, "open", 100 + 20'000);
  Incident("inc_4", "lock", 100, "resolved");
  IncidentStats lock = StatsIncidents(*store_, scope, "lock");
  EXPECT_EQ(lock.count, 4);
  EXPECT_EQ(lock.open, 1);
  EXPECT_EQ(lock.acked, 3);
  EXPECT_EQ(lock.confirmed, 1);
  EXPECT_EQ(lock.false_alarm, 1);
  EXPECT_EQ(lock.median_ack_ms, 20'000);
  EXPECT_EQ(lock.by_severity, (std::map<int64_t, int64_t>{{2, 2}, {3, 2}}));
  Incident("inc_5", "lock", 100, "acked", 100 + 30'000);
  EXPECT_EQ(StatsIncidents(*store_, scope, "lock").median_ack_ms, 25'000);

  // Zones: open until ended, acknowledged per their data, cameras in data.
  Incident("inc_z1", "zone", 5, "alarming", 0, "{\"ack\":{\"after_ms\":4000},\"cameras\":[\"c7\"]}", "");
  Incident("inc_z2", "zone", 5, "ended", 0, "{\"cameras\":[\"c8\",\"c7\"]}", "c8");
  Incident("inc_z3", "zone", 5, "ended", 0, "not json", "c9");
  IncidentStats zone = StatsIncidents(*store_, scope, "zone");
  EXPECT_EQ(zone.count, 3);
  EXPECT_EQ(zone.open, 1);
  EXPECT_EQ(zone.acked, 1);
  EXPECT_EQ(zone.median_ack_ms, 4000);
  EXPECT_TRUE(zone.by_severity.empty());
  scope.dids = {"c7"};
  EXPECT_EQ(StatsIncidents(*store_, scope, "zone").count, 2);
  scope.dids = {"c%"};
  EXPECT_EQ(StatsIncidents(*store_, scope, "zone").count, 0);
  scope.dids = {"c1"};
  EXPECT_EQ(StatsIncidents(*store_, scope, "lock").count, 5);
  EXPECT_EQ(StatsIncidents(*store_, {.from_ms = 101, .to_ms = 200}, "lock").count, 0);
}

TEST_F(StatsTest, PushesCountSuccessesInTheRange) {
  auto push = [&](const char* did, const char* kind, int ok, int64_t sent) {
    Exec("INSERT INTO notifications (did, loc_key, kind, ok, sent_ms) VALUES (?, 'k', ?, ?, ?)", did, kind, ok,
         sent);
  };
  push("c1", "push", 1, 10);
  push("c1", "push", 1, 20);
  push("c2", "push", 1, 20);
  push("c1", "push", 0, 15);
  push("c1", "live", 1, 15);
  push("c1", "push", 1, 21);
  EXPECT_EQ(StatsPushes(*store_, {.from_ms = 10, .to_ms = 20}), 3);
  EXPECT_EQ(StatsPushes(*store_, {.dids = {"c1"}, .from_ms = 10, .to_ms = 20}), 2);
}

TEST_F(StatsTest, MissingTablesReadAsNothingWhereTheyMay) {
  Exec("DROP TABLE notification_deliveries");
  Exec("DROP TABLE notifications");
  EXPECT_EQ(StatsPushes(*store_, {.from_ms = 0, .to_ms = 10}), 0);
  Exec("PRAGMA foreign_keys = OFF");
  Exec("DROP TABLE incidents");
  IncidentStats none = StatsIncidents(*store_, {.from_ms = 0, .to_ms = 10}, "lock");
  EXPECT_EQ(none.count, 0);
  EXPECT_EQ(none.median_ack_ms, -1);
  Exec("ALTER TABLE events DROP COLUMN review_unknown");
  EXPECT_THROW(StatsGroups(*store_, {.from_ms = 0, .to_ms = 10}), Error);
}

}  // namespace
}  // namespace tavrel::store
