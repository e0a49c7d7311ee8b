// The statements of a whole report at the size of a busy year: one million
// displayed events and 100,000 check-ins. Each is caught as SQLite prepares
// it; its plan must reach the big tables through an index, and its text
// must hold none of the request's values (they are bound).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <regex>
#include <set>

#include "worker/hub/service_testing.h"
#include "worker/stats/stats_report.h"

namespace tavrel::worker {
namespace {

constexpr int64_t kDay = 86'400'000;
constexpr int64_t kStart = 19'700 * kDay;  // 2023-12-09 UTC
constexpr int64_t kEvents = 1'000'000;
constexpr int64_t kCheckins = 100'000;

int Collect(unsigned, void* ctx, void* p, void*) {
  static_cast<std::set<std::string>*>(ctx)->insert(sqlite3_sql(static_cast<sqlite3_stmt*>(p)));
  return 0;
}

class StatsPlanTest : public ServiceKit {
 protected:
  void SetUp() override {
    // 400 days of events over 8 cameras, a tenth with a known person, and
    // check-ins of 50 people at 4 points.
    // A cache that holds the indexes keeps the seeding to seconds.
    Store().Run([](store::Db& db) { db.Exec("PRAGMA cache_size = -400000"); });
    Store().Tx([](store::Db& db) {
      db.Run(
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ? - 1) "
          "INSERT INTO events (id, kind, did, start_ms, end_ms, updated_ms, review_kind, review_people, "
          "review_unknown, review_kinds) SELECT printf('evt_%016x', i), 'person_any', 'c' || (i % 8), "
          "? + i * ?, ? + i * ?, 0, CASE i % 3 WHEN 0 THEN 'person_known' WHEN 1 THEN 'vehicle' ELSE "
          "'person_unknown' END, CASE WHEN i % 10 = 0 THEN '[\"per_' || (i % 50) || '\"]' ELSE '[]' END, i % 2, "
          "'[]' FROM n",
          kEvents, kStart, 400 * kDay / kEvents, kStart, 400 * kDay / kEvents);
      db.Run(
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ? - 1) "
          "INSERT INTO checkins (id, person_id, person_key, person_name, point_id, kind, at_ms, source) "
          "SELECT printf('chk_%016x', i), 'per_' || (i % 50), 'per_' || (i % 50), '', 'cpt_' || (i % 4), "
          "CASE i % 2 WHEN 0 THEN 'in' ELSE 'out' END, ? + i * ?, 'auto' FROM n",
          kCheckins, kStart, 400 * kDay / kCheckins);
      db.Run(
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 20000 - 1) "
          "INSERT INTO incidents (id, subject_kind, did, state, opened_ms) SELECT printf('inc_%016x', i), "
          "CASE i % 2 WHEN 0 THEN 'lock' ELSE 'zone' END, 'c' || (i % 8), 'closed', ? + i * ? FROM n",
          kStart, 400 * kDay / 20000);
    });
    report_ = std::make_unique<StatsReport>(
        StatsReportOptions{.store = &Store(),
                           .clock = &clock_,
                           .zone = base::Zone::Named("Europe/Berlin"),
                           .zone_name = "Europe/Berlin",
                           .checkins = {.points = [] {
                             std::vector<checkin::Point> points;
                             for (int i = 0; i < 4; ++i)
                               points.push_back({.id = "cpt_" + std::to_string(i), .did = "c" + std::to_string(i)});
                             return points;
                           }}});
    RouteBindings b;
    report_->BindRoutes(b);
    mux_ = GatedMux(b);
  }

  // The statements one report prepares.
  std::set<std::string> Statements(const std::string& query) {
    std::set<std::string> seen;
    Store().Run([&](store::Db& db) { sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT, Collect, &seen); });
    const ApiReply r = Call("GET", "/v1/stats?" + query);
    Store().Run([&](store::Db& db) { sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr); });
    EXPECT_EQ(r.status, 200) << r.text;
    return seen;
  }

  std::vector<std::string> Plan(const std::string& sql) {
    std::vector<std::string> lines;
    Store().Run([&](store::Db& db) {
      store::Stmt q = db.Query("EXPLAIN QUERY PLAN " + sql);
      while (q.Step()) lines.push_back(q.Text(3));
    });
    return lines;
  }

  std::unique_ptr<StatsReport> report_;
};

TEST_F(StatsPlanTest, EveryStatementIsBoundAndSearchesTheBigTablesByIndex) {
  // Three days across Berlin's change of 2024-03-31: the statements take
  // two offsets, as over any range with changes (their text depends only
  // on how many offsets and cameras there are); a short range keeps the
  // counting itself out of the test's time.
  const int64_t from = 19'812 * kDay, to = from + 3 * kDay - 1;
  const std::string range = "from_ms=" + std::to_string(from) + "&to_ms=" + std::to_string(to);
  const std::regex big_scan(R"(^SCAN (events|checkins|incidents)\b)");
  for (const std::string& query : {range, range + "&cameras=c3,c5"}) {
    const std::set<std::string> statements = Statements(query);
    EXPECT_GE(statements.size(), 8u) << query;
    int on_events = 0;
    for (const std::string& sql : statements) {
      for (const std::string& value :
           {std::to_string(from), std::to_string(to), std::string("'c3'"), std::to_string(from - 1)}) {
        EXPECT_EQ(sql.find(value), std::string::npos) << "a value in the text: " << sql;
      }
      on_events += sql.find("FROM events") != std::string::npos;
      for (const std::string& line : Plan(sql)) {
        EXPECT_FALSE(std::regex_search(line, big_scan)) << line << "\n  of " << sql;
      }
    }
    EXPECT_GE(on_events, 4) << query;  // groups, people, days, hours
  }
}

}  // namespace
}  // namespace tavrel::worker
