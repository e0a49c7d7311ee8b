#include "locks/trace_metrics.h"

#include <gtest/gtest.h>

namespace tavrel::locks {
namespace {

constexpr int64_t kNow = 1'780'000'000'000;

TEST(PercentilesTest, MedianAnd95th) {
  struct Case {
    std::vector<int64_t> values;
    Latency want;
  };
  const Case cases[] = {
      {{}, {0, std::nullopt, std::nullopt}},
      {{300, 100, 200}, {3, 200, 300}},
      {{42}, {1, 42, 42}},
      {{4, 1, 3, 2}, {4, 2, 4}},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, {20, 10, 19}},
  };
  for (const auto& c : cases) EXPECT_EQ(Percentiles(c.values), c.want) << c.values.size();
  EXPECT_EQ(LatencyJson({}).dump(), R"({"count":0,"p50_ms":null,"p95_ms":null})");
}

TEST(MetricsTest, NoTracesGiveZerosAndEmptyLists) {
  MetricsInput in;
  in.now_ms = kNow;
  in.days = 7;
  const json::OrderedJson m = Metrics(in);
  EXPECT_EQ(m["from"], (kNow - 7 * 86'400'000) / 1000);
  EXPECT_EQ(m["to"], kNow / 1000);
  EXPECT_EQ(m["params_version"], "lock-2026-12-06-object");
  EXPECT_EQ(m["decisions"].dump(), R"({"total":0,"by_kind":{}})");
  EXPECT_EQ(m["labels"].dump(), R"({"false_alarm":0,"ok":0,"acked":0,"unlabelled":0})");
  EXPECT_EQ(m["false_alarms"].dump(), R"({"by_lock":[],"by_camera":[],"by_kind":[],"overall":0.0})");
  EXPECT_EQ(m["push_latency"].dump(), R"({"count":0,"p50_ms":null,"p95_ms":null})");
  EXPECT_EQ(m["detection_delay"], m["push_latency"]);
  EXPECT_EQ(m["incidents_by_state"], nullptr);
  EXPECT_EQ(m["auto_tuned"], json::OrderedJson::array());
  EXPECT_EQ(m["targets"].dump(), R"({"false_moved_removed_per_lock_week":1,"push_latency_p95_ms":3500})");
}

store::LockTrace Trace(const std::string& event, const std::string& lock, const std::string& did,
                       const std::string& kind, const std::string& incident, const std::string& verdict) {
  store::LockTrace t;
  t.event_id = event;
  t.lock_id = lock;
  t.did = did;
  t.kind = kind;
  t.incident_id = incident;
  t.verdict = verdict;
  t.at_ms = kNow - 1000;
  return t;
}

TEST(MetricsTest, BreakdownsCountIncidentsOnce) {
  MetricsInput in;
  in.now_ms = kNow;
  in.days = 7;
  in.traces = {
      Trace("e1", "lock_a", "101", "lock_moved", "inc_1", "false_alarm"),
      Trace("e2", "lock_a", "101", "lock_moved", "inc_1", "false_alarm"),  // same incident
      Trace("e3", "lock_a", "101", "lock_touched", "inc_2", "ok"),
      Trace("e4", "lock_b", "202", "lock_removed", "", "false_alarm"),  // counted by its event
      Trace("e5", "lock_b", "202", "lock_removed", "inc_3", ""),
  };
  in.traces[4].onset_ms = in.traces[4].at_ms - 700;
  in.traces[3].acked_ms = 5;  // the false alarm wins over the acknowledgement
  in.lock_names = {{"lock_a", "bike"}};
  in.camera_names = {{"101", "Porch"}};
  in.push_latencies = {100, 300, 200};
  in.incidents_by_state = std::map<std::string, int64_t>{{"open", 2}};
  in.locks_by_state = {{"in_place", 1}};
  in.tunings = {{.lock_id = "lock_a",
                 .base = "high",
                 .sensitivity = "medium",
                 .steps = 1,
                 .floor = false,
                 .tuned_ms = kNow,
                 .history = "[]"},
                {.lock_id = "lock_z",
                 .base = "low",
                 .sensitivity = "low",
                 .steps = 0,
                 .floor = true,
                 .tuned_ms = kNow,
                 .history = "[]"}};
  const json::OrderedJson m = Metrics(in);
  EXPECT_EQ(m["decisions"].dump(), R"({"total":5,"by_kind":{"lock_moved":2,"lock_removed":2,"lock_touched":1}})");
  EXPECT_EQ(m["labels"].dump(), R"({"false_alarm":3,"ok":1,"acked":0,"unlabelled":1})");
  EXPECT_EQ(m["false_alarms"]["by_lock"].dump(),
            R"([{"id":"lock_a","name":"bike","did":"101","decisions":3,"incidents":2,"false_alarms":1,)"
            R"("false_alarm_rate":0.5,"false_moved_removed_per_week":1.0},)"
            R"({"id":"lock_b","did":"202","decisions":2,"incidents":2,"false_alarms":1,)"
            R"("false_alarm_rate":0.5,"false_moved_removed_per_week":1.0}])");
  EXPECT_EQ(m["false_alarms"]["by_camera"][0]["name"], "Porch");
  EXPECT_FALSE(m["false_alarms"]["by_camera"][1].contains("name"));
  EXPECT_EQ(m["false_alarms"]["by_kind"][0]["id"], "lock_moved");    // ties by id
  EXPECT_EQ(m["false_alarms"]["by_kind"][2]["id"], "lock_touched");  // no false alarms: last
  EXPECT_EQ(m["false_alarms"]["overall"], 0.5);                      // 2 of 4 incidents
  EXPECT_EQ(m["push_latency"].dump(), R"({"count":3,"p50_ms":200,"p95_ms":300})");
  EXPECT_EQ(m["detection_delay"].dump(), R"({"count":1,"p50_ms":700,"p95_ms":700})");
  EXPECT_EQ(m["incidents_by_state"].dump(), R"({"open":2})");
  EXPECT_EQ(m["locks_by_state"].dump(), R"({"in_place":1})");
  EXPECT_EQ(m["auto_tuned"].dump(),
            R"([{"lock_id":"lock_a","name":"bike","sensitivity":"medium","base_sensitivity":"high",)"
            R"("steps":1,"at":1780000000,"at_lowest":false}])");
}

TEST(MetricsTest, RatesRoundHalvesAwayFromZero) {
  MetricsInput in;
  in.now_ms = kNow;
  in.days = 3;
  // 1 false alarm of 3 incidents; 1 moved false alarm over 3 days is 2.333 a week.
  in.traces = {Trace("e1", "lock_a", "101", "lock_moved", "inc_1", "false_alarm"),
               Trace("e2", "lock_a", "101", "lock_moved", "inc_2", ""),
               Trace("e3", "lock_a", "101", "lock_moved", "inc_3", "")};
  const json::OrderedJson m = Metrics(in);
  EXPECT_EQ(m["false_alarms"]["by_lock"][0]["false_alarm_rate"], 0.333);
  EXPECT_EQ(m["false_alarms"]["by_lock"][0]["false_moved_removed_per_week"], 2.33);
  in.traces.pop_back();
  in.days = 56;  // 7 / 56 = 0.125 a week: 0.13, not the even 0.12
  const json::OrderedJson half = Metrics(in);
  EXPECT_EQ(half["false_alarms"]["by_lock"][0]["false_moved_removed_per_week"], 0.13);
}

}  // namespace
}  // namespace tavrel::locks
