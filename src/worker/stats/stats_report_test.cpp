#include "worker/stats/stats_report.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>

#include <map>

#include "store/checkins.h"
#include "worker/hub/service_testing.h"

namespace tavrel::worker {
namespace {

constexpr int64_t kMin = 60'000;
constexpr int64_t kHour = 60 * kMin;
constexpr int64_t kDay = 24 * kHour;
// 2024-03-31 00:00 UTC, a Sunday; Berlin moves its clocks from 02:00 to
// 03:00 local at 01:00 UTC that day.
constexpr int64_t kMar31 = 19'813 * kDay;
// Berlin's local midnights around it: CET (+1) before, CEST (+2) after.
constexpr int64_t kMar30Local = kMar31 - kDay - kHour;
constexpr int64_t kMar31Local = kMar31 - kHour;
constexpr int64_t kApr1Local = kMar31 + kDay - 2 * kHour;
constexpr int64_t kApr2Local = kMar31 + 2 * kDay - 2 * kHour;

class StatsReportTest : public ServiceKit {
 protected:
  void SetUp() override {
    clock_.Set(kMar31 + 100 * kDay);
    report_ = std::make_unique<StatsReport>(Options());
    RouteBindings b;
    report_->BindRoutes(b);
    mux_ = GatedMux(b);
  }

  StatsReportOptions Options() {
    return {.store = &Store(),
            .clock = &clock_,
            .zone = base::Zone::Named("Europe/Berlin"),
            .zone_name = "Europe/Berlin",
            .camera_name = [this](const std::string& did) { return did == "c1" ? porch_ : ""; },
            .checkins = {.points = [this] { return points_; },
                         .person_name =
                             [this](const std::string& id) {
                               const auto it = names_.find(id);
                               return it == names_.end() ? "" : it->second;
                             },
                         .stored_name = [](const store::Checkin& c) { return "kept " + c.person_name; }}};
  }

  void Exec(const std::string& sql) {
    Store().Run([&](store::Db& db) { db.Exec(sql); });
  }
  void Shown(const std::string& id, int64_t start, const std::string& kind, const std::string& did = "c1",
             const std::string& people = "[]", int64_t unknown = 0, const std::string& kinds = "[]") {
    Store().Run([&](store::Db& db) {
      db.Run(
          "INSERT INTO events (id, kind, did, start_ms, end_ms, updated_ms, review_kind, review_people, "
          "review_unknown, review_kinds) VALUES (?, ?, ?, ?, ?, 0, ?, ?, ?, ?)",
          id, kind, did, start, start, kind, people, unknown, kinds);
    });
  }
  void Checkin(const std::string& id, const std::string& person, const std::string& point, const std::string& kind,
               int64_t at, bool provisional = false) {
    store::PutCheckin(Store(), {.id = id,
                                .person_id = person.starts_with("anon_") ? "" : person,
                                .person_key = person,
                                .person_name = "name of " + id,
                                .point_id = point,
                                .kind = kind,
                                .at_ms = at,
                                .source = "auto",
                                .provisional = provisional});
  }

  json::Json Stats(const std::string& query) {
    const ApiReply r = Call("GET", "/v1/stats?" + query);
    EXPECT_EQ(r.status, 200) << query << ": " << r.text;
    return r.body;
  }
  static std::string Range(int64_t from, int64_t to) {
    return "from_ms=" + std::to_string(from) + "&to_ms=" + std::to_string(to);
  }
  void BeViewer(std::vector<std::string> cameras, std::vector<std::string> perms) {
    role_ = Role::kViewer;
    viewer_cameras_ = std::move(cameras);
    viewer_perms_ = std::move(perms);
  }

  // Three local days across the change: Saturday to Monday.
  void SeedAcrossTheChange() {
    Shown("evt_before", kMar30Local - 2 * kDay + 12 * kHour, "person_known", "c1", R"(["per_a"])");
    Shown("evt_1", kMar30Local + 10 * kHour, "person_known", "c1", R"(["per_a"])");
    Shown("evt_2", kMar31 + 30 * kMin, "vehicle", "c2", "[]", 0, R"(["vehicle"])");    // 01:30 CET
    Shown("evt_3", kMar31 + 90 * kMin, "person_unknown", "c1", R"(["per_gone"])", 2);  // 03:30 CEST
    Shown("evt_4", kApr1Local + 23 * kHour + 30 * kMin, "lock_moved", "c1");
    // Neither merged rows nor rows the review has not seen count.
    Shown("evt_merged", kMar30Local + 11 * kHour, "person_known");
    Exec("UPDATE events SET merged_into = 'evt_1' WHERE id = 'evt_merged'");
    Exec(
        "INSERT INTO events (id, kind, did, start_ms, end_ms, updated_ms) VALUES "
        "('evt_unseen', 'person_any', 'c1', " +
        std::to_string(kMar30Local + kHour) + ", 0, 0)");
  }

  std::vector<checkin::Point> points_;
  std::string porch_ = "Porch";
  std::map<std::string, std::string> names_ = {{"per_a", "Ann"}, {"per_b", "Bob"}, {"per_c", "Cy"}};
  std::unique_ptr<StatsReport> report_;
};

TEST(StatsWindowsTest, ComparisonWindows) {
  // Today asked at 10:00: totals compare with yesterday until 10:00.
  const int64_t d = kMar31;
  const StatsWindows w = WindowsOf(d, d + kDay - 1, d + 10 * kHour);
  EXPECT_EQ(w.previous_from_ms, d - kDay);
  EXPECT_EQ(w.totals_to_ms, d - kDay + 10 * kHour);
  // A past range compares with all of the window before it; one in the
  // future with as little as has passed.
  EXPECT_EQ(WindowsOf(d, d + kDay - 1, d + 5 * kDay).totals_to_ms, d - 1);
  EXPECT_EQ(WindowsOf(d, d + kDay - 1, d - 5 * kDay).totals_to_ms, d - kDay);
  EXPECT_EQ(WindowsOf(10, 1000, 5000).previous_from_ms, 1);  // never before 1
}

TEST(ReportShiftsTest, AtMost64Offsets) {
  const base::Zone berlin = base::Zone::Named("Europe/Berlin");
  EXPECT_EQ(ReportShifts(berlin, kMar31, kMar31 + kDay).size(), 2u);
  // A century of changes is cut to the statements' bound.
  EXPECT_EQ(ReportShifts(berlin, 0, 100 * 365 * kDay).size(), kMaxZoneShifts);
  EXPECT_EQ(ReportShifts(base::Zone(), 0, 100 * 365 * kDay).size(), 1u);
}

TEST_F(StatsReportTest, TheOwnersReportAcrossADaylightSavingChange) {
  SeedAcrossTheChange();
  Exec(
      "INSERT INTO incidents (id, subject_kind, did, state, opened_ms, acked_ms, verdict, severity) VALUES "
      "('inc_1', 'lock', 'c1', 'closed', " +
      std::to_string(kMar31) + ", " + std::to_string(kMar31 + 4 * kMin) +
      ", 'ok', 3), ('inc_2', 'lock', 'c1', 'open', " + std::to_string(kMar31 + kHour) +
      ", 0, NULL, 3), "
      "('inc_3', 'zone', 'c1', 'alerting', " +
      std::to_string(kMar31) + ", 0, NULL, 0)");
  Exec("INSERT INTO notifications (loc_key, did, sent_ms) VALUES ('x', 'c1', " + std::to_string(kMar31) +
       "), ('x', 'c1', " + std::to_string(kMar30Local - kDay) + ")");

  const json::Json r = Stats(Range(kMar30Local, kApr2Local - 1));
  EXPECT_EQ(r["tz"], "Europe/Berlin");
  const int64_t span = kApr2Local - 1 - kMar30Local;
  EXPECT_EQ(
      r["previous"],
      json::Json({{"from_ms", kMar30Local - span - 1}, {"to_ms", kMar30Local - 1}, {"totals_to_ms", kMar30Local - 1}}));
  EXPECT_EQ(r["totals"], json::Json({{"events", 4},
                                     {"known", 2},
                                     {"unknown", 1},
                                     {"unknown_people", 2},
                                     {"several_people", 1},
                                     {"people", 2},
                                     {"vehicles", 1},
                                     {"animals", 0},
                                     {"locks", 1},
                                     {"zones", 0},
                                     {"alarms", 0},
                                     {"offline", 0},
                                     {"night", 3},
                                     {"cameras", 2}}));
  EXPECT_EQ(r["previous_totals"]["events"], 1);
  EXPECT_EQ(r["previous_totals"]["cameras"], 1);

  // Each event on its local day; the day of the change starts at local
  // midnight, an hour before the next day's offset would put it.
  ASSERT_EQ(r["days"].size(), 3u);
  const struct {
    const char* date;
    int64_t start_ms, events, previous;
  } days[] = {{"2024-03-30", kMar30Local, 1, 0}, {"2024-03-31", kMar31Local, 2, 1}, {"2024-04-01", kApr1Local, 1, 0}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r["days"][i]["date"], days[i].date);
    EXPECT_EQ(r["days"][i]["start_ms"], days[i].start_ms) << days[i].date;
    EXPECT_EQ(r["days"][i]["events"], days[i].events) << days[i].date;
    EXPECT_EQ(r["days"][i]["previous"], days[i].previous) << days[i].date;
  }
  EXPECT_EQ(r["days"][1]["counts"], json::Json({{"vehicle", 1}, {"person_unknown", 1}}));
  EXPECT_EQ(r["busiest_day"], json::Json({{"date", "2024-03-31"}, {"start_ms", kMar31Local}, {"events", 2}}));

  // Saturday 10:00, Sunday 01:30 and 03:30 (the hour that does not exist
  // is skipped), Monday 23:30.
  std::vector<std::vector<int64_t>> grid(7, std::vector<int64_t>(24, 0));
  grid[5][10] = grid[6][1] = grid[6][3] = grid[0][23] = 1;
  EXPECT_EQ(r["week_hours"], json::Json(grid));
  EXPECT_EQ(r["busiest_slot"], json::Json({{"weekday", 0}, {"hour", 23}, {"events", 1}}));
  EXPECT_EQ(r["busiest_hour"], json::Json({{"hour", 1}, {"events", 1}}));

  // Equal counts in kind order.
  ASSERT_EQ(r["by_kind"].size(), 4u);
  EXPECT_EQ(r["by_kind"][0]["kind"], "lock_moved");
  EXPECT_EQ(r["by_kind"][1], json::Json({{"kind", "person_known"}, {"events", 1}, {"previous", 1}}));
  EXPECT_EQ(r["by_kind"][3]["kind"], "vehicle");
  ASSERT_EQ(r["by_camera"].size(), 2u);
  EXPECT_EQ(r["by_camera"][0],
            json::Json({{"did", "c1"},
                        {"name", "Porch"},
                        {"events", 3},
                        {"previous", 1},
                        {"kinds", {{"person_known", 1}, {"person_unknown", 1}, {"lock_moved", 1}}}}));
  EXPECT_EQ(r["by_camera"][1]["name"], "");  // no longer stored

  EXPECT_EQ(r["people"]["names"], true);
  EXPECT_EQ(r["people"]["known_events"], 2);
  EXPECT_EQ(r["people"]["several_people_events"], 1);
  // A person without a name is counted but not listed.
  EXPECT_EQ(r["people"]["by_person"], json::Json::array({{{"person_id", "per_a"},
                                                          {"name", "Ann"},
                                                          {"events", 1},
                                                          {"previous", 1},
                                                          {"last_ms", kMar30Local + 10 * kHour}}}));

  const json::Json& lock = r["alerts"]["lock"];
  EXPECT_EQ(lock["incidents"], 2);
  EXPECT_EQ(lock["open"], 1);
  EXPECT_EQ(lock["acked"], 1);
  EXPECT_EQ(lock["median_ack_ms"], 4 * kMin);
  EXPECT_EQ(lock["confirmed"], 1);
  EXPECT_EQ(lock["by_severity"], json::Json({{"3", 2}}));
  EXPECT_EQ(r["alerts"]["zone"]["incidents"], 1);
  EXPECT_TRUE(r["alerts"]["zone"]["median_ack_ms"].is_null());
  EXPECT_FALSE(r["alerts"]["zone"].contains("by_severity"));
  EXPECT_EQ(r["alerts"]["pushes"], 1);
  EXPECT_EQ(r["alerts"]["previous_pushes"], 1);
  EXPECT_TRUE(r["checkins"].is_object());

  // The same instants in UTC: the Sunday events keep their UTC hours and
  // the days their UTC midnights.
  const json::Json utc = Stats(Range(kMar31, kMar31 + kDay - 1) + "&tz=UTC");
  EXPECT_EQ(utc["tz"], "UTC");
  EXPECT_EQ(utc["week_hours"][6][0], 1);
  EXPECT_EQ(utc["week_hours"][6][1], 1);
  EXPECT_EQ(utc["days"][0]["start_ms"], kMar31);
}

TEST_F(StatsReportTest, TodaySoFarComparesWithYesterdaySoFarAndItsWholeDay) {
  const int64_t today = kMar31 + kDay;  // Monday 00:00 UTC
  clock_.Set(today + 10 * kHour);
  Shown("evt_y9", today - kDay + 9 * kHour, "person_any");
  Shown("evt_y11", today - kDay + 11 * kHour, "person_any");
  Shown("evt_t8", today + 8 * kHour, "person_any");
  const json::Json r = Stats(Range(today, today + kDay - 1) + "&tz=UTC");
  EXPECT_EQ(r["previous"]["totals_to_ms"], today - kDay + 10 * kHour);
  EXPECT_EQ(r["totals"]["events"], 1);
  EXPECT_EQ(r["previous_totals"]["events"], 1);
  ASSERT_EQ(r["days"].size(), 1u);
  EXPECT_EQ(r["days"][0]["previous"], 2);
}

TEST_F(StatsReportTest, TiesGoToTheFirstAndAnEmptyRangeHasNoBusiest) {
  const json::Json empty = Stats(Range(kMar31, kMar31 + 3 * kDay - 1) + "&tz=UTC");
  EXPECT_TRUE(empty["busiest_slot"].is_null());
  EXPECT_TRUE(empty["busiest_hour"].is_null());
  EXPECT_TRUE(empty["busiest_day"].is_null());
  ASSERT_EQ(empty["days"].size(), 3u);
  for (const auto& d : empty["days"]) {
    EXPECT_EQ(d["events"], 0);
    EXPECT_EQ(d["counts"], json::Json::object());
  }
  EXPECT_EQ(empty["by_kind"], json::Json::array());

  // Monday 15:00 and Tuesday 09:00: the same weekly total for both hours.
  Shown("evt_mon", kMar31 + kDay + 15 * kHour, "person_any");
  Shown("evt_tue", kMar31 + 2 * kDay + 9 * kHour, "person_any");
  const json::Json r = Stats(Range(kMar31, kMar31 + 3 * kDay - 1) + "&tz=UTC");
  EXPECT_EQ(r["busiest_hour"], json::Json({{"hour", 9}, {"events", 1}}));
  EXPECT_EQ(r["busiest_slot"], json::Json({{"weekday", 0}, {"hour", 15}, {"events", 1}}));
  EXPECT_EQ(r["busiest_day"]["date"], "2024-04-01");
  // A strictly higher count moves the slot; an equal one does not.
  Shown("evt_tue2", kMar31 + 2 * kDay + 9 * kHour + kMin, "person_any");
  EXPECT_EQ(Stats(Range(kMar31, kMar31 + 3 * kDay - 1) + "&tz=UTC")["busiest_slot"],
            json::Json({{"weekday", 1}, {"hour", 9}, {"events", 2}}));
}

TEST_F(StatsReportTest, SharedViewersSeeTheirCamerasAndWords) {
  SeedAcrossTheChange();
  Exec("INSERT INTO notifications (loc_key, did, sent_ms) VALUES ('x', 'c1', " + std::to_string(kMar31) + ")");
  const std::string range = Range(kMar30Local, kApr2Local - 1);
  const std::vector<std::string> kPlayback = {"live", "playback"};
  const std::vector<std::string> kEvery = {"live", "playback", "names", "alerts"};
  const struct {
    std::vector<std::string> cameras, perms;
    std::string query;
    int64_t events;
    bool names, alerts;
  } cases[] = {
      {{"c1"}, kEvery, "", 3, true, true},
      {{"c1"}, kPlayback, "", 3, false, false},
      {{"c2"}, kPlayback, "", 1, false, false},
      {{"c1", "c2"}, kPlayback, "&cameras=c2", 1, false, false},
      {{"c1"}, kEvery, "&cameras=c2", 0, true, true},  // only cameras outside the share
      {{}, kEvery, "", 0, true, true},                 // a share whose cameras are gone
  };
  for (const auto& c : cases) {
    BeViewer(c.cameras, c.perms);
    const std::string where = ::testing::PrintToString(c.cameras) + c.query;
    const json::Json r = Stats(range + c.query);
    EXPECT_EQ(r["totals"]["events"], c.events) << where;
    EXPECT_EQ(r["people"]["names"], c.names) << where;
    if (!c.names) {
      EXPECT_EQ(r["people"]["by_person"], json::Json::array()) << where;
    }
    EXPECT_TRUE(r["checkins"].is_null()) << where;
    EXPECT_EQ(r["alerts"].is_null(), !c.alerts) << where;
    if (c.alerts) {
      EXPECT_FALSE(r["alerts"].contains("pushes")) << where;
      EXPECT_FALSE(r["alerts"].contains("previous_pushes")) << where;
    }
    if (c.events == 0) {
      EXPECT_EQ(r["by_camera"], json::Json::array()) << where;
      EXPECT_EQ(r["previous_totals"]["events"], 0) << where;
    }
  }
  BeViewer({"c1"}, {"live", "names", "alerts"});
  const ApiReply refused = Call("GET", "/v1/stats?" + range);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body["error"]["code"], "forbidden");
  EXPECT_EQ(refused.body["error"]["message"], "this share does not include events");
  // The query is checked first.
  EXPECT_EQ(Call("GET", "/v1/stats?from_ms=0&to_ms=1").status, 422);
}

TEST_F(StatsReportTest, CheckinBlock) {
  points_ = {checkin::Point{.id = "cpt_door", .name = "Door", .did = "c1"},
             checkin::Point{.id = "cpt_gate", .name = "Gate", .cameras = {"c2", "c3"}}};
  const int64_t first = kMar31Local;  // Sunday, the range's first local day
  // Ann: in the evening before the range, out in its first morning.
  Checkin("chk_a1", "per_a", "cpt_door", "in", first - 30 * kMin);
  Checkin("chk_a2", "per_a", "cpt_door", "out", first + 7 * kHour);
  // Bob: a day at a point deleted since, and a provisional out.
  Checkin("chk_b1", "per_b", "cpt_gone", "in", first + 8 * kHour);
  Checkin("chk_b2", "per_b", "cpt_gone", "out", first + 17 * kHour);
  Checkin("chk_b3", "per_b", "cpt_gone", "out", first + 20 * kHour, true);
  // Someone forgotten, and Cy, both seen once at the gate on the second day.
  Checkin("chk_z1", "anon_0011", "cpt_gate", "seen", kApr1Local + 9 * kHour);
  Checkin("chk_c1", "per_c", "cpt_gate", "seen", kApr1Local + 10 * kHour);
  // One in the comparison window, one provisional there.
  Checkin("chk_p1", "per_a", "cpt_door", "in", first - 30 * kHour);
  Checkin("chk_p2", "per_a", "cpt_door", "out", first - 29 * kHour, true);

  const json::Json c = Stats(Range(first, kApr2Local - 1))["checkins"];
  EXPECT_EQ(c["total"], 5);
  EXPECT_EQ(c["previous"], 2);  // chk_p1 and the in before the range's first day
  EXPECT_EQ(c["in"], 1);
  EXPECT_EQ(c["out"], 2);
  EXPECT_EQ(c["seen"], 2);
  ASSERT_EQ(c["days"].size(), 2u);
  EXPECT_EQ(
      c["days"][0],
      json::Json({{"date", "2024-03-31"}, {"start_ms", first}, {"in", 1}, {"out", 2}, {"seen", 0}, {"count", 3}}));
  EXPECT_EQ(c["days"][1]["start_ms"], kApr1Local);
  EXPECT_EQ(c["days"][1]["seen"], 2);

  EXPECT_EQ(c["people"], 4);
  const json::Json& people = c["by_person"];
  ASSERT_EQ(people.size(), 4u);
  // Bob first (2); then the ones with 1 by name; Ann's out belongs to the
  // day before the range, so she is listed with no day.
  EXPECT_EQ(people[0]["name"], "Bob");
  EXPECT_EQ(people[0]["count"], 2);
  EXPECT_EQ(people[0]["present_ms"], 9 * kHour);
  EXPECT_EQ(people[0]["days"], json::Json::array({{{"date", "2024-03-31"},
                                                   {"first_in_ms", first + 8 * kHour},
                                                   {"last_out_ms", first + 17 * kHour},
                                                   {"present_ms", 9 * kHour},
                                                   {"complete", true},
                                                   {"count", 2}}}));
  EXPECT_EQ(people[1]["name"], "Cy");
  EXPECT_EQ(people[1]["days"][0]["last_out_ms"], nullptr);
  EXPECT_EQ(people[2]["name"], "kept name of chk_z1");
  EXPECT_TRUE(people[2]["person_id"].is_null());
  EXPECT_EQ(people[3]["name"], "Ann");
  EXPECT_EQ(people[3]["count"], 0);
  EXPECT_EQ(people[3]["days_present"], 0);

  const json::Json& points = c["by_point"];
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[0], json::Json({{"point_id", "cpt_gate"},
                                   {"name", "Gate"},
                                   {"did", ""},
                                   {"cameras", {"c2", "c3"}},
                                   {"in", 0},
                                   {"out", 0},
                                   {"seen", 2},
                                   {"count", 2}}));
  EXPECT_EQ(points[1]["point_id"], "cpt_gone");  // 2 as well, after by id
  EXPECT_EQ(points[1]["name"], "");
  EXPECT_TRUE(points[1]["did"].is_null());
  EXPECT_FALSE(points[1].contains("cameras"));
  EXPECT_EQ(points[2]["cameras"], json::Json::array({"c1"}));

  // Cameras no point watches: zeros, and each day still listed.
  const json::Json none = Stats(Range(first, kApr2Local - 1) + "&cameras=c9")["checkins"];
  EXPECT_EQ(none["total"], 0);
  EXPECT_EQ(none["previous"], 0);
  EXPECT_EQ(none["by_person"], json::Json::array());
  EXPECT_EQ(none["by_point"], json::Json::array());
  EXPECT_EQ(none["days"].size(), 2u);
  // The gate's cameras select its check-ins only.
  EXPECT_EQ(Stats(Range(first, kApr2Local - 1) + "&cameras=c3")["checkins"]["total"], 2);
}

TEST_F(StatsReportTest, AtMost100000CheckinsAreRead) {
  Store().Run([](store::Db& db) {
    db.Run(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT INTO checkins (id, person_id, person_key, person_name, point_id, kind, at_ms, source) "
        "SELECT printf('chk_%016x', i), 'per_a', 'per_a', '', 'cpt_door', 'seen', ? + i, 'auto' FROM n",
        kMaxStatsCheckins, kMar31);
  });
  const json::Json c = Stats(Range(kMar31, kMar31 + kDay) + "&tz=UTC")["checkins"];
  EXPECT_EQ(c["total"], kMaxStatsCheckins);  // of 100,001
  EXPECT_EQ(c["seen"], kMaxStatsCheckins);
}

TEST_F(StatsReportTest, AComparisonWindowBefore1970CountsNothing) {
  Checkin("chk_later", "per_a", "cpt_door", "in", 50'000);
  // From 1 to 1000: the comparison window ends at 0, which the store
  // would read as no end at all.
  const json::Json r = Stats("from_ms=1&to_ms=1000&tz=UTC");
  EXPECT_EQ(r["previous"]["totals_to_ms"], 0);
  EXPECT_EQ(r["checkins"]["previous"], 0);
  EXPECT_EQ(r["checkins"]["total"], 0);
}

TEST_F(StatsReportTest, AStoreFailureAnswersNoPartialReport) {
  Exec("ALTER TABLE events RENAME TO events_gone");
  const ApiReply r = Call("GET", "/v1/stats?" + Range(kMar31, kMar31 + kDay));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["error"]["code"], "internal");
  EXPECT_FALSE(r.body.contains("totals"));
  Exec("ALTER TABLE events_gone RENAME TO events");
  points_.clear();
  report_ = std::make_unique<StatsReport>(StatsReportOptions{
      .store = &Store(), .clock = &clock_, .checkins = {.points = []() -> std::vector<checkin::Point> {
                                             throw Error("store: points are gone");
                                           }}});
  RouteBindings b;
  report_->BindRoutes(b);
  mux_ = GatedMux(b);
  EXPECT_EQ(Call("GET", "/v1/stats?" + Range(kMar31, kMar31 + kDay)).status, 500);
  // A viewer's report has no check-in block, so it does not fail with it.
  BeViewer({"c1"}, {"playback"});
  EXPECT_EQ(Call("GET", "/v1/stats?" + Range(kMar31, kMar31 + kDay)).status, 200);
}

// The report keeps what it counted while the database is unchanged: after
// each kind of write, here or by another process, and after each name
// changed, a range asked again answers what a report made afresh does.
TEST_F(StatsReportTest, ARangeAskedAgainAnswersWhatARowOrNameChanged) {
  SeedAcrossTheChange();
  points_ = {{.id = "cpt_door", .name = "Door", .did = "c1"}};
  Checkin("chk_1", "per_a", "cpt_door", "in", kMar31 + 8 * kHour);
  Checkin("chk_2", "per_a", "cpt_door", "out", kMar31 + 9 * kHour);
  const auto elsewhere = [this](const std::string& sql) {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "data" / "tavrel.db").c_str(), &other), SQLITE_OK);
    sqlite3_busy_timeout(other, 5000);
    EXPECT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
    sqlite3_close(other);
  };
  const std::string at = std::to_string(kMar31 + 5 * kHour);
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"an event shown", [&] { Shown("evt_5", kMar31 + 5 * kHour, "vehicle", "c2"); }},
      {"a review changed",
       [&] {
         Exec("UPDATE events SET review_kind = 'person_known', review_people = '[\"per_b\"]' WHERE id = 'evt_5'");
       }},
      {"an event back-dated", [&] { Exec("UPDATE events SET start_ms = start_ms - 86400000 WHERE id = 'evt_5'"); }},
      {"an event deleted", [&] { Exec("DELETE FROM events WHERE id = 'evt_1'"); }},
      {"a check-in", [&] { Checkin("chk_3", "per_b", "cpt_door", "in", kMar31 + 10 * kHour); }},
      {"an incident",
       [&] {
         Exec(
             "INSERT INTO incidents (id, subject_kind, did, state, opened_ms, severity) VALUES ('inc_9', 'lock', "
             "'c1', 'open', " +
             at + ", 2)");
       }},
      {"a push", [&] { Exec("INSERT INTO notifications (loc_key, did, sent_ms) VALUES ('x', 'c1', " + at + ")"); }},
      {"a camera renamed", [&] { porch_ = "Front"; }},
      {"a person renamed", [&] { names_["per_b"] = "Bea"; }},
      {"a point renamed", [&] { points_[0].name = "Gate"; }},
      {"another process's write", [&] { elsewhere("DELETE FROM events WHERE id = 'evt_4'"); }},
      {"another process's check-in", [&] { elsewhere("DELETE FROM checkins WHERE id = 'chk_2'"); }},
  };
  const std::string target = "/v1/stats?" + Range(kMar30Local - 2 * kDay, kApr2Local + kDay);
  std::string before = Call("GET", target).text;
  for (const Step& step : steps) {
    EXPECT_EQ(Call("GET", target).text, before) << step.name << ": asked again unchanged";
    step.change();
    const ApiReply again = Call("GET", target);
    StatsReport fresh(Options());
    RouteBindings b;
    fresh.BindRoutes(b);
    const ApiReply afresh = ServeOn(*GatedMux(b), "GET", target, "");
    ASSERT_EQ(again.status, 200) << step.name;
    EXPECT_EQ(again.text, afresh.text) << step.name;
    EXPECT_NE(again.text, before) << step.name << ": the step changes nothing the report shows";
    before = again.text;
  }
}

}  // namespace
}  // namespace tavrel::worker
