#include "store/stats_hours.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>

#include "store/stats_rows.h"
#include "store/test_fixture.h"

namespace tavrel::store {

namespace {

constexpr int64_t kDay = 24 * kHourMs;
// 2024-03-10 00:00 UTC: New York moves its clocks forward that day, Berlin
// on 2024-03-31, both back in the autumn; the histories span all four.
constexpr int64_t kStart = 19'792 * kDay;
constexpr int64_t kSpan = 250 * kDay;
const char* const kZones[] = {"UTC", "Europe/Berlin", "America/New_York", "Asia/Tokyo",
                              // Not on whole hours: counted from the rows.
                              "Asia/Kolkata", "Australia/Lord_Howe"};

class StatsHoursTest : public testing::StoreTest {
 protected:
  std::mt19937_64 rng_{20240310};

  int64_t Uniform(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng_); }
  template <class T, size_t N>
  const T& Pick(const T (&list)[N]) {
    return list[Uniform(0, N - 1)];
  }

  // Starts cluster on hour edges and on the clock changes, where an
  // hour's bucket is most easily wrong.
  int64_t Start() {
    const int64_t hour = kStart + Uniform(0, kSpan / kHourMs) * kHourMs;
    switch (Uniform(0, 3)) {
      case 0: return hour;
      case 1: return hour - 1;
      case 2: return hour + Uniform(0, kHourMs - 1);
      default: return kStart + Uniform(0, kSpan);
    }
  }

  void Insert(int n) {
    static const char* const kKinds[] = {"person_known", "vehicle", "person_unknown", "lock_moved", "zone_entered"};
    static const char* const kPeople[] = {"[]",
                                          "[]",
                                          "[\"per_a\"]",
                                          "[\"per_b\",\"per_a\"]",
                                          "[\"per_a\",\"per_a\"]",
                                          "[null,1,\"1\"]",
                                          "not json",
                                          "{\"x\":\"per_c\"}",
                                          "\"per_d\""};
    static const char* const kKindLists[] = {"[]", "[\"vehicle\"]", "[\"Animal\",\"person\"]", "[\"vehicles\"]"};
    static const char* const kDids[] = {"c1", "c2", "c3"};
    for (int i = 0; i < n; ++i) {
      const int64_t start = Start();
      const bool merged = Uniform(0, 9) == 0, unseen = Uniform(0, 9) == 0;
      Exec(
          "INSERT INTO events (id, kind, did, start_ms, end_ms, updated_ms, review_kind, review_people, "
          "review_unknown, review_kinds, merged_into) VALUES (?, 'person_any', ?, ?, ?, 0, ?, ?, ?, ?, ?)",
          "evt_" + std::to_string(next_++), Pick(kDids), start, start, OptText{unseen ? "" : Pick(kKinds)},
          Pick(kPeople), Uniform(0, 3), Pick(kKindLists), OptText{merged ? "evt_0" : ""});
    }
  }

  // A random scope: a zone, maybe cameras, ends anywhere (often inside an
  // hour), up to the whole history.
  StatsScope Scope() {
    StatsScope scope;
    scope.from_ms = kStart - kDay + Uniform(0, kSpan);
    scope.to_ms = std::min(scope.from_ms + Uniform(0, kSpan), kStart + kSpan + kDay);
    if (Uniform(0, 1)) scope.from_ms -= scope.from_ms % kHourMs;
    if (Uniform(0, 2) == 0) {
      scope.dids = Uniform(0, 1) ? std::vector<std::string>{"c2"} : std::vector<std::string>{"c1", "c3"};
    }
    scope.shifts = ZoneShifts(Pick(kZones), scope.from_ms, scope.to_ms);
    return scope;
  }

  // Every statistic equals the rows' count, for a few random scopes and the
  // whole history.
  void ExpectEqual(const std::string& step) {
    for (int i = 0; i < 6; ++i) {
      StatsScope scope = i == 0 ? StatsScope{.from_ms = kStart - kDay, .to_ms = kStart + kSpan + kDay} : Scope();
      if (i == 1) scope.shifts = ZoneShifts("Europe/Berlin", scope.from_ms, scope.to_ms);
      const std::string where = step + " from " + std::to_string(scope.from_ms) + " to " + std::to_string(scope.to_ms) +
                                " shifts " + std::to_string(scope.shifts.size());
      EXPECT_EQ(StatsGroups(*store_, scope), StatsGroupsFromRows(*store_, scope)) << where;
      EXPECT_EQ(StatsDays(*store_, scope), StatsDaysFromRows(*store_, scope)) << where;
      EXPECT_EQ(StatsHours(*store_, scope), StatsHoursFromRows(*store_, scope)) << where;
      EXPECT_EQ(StatsPeople(*store_, scope), StatsPeopleFromRows(*store_, scope)) << where;
    }
  }

  int64_t AnyEvent() { return Uniform(0, next_ - 1); }
  std::string Id(int64_t n) { return "evt_" + std::to_string(n); }

  int64_t next_ = 0;
};

TEST(WholeHours, OnlyWhereEveryHourHasOneLocalHour) {
  struct Case {
    const char* name;
    StatsScope scope;
    std::optional<std::pair<int64_t, int64_t>> want;
  };
  const int64_t h = kHourMs;
  for (const Case& c : std::vector<Case>{
           {"utc", {.from_ms = 10 * h, .to_ms = 12 * h - 1}, std::pair{10, 12}},
           {"partial ends", {.from_ms = 10 * h + 1, .to_ms = 12 * h}, std::pair{11, 12}},
           {"no whole hour", {.from_ms = 10 * h + 1, .to_ms = 11 * h + 5}, std::nullopt},
           {"one millisecond", {.from_ms = 10 * h, .to_ms = 10 * h}, std::nullopt},
           {"berlin", {.from_ms = 10 * h, .to_ms = 20 * h, .shifts = {{0, h}, {15 * h, 2 * h}}}, std::pair{10, 20}},
           {"half-hour offset", {.from_ms = 10 * h, .to_ms = 20 * h, .shifts = {{0, h / 2}}}, std::nullopt},
           {"change inside an hour",
            {.from_ms = 10 * h, .to_ms = 20 * h, .shifts = {{0, h}, {15 * h + 1, 0}}},
            std::nullopt},
           {"local time before 1970", {.from_ms = 2 * h, .to_ms = 20 * h, .shifts = {{0, -5 * h}}}, std::nullopt},
           {"negative", {.from_ms = -5 * h, .to_ms = 20 * h}, std::nullopt},
           {"far end", {.from_ms = 10 * h, .to_ms = INT64_MAX}, std::nullopt},
       }) {
    auto got = WholeHours(c.scope);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(std::pair(got->first, got->end), *c.want) << c.name;
    }
  }
}

TEST_F(StatsHoursTest, EqualTheRowsOnRandomHistories) {
  for (int round = 0; round < 4; ++round) {
    Insert(400);
    ExpectEqual("round " + std::to_string(round));
  }
  // Every hour read was counted again and nothing stays marked there.
  EXPECT_GT(Int("SELECT count(*) FROM stats_hours"), 0);
}

TEST_F(StatsHoursTest, AMigratedDatabaseCountsTheEventsItHeld) {
  Insert(400);
  // Back to the schema before the hourly counts, its events kept.
  for (const char* sql : {"DROP TRIGGER stats_event_replace", "DROP TRIGGER stats_event_insert",
                          "DROP TRIGGER stats_event_update", "DROP TRIGGER stats_event_delete",
                          "DROP TABLE stats_hours", "DROP TABLE stats_hour_people", "DROP TABLE stats_dirty"}) {
    Exec(sql);
  }
  store_->SetMeta("schema_version", "30");
  store_.reset();
  store_ = Store::Open(DataDir());
  EXPECT_EQ(store_->Meta("schema_version"), "32");
  ExpectEqual("migrated");
  EXPECT_GT(Int("SELECT count(*) FROM stats_hours"), 0);
}

TEST_F(StatsHoursTest, NeverDriftFromTheRows) {
  Insert(600);
  ExpectEqual("inserted");
  for (int step = 0; step < 40; ++step) {
    const std::string id = Id(AnyEvent());
    std::string what;
    switch (step % 8) {
      case 0:
        what = "delete";
        Exec("DELETE FROM events WHERE id = ?", id);
        break;
      case 1:
        what = "back-date";
        Exec("UPDATE events SET start_ms = start_ms - ? WHERE id = ?", Uniform(1, 40 * kDay), id);
        break;
      case 2:
        what = "edit the review";
        Exec(
            "UPDATE events SET review_kind = 'vehicle', review_people = '[\"per_z\"]', review_unknown = 2, "
            "review_kinds = '[\"animal\"]' WHERE id = ?",
            id);
        break;
      case 3:
        what = "merge";
        Exec("UPDATE events SET merged_into = ? WHERE id = ?", Id(AnyEvent()), id);
        break;
      case 4:
        what = "move camera";
        Exec("UPDATE events SET did = 'c9' WHERE id = ?", id);
        break;
      case 5:
        what = "replace";
        Exec(
            "INSERT OR REPLACE INTO events (id, kind, did, start_ms, end_ms, updated_ms, review_kind) "
            "VALUES (?, 'person_any', 'c2', ?, 0, 0, 'zone_entered')",
            id, Start());
        break;
      case 6:
        what = "delete many";
        Exec("DELETE FROM events WHERE start_ms BETWEEN ? AND ?", kStart + step * kDay, kStart + step * kDay + kDay);
        break;
      default:
        what = "insert";
        Insert(20);
        break;
    }
    ExpectEqual("step " + std::to_string(step) + " " + what);
  }
}

TEST_F(StatsHoursTest, HoursNoReportReadsAreCountedAwayOldestFirst) {
  // Two expired hours a year and a day before the range read.
  for (int64_t hour : {0, 30}) {
    const int64_t at = kStart - 400 * kDay + hour * kHourMs;
    Exec(
        "INSERT INTO events (id, kind, did, start_ms, end_ms, updated_ms, review_kind) "
        "VALUES (?, 'person_any', 'c1', ?, ?, 0, 'vehicle')",
        Id(next_++), at, at);
  }
  const StatsScope old{.from_ms = kStart - 401 * kDay, .to_ms = kStart - 300 * kDay};
  EXPECT_EQ(StatsGroups(*store_, old).size(), 1u);
  Exec("DELETE FROM events WHERE start_ms < ?", kStart);
  EXPECT_EQ(Int("SELECT count(*) FROM stats_dirty"), 2);

  const StatsScope now{.from_ms = kStart, .to_ms = kStart + kDay};
  StatsGroups(*store_, now);  // takes the oldest day of marks
  EXPECT_EQ(Int("SELECT count(*) FROM stats_dirty"), 1);
  EXPECT_EQ(Int("SELECT count(*) FROM stats_hours"), 1);
  StatsGroups(*store_, now);
  EXPECT_EQ(Int("SELECT count(*) FROM stats_dirty"), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM stats_hours"), 0);
  EXPECT_TRUE(StatsGroups(*store_, old).empty());
}

TEST_F(StatsHoursTest, AFailedWriteMarksNothing) {
  Insert(50);
  ExpectEqual("before");
  const int64_t marked = Int("SELECT count(*) FROM stats_dirty");
  EXPECT_THROW(store_->Tx([&](Db& db) {
    db.Run("DELETE FROM events");
    throw Error("stop");
  }),
               Error);
  EXPECT_EQ(Int("SELECT count(*) FROM stats_dirty"), marked);
  ExpectEqual("after");
}

}  // namespace
}  // namespace tavrel::store
