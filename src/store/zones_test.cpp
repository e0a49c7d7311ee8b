#include "store/zones.h"

#include <gtest/gtest.h>

#include "store/test_fixture.h"
#include "testkit/error_text.h"

namespace tavrel::store {
namespace {

using testing::StoreTest;
using testkit::ErrorText;
using Ids = std::vector<std::string>;

StoredIncident Inc(std::string id, std::string zone, int64_t start, std::string state = "alerting",
                   std::string kind = "intrusion") {
  std::string data = R"({"zone_id":")" + zone + R"(","cameras":["c1","c2"]})";
  return {std::move(id), std::move(zone), std::move(kind), std::move(state), start, 0, std::move(data)};
}

Ids IncIds(const std::vector<StoredIncident>& is) {
  Ids out;
  for (const auto& i : is) out.push_back(i.id);
  return out;
}

TEST_F(StoreTest, ZonesKeepRuntimeAndCreationAcrossRedefinition) {
  PutZone(*store_, {"rzn_b", R"({"n":1})", "", 20});
  PutZone(*store_, {"rzn_a", "{}", R"({"on":true})", 20});
  EXPECT_EQ(GetZone(*store_, "rzn_b").runtime, "{}");
  SetZoneRuntime(*store_, "rzn_b", R"({"duty":"x"})");
  PutZone(*store_, {"rzn_b", R"({"n":2})", "", 99});
  StoredZone b = GetZone(*store_, "rzn_b");
  EXPECT_EQ(b.definition, R"({"n":2})");
  EXPECT_EQ(b.runtime, R"({"duty":"x"})");
  EXPECT_EQ(b.created_ms, 20);
  auto zones = Zones(*store_);
  ASSERT_EQ(zones.size(), 2u);
  EXPECT_EQ(zones[0].id, "rzn_a");
  EXPECT_EQ(CountZones(*store_), 2);

  EXPECT_EQ(ErrorText([&] { SetZoneRuntime(*store_, "rzn_x", "{}"); }), "store: not found");
  EXPECT_EQ(CountZones(*store_), 2);
  DeleteZone(*store_, "rzn_a");
  DeleteZone(*store_, "rzn_a");
  EXPECT_EQ(ErrorText([&] { GetZone(*store_, "rzn_a"); }), "store: not found");
}

TEST_F(StoreTest, CappedAddCountsAndInsertsTogether) {
  EXPECT_TRUE(AddZoneCapped(*store_, {"rzn_a", "{}", "", 1}, 2));
  EXPECT_TRUE(AddZoneCapped(*store_, {"rzn_b", "{}", "", 2}, 2));
  EXPECT_FALSE(AddZoneCapped(*store_, {"rzn_c", "{}", "", 3}, 2));
  EXPECT_EQ(CountZones(*store_), 2);
  EXPECT_EQ(ErrorText([&] { GetZone(*store_, "rzn_c"); }), "store: not found");
  EXPECT_EQ(GetZone(*store_, "rzn_a").runtime, "{}");
  // An id taken already is refused, not redefined.
  DeleteZone(*store_, "rzn_b");
  EXPECT_THROW(AddZoneCapped(*store_, {"rzn_a", R"({"n":2})", "", 4}, 2), Error);
  EXPECT_EQ(GetZone(*store_, "rzn_a").definition, "{}");
}

TEST_F(StoreTest, IncidentsOutliveTheirZone) {
  PutZone(*store_, {"rzn_a", "{}", "", 1});
  PutIncident(*store_, Inc("inc_1", "rzn_a", 100));
  PutIncident(*store_, Inc("inc_2", "rzn_none", 200));
  StoredIncident no_cams{"inc_3", "rzn_a", "unwatched", "alerting", 300, 0, R"({"zone_id":"rzn_a"})"};
  PutIncident(*store_, no_cams);
  EXPECT_EQ(Text("SELECT did FROM incidents WHERE id = 'inc_1'"), "c1");
  EXPECT_EQ(Text("SELECT did FROM incidents WHERE id = 'inc_3'"), "");
  EXPECT_EQ(Text("SELECT zone_id FROM incidents WHERE id = 'inc_2'"), "<null>");
  EXPECT_EQ(GetIncident(*store_, "inc_2").zone_id, "rzn_none");

  DeleteZone(*store_, "rzn_a");
  EXPECT_EQ(Text("SELECT zone_id FROM incidents WHERE id = 'inc_1'"), "<null>");
  EXPECT_EQ(GetIncident(*store_, "inc_1").zone_id, "rzn_a");
  EXPECT_EQ(IncIds(Incidents(*store_, {.zone_id = "rzn_a"})), (Ids{"inc_3", "inc_1"}));

  // Later writes carry state, end and data; zone, kind and start stay.
  StoredIncident later = Inc("inc_1", "rzn_other", 999, "ended", "unwatched");
  later.end_ms = 500;
  PutIncident(*store_, later);
  StoredIncident got = GetIncident(*store_, "inc_1");
  EXPECT_EQ(got.kind, "intrusion");
  EXPECT_EQ(got.start_ms, 100);
  EXPECT_EQ(got.state, "ended");
  EXPECT_EQ(got.end_ms, 500);
  EXPECT_EQ(got.zone_id, "rzn_other");  // the column is gone; the record speaks

  EXPECT_NE(ErrorText([&] { PutIncident(*store_, {"inc_4", "", "intrusion", "alerting", 1, 0, "{bad"}); }), "");
  EXPECT_EQ(ErrorText([&] { GetIncident(*store_, "inc_4"); }), "store: not found");
}

TEST_F(StoreTest, LockIncidentsAreNeitherReadNorChanged) {
  Exec("INSERT INTO locks (id, did, definition, created_ms) VALUES ('lock_a', 'c1', '{}', 1)");
  Exec(
      "INSERT INTO incidents (id, subject_kind, lock_id, state, opened_ms, closed_ms) "
      "VALUES ('inc_l', 'lock', 'lock_a', 'closed', 5, 6)");
  EXPECT_EQ(ErrorText([&] { GetIncident(*store_, "inc_l"); }), "store: not found");
  EXPECT_EQ(ErrorText([&] { PutIncident(*store_, Inc("inc_l", "", 5, "ended")); }),
            "store: incident inc_l is not a zone incident");
  EXPECT_EQ(Text("SELECT state FROM incidents WHERE id = 'inc_l'"), "closed");
  EXPECT_TRUE(Incidents(*store_, {}).empty());
  EXPECT_EQ(PruneIncidents(*store_, 1000), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM incidents"), 1);
}

TEST_F(StoreTest, IncidentListingFiltersAndPages) {
  PutIncident(*store_, Inc("inc_a", "z1", 10, "ended"));
  PutIncident(*store_, Inc("inc_b", "z1", 20, "acknowledged"));
  PutIncident(*store_, Inc("inc_c", "z2", 20));
  PutIncident(*store_, Inc("inc_d", "z1", 30, "alerting", "unwatched"));
  struct Case {
    const char* name;
    IncidentFilter filter;
    Ids want;
  };
  std::vector<Case> cases = {
      {"all, newest first", {}, {"inc_d", "inc_c", "inc_b", "inc_a"}},
      {"ends included", {.from_ms = 10, .to_ms = 20}, {"inc_c", "inc_b", "inc_a"}},
      {"zone", {.zone_id = "z2"}, {"inc_c"}},
      {"zone is not a pattern", {.zone_id = "z%"}, {}},
      {"kind", {.kind = "unwatched"}, {"inc_d"}},
      {"not ended", {.not_ended_only = true}, {"inc_d", "inc_c", "inc_b"}},
      {"states", {.states = {"alerting", "acknowledged"}}, {"inc_d", "inc_c", "inc_b"}},
      {"states and not ended",
       {.states = {"alerting", "acknowledged"}, .not_ended_only = true},
       {"inc_d", "inc_c", "inc_b"}},
      {"cursor in a tie", {.cursor_ms = 20, .cursor_id = "inc_c"}, {"inc_b", "inc_a"}},
      {"cursor oldest first", {.cursor_ms = 20, .cursor_id = "inc_b", .oldest_first = true}, {"inc_c", "inc_d"}},
      {"limit", {.limit = 1, .oldest_first = true}, {"inc_a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(IncIds(Incidents(*store_, c.filter)), c.want) << c.name;

  StoredIncident ended = Inc("inc_b", "z1", 20, "ended");
  ended.end_ms = 100;
  PutIncident(*store_, ended);
  Exec("UPDATE incidents SET closed_ms = 50 WHERE id = 'inc_a'");
  EXPECT_EQ(PruneIncidents(*store_, 100), 1);  // inc_b ended exactly at the cut-off
  EXPECT_EQ(IncIds(Incidents(*store_, {})), (Ids{"inc_d", "inc_c", "inc_b"}));
}

}  // namespace
}  // namespace tavrel::store
