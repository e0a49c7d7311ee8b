#include "locks/incident.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ids.h"

namespace tavrel::locks {
namespace {

// Events of one lock joined in turn, as the worker's lockIncident does.
struct Lane {
  std::optional<store::LockIncident> open;
  IncidentClock clock;
  std::vector<bool> pushes;
  int ids = 0;

  void Event(const std::string& kind, const std::string& event_id, int64_t at_ms) {
    Joined j = JoinIncident(open, "inc_" + std::to_string(ids++), "lock_1", "cam1", kind, event_id, at_ms);
    clock.Touch(j.incident.id, at_ms);
    pushes.push_back(j.push);
    open = j.incident;
  }
};

TEST(IncidentTest, SeverityOfEachKind) {
  EXPECT_EQ(Severity("lock_approaching"), 1);
  for (const char* k : {"lock_touched", "zone_entered", "lock_occluded", "lock_loitering"}) EXPECT_EQ(Severity(k), 2);
  EXPECT_EQ(Severity("lock_moved"), 3);
  EXPECT_EQ(Severity("lock_removed"), 4);
  EXPECT_EQ(Severity("camera_moved"), 0);
  EXPECT_TRUE(base::IsId(NewIncidentID(), "inc_"));
}

TEST(IncidentTest, TouchedTouchedMoved) {
  Lane lane;
  lane.Event("lock_touched", "evt_1", 1'000);
  lane.Event("lock_touched", "evt_2", 2'000);
  lane.Event("lock_moved", "evt_3", 3'000);
  EXPECT_EQ(lane.pushes, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(lane.open->id, "inc_0");
  EXPECT_EQ(lane.open->severity, 3);
  EXPECT_EQ(lane.open->kind, "lock_moved");
  EXPECT_EQ(lane.open->event_id, "evt_3");
  EXPECT_EQ(lane.open->opened_ms, 1'000);
  EXPECT_EQ(lane.open->state, "open");
}

TEST(IncidentTest, RemovedThenMovedStaysRemoved) {
  Lane lane;
  lane.Event("lock_removed", "evt_1", 1'000);
  lane.Event("lock_moved", "evt_2", 2'000);
  EXPECT_EQ(lane.pushes, (std::vector<bool>{true, false}));
  EXPECT_EQ(lane.open->severity, 4);
  EXPECT_EQ(lane.open->kind, "lock_removed");
  EXPECT_EQ(lane.open->event_id, "evt_1");
}

// The sweep's verdict with the lock in a state and somebody near or not.
bool Sweep(const store::LockIncident& inc, const IncidentClock& clock, int64_t now, std::optional<std::string> state,
           bool near) {
  return Resolvable(
      inc, clock.QuietStart(inc), now, [&] { return state; }, [&] { return near; });
}

TEST(IncidentTest, QuietForAMinuteWithNobodyNear) {
  Lane lane;
  lane.Event("lock_touched", "evt_1", 1'000);
  lane.Event("lock_touched", "evt_2", 30'000);
  const store::LockIncident& inc = *lane.open;
  EXPECT_FALSE(Sweep(inc, lane.clock, 89'999, "in_place", false));
  EXPECT_TRUE(Sweep(inc, lane.clock, 90'000, "in_place", false));
  for (const char* state : {"unknown", "occluded", "in_place"})
    EXPECT_TRUE(Sweep(inc, lane.clock, 95'000, state, false));
  EXPECT_FALSE(Sweep(inc, lane.clock, 95'000, "moved", false));
  EXPECT_FALSE(Sweep(inc, lane.clock, 95'000, "removed", false));
  // A person still near keeps it open.
  EXPECT_FALSE(Sweep(inc, lane.clock, 500'000, "in_place", true));
  // A lock that is gone is never resolved.
  EXPECT_FALSE(Sweep(inc, lane.clock, 500'000, std::nullopt, false));
}

TEST(IncidentTest, MovesEndOnlyBackInPlace) {
  Lane lane;
  lane.Event("lock_moved", "evt_1", 1'000);
  for (const char* state : {"unknown", "occluded", "moved"}) {
    EXPECT_FALSE(Sweep(*lane.open, lane.clock, 500'000, state, false)) << state;
  }
  EXPECT_TRUE(Sweep(*lane.open, lane.clock, 500'000, "in_place", false));
}

TEST(IncidentTest, TheSweepAsksLazily) {
  Lane lane;
  lane.Event("lock_touched", "evt_1", 1'000);
  int asked = 0;
  EXPECT_FALSE(Resolvable(
      *lane.open, 1'000, 2'000,
      [&] {
        ++asked;
        return std::optional<std::string>("in_place");
      },
      [&] {
        ++asked;
        return false;
      }));
  EXPECT_EQ(asked, 0);
}

TEST(IncidentTest, AfterARestartQuietCountsFromTheOpening) {
  Lane lane;
  lane.Event("lock_touched", "evt_1", 1'000);
  lane.Event("lock_touched", "evt_2", 50'000);
  IncidentClock restarted;
  EXPECT_EQ(lane.clock.QuietStart(*lane.open), 50'000);
  EXPECT_EQ(restarted.QuietStart(*lane.open), 1'000);
  EXPECT_TRUE(Sweep(*lane.open, restarted, 61'000, "in_place", false));
  EXPECT_FALSE(Sweep(*lane.open, lane.clock, 61'000, "in_place", false));
  lane.clock.Forget(lane.open->id);
  EXPECT_EQ(lane.clock.QuietStart(*lane.open), 1'000);
}

TEST(IncidentTest, SweepsAtMostEveryFiveSeconds) {
  IncidentClock clock;
  EXPECT_TRUE(clock.StartSweep(0));
  EXPECT_FALSE(clock.StartSweep(4'999));
  EXPECT_TRUE(clock.StartSweep(5'000));
  EXPECT_FALSE(clock.StartSweep(6'000));
}

TEST(IncidentTest, AckVerdicts) {
  Lane lane;
  lane.Event("lock_touched", "evt_1", 1'000);
  AckPlan first = PlanAck(*lane.open, "false_alarm");
  ASSERT_EQ(first.step, AckStep::kClose);
  const std::string owner = R"({"role":"owner"})";
  store::LockIncident acked = Closed(first.incident, kAcked, kAcked, 9'000, owner);
  EXPECT_EQ(acked.state, "acked");
  EXPECT_EQ(acked.close_reason, "acked");
  EXPECT_EQ(acked.verdict, "false_alarm");
  EXPECT_EQ(acked.acked_by, owner);
  EXPECT_EQ(acked.acked_ms, 9'000);
  EXPECT_EQ(acked.closed_ms, 9'000);

  AckPlan again = PlanAck(acked, "ok");
  EXPECT_EQ(again.step, AckStep::kRecordVerdict);
  EXPECT_EQ(again.incident.verdict, "ok");
  EXPECT_EQ(again.incident.state, "acked");

  store::LockIncident resolved = Closed(*lane.open, kResolved, kResolved, 70'000, "");
  EXPECT_EQ(resolved.acked_ms, 0);
  EXPECT_TRUE(resolved.acked_by.empty());
  AckPlan nothing = PlanAck(resolved, "");
  EXPECT_EQ(nothing.step, AckStep::kNothing);
  EXPECT_EQ(nothing.incident.verdict, resolved.verdict);
  EXPECT_EQ(nothing.incident.state, "resolved");
}

TEST(IncidentTest, AlertView) {
  Lane lane;
  lane.Event("lock_touched", "evt_1", 1'000);
  json::OrderedJson open = IncidentAlert(*lane.open, "Bike");
  std::vector<std::string> keys;
  for (const auto& [k, v] : open.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "source", "trigger", "did", "start_ms", "ack_ms", "needs_ack",
                                            "incident_id", "lock_id", "event_id", "subject", "severity", "state",
                                            "repeats", "escalated"}));
  EXPECT_EQ(open["needs_ack"], true);
  EXPECT_EQ(open["source"], "lock");
  EXPECT_EQ(open["repeats"], 0);
  EXPECT_EQ(open["escalated"], 0);
  std::string acker = SystemAcker("lock_disarmed");
  EXPECT_EQ(acker, R"({"role":"system","reason":"lock_disarmed"})");
  json::OrderedJson acked = IncidentAlert(Closed(*lane.open, kAcked, kAcked, 5'000, acker), "Bike");
  EXPECT_EQ(acked["needs_ack"], false);
  EXPECT_EQ(acked["ack_by"], acker);
  EXPECT_EQ(acked["ack_ms"], 5'000);
}

}  // namespace
}  // namespace tavrel::locks
