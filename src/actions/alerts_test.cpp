#include "actions/alerts.h"

#include <gtest/gtest.h>

#include "actions/executor.h"
#include "base/json.h"

namespace tavrel::actions {
namespace {

constexpr int64_t kStart = 1'700'000'000'000;
constexpr int64_t kMin = 60'000;
constexpr int64_t kHour = 60 * kMin;

rules::Action Notify(bool until_ack) {
  rules::Action a;
  a.kind = "notify";
  a.until_ack = until_ack;
  return a;
}

rules::Action Escalate(int64_t minutes, std::string nested_kind) {
  rules::Action a;
  a.kind = "escalate";
  a.after_minutes = minutes;
  rules::Action n;
  n.kind = std::move(nested_kind);
  n.until_ack = true;
  a.actions = {n};
  return a;
}

actions::Run RunOf(std::string id, bool safety = false) {
  actions::Run r;
  r.source = "rule";
  r.rule_id = "rule_0123456789abcdef";
  r.run_id = std::move(id);
  r.occ.did = "cam1";
  r.safety = safety;
  return r;
}

TEST(AlertTableTest, ArmsOnlyWhatWaitsOrEscalates) {
  AlertTable t;
  t.Arm(RunOf("evt_1"), {Notify(false)}, kStart);
  EXPECT_FALSE(t.Alerted("evt_1"));
  rules::Action repeating = Notify(false);
  repeating.repeat_seconds = 60;
  t.Arm(RunOf("evt_2"), {repeating}, kStart);
  EXPECT_TRUE(t.Alerted("evt_2"));
  t.Arm(RunOf("evt_3"), {Notify(false), Escalate(5, "notify")}, kStart + 1);
  const auto list = t.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "evt_3");  // newest first
  EXPECT_FALSE(list[0].needs_ack);
  EXPECT_EQ(list[0].next_ms, kStart + 1 + 5 * kMin);
  EXPECT_TRUE(list[1].needs_ack);
  EXPECT_EQ(list[1].next_ms, 0);
}

TEST(AlertTableTest, EscalationStepsRunOnceAndAlertsEnd) {
  AlertTable t;
  t.Arm(RunOf("evt_1"), {Notify(true), Escalate(5, "notify")}, kStart);
  EXPECT_EQ(t.List()[0].next_ms, kStart + 5 * kMin);
  EXPECT_TRUE(t.Due(kStart + 5 * kMin - 1).empty());
  const auto jobs = t.Due(kStart + 5 * kMin);
  ASSERT_EQ(jobs.size(), 1u);
  ASSERT_EQ(jobs[0].actions.size(), 1u);
  EXPECT_FALSE(jobs[0].actions[0].until_ack);  // a job never asks again
  EXPECT_TRUE(t.Due(kStart + 6 * kMin).empty());
  EXPECT_EQ(t.List()[0].escalated, 1);
  EXPECT_EQ(t.List()[0].next_ms, 0);
  // Unacknowledged: gone 24 h after its start.
  t.Due(kStart + 24 * kHour);
  EXPECT_TRUE(t.Alerted("evt_1"));
  t.Due(kStart + 24 * kHour + 1);
  EXPECT_FALSE(t.Alerted("evt_1"));
}

TEST(AlertTableTest, AnAcknowledgementStopsTheStepsAndEndsTheAlertAnHourLater) {
  AlertTable t;
  t.Arm(RunOf("evt_1"), {Notify(true), Escalate(5, "notify")}, kStart);
  EXPECT_TRUE(t.Ack("evt_1", "{\"by\":\"owner\"}", kStart + kMin));
  EXPECT_FALSE(t.Ack("evt_1", "again", kStart + 2 * kMin));
  EXPECT_TRUE(t.Due(kStart + 10 * kMin).empty());
  const Alert a = t.List()[0];
  EXPECT_EQ(a.ack_ms, kStart + kMin);
  EXPECT_EQ(a.ack_by, "{\"by\":\"owner\"}");
  EXPECT_FALSE(a.needs_ack);
  t.Due(kStart + kMin + kHour);
  EXPECT_TRUE(t.Alerted("evt_1"));
  t.Due(kStart + kMin + kHour + 1);
  EXPECT_FALSE(t.Alerted("evt_1"));
}

TEST(AlertTableTest, LateStepsRunTogetherInStepOrder) {
  AlertTable t;
  t.Arm(RunOf("evt_1"), {Notify(true), Escalate(5, "keep"), Escalate(10, "speaker")}, kStart);
  EXPECT_EQ(t.Due(kStart + 4 * kMin).size(), 0u);
  const auto jobs = t.Due(kStart + 12 * kMin);
  ASSERT_EQ(jobs.size(), 1u);
  ASSERT_EQ(jobs[0].actions.size(), 2u);
  EXPECT_EQ(jobs[0].actions[0].kind, "keep");
  EXPECT_EQ(jobs[0].actions[1].kind, "speaker");
}

TEST(AlertTableTest, AnEscalationOnlyAlertEndsAnHourAfterItsLastStep) {
  AlertTable t;
  t.Arm(RunOf("evt_1"), {Escalate(5, "notify")}, kStart);
  t.Due(kStart + 5 * kMin);
  t.Due(kStart + 5 * kMin + kHour);
  EXPECT_TRUE(t.Alerted("evt_1"));
  t.Due(kStart + 5 * kMin + kHour + 1);
  EXPECT_FALSE(t.Alerted("evt_1"));
}

TEST(AlertTableTest, LockAndIncidentAcknowledgements) {
  AlertTable t;
  actions::Run locked = RunOf("evt_1");
  locked.occ.lock_id = "lock_1";
  actions::Run incident = RunOf("inc_1");
  incident.incident = "inc_1";
  t.Arm(locked, {Notify(true)}, kStart);
  t.Arm(incident, {Notify(true)}, kStart);
  t.Arm(RunOf("evt_3"), {Notify(true)}, kStart);
  EXPECT_TRUE(t.AckLock("", "x", kStart).empty());
  EXPECT_TRUE(t.AckIncident("", "x", kStart).empty());
  EXPECT_EQ(t.AckLock("lock_1", "x", kStart), std::vector<std::string>{"evt_1"});
  EXPECT_EQ(t.AckIncident("inc_1", "x", kStart), std::vector<std::string>{"inc_1"});
  for (const auto& a : t.List()) EXPECT_EQ(a.ack_ms != 0, a.id != "evt_3") << a.id;
  const json::Json j = AlertJson(t.List()[0]);
  EXPECT_EQ(j.contains("lock_id") || j.contains("incident_id"), j["id"] != "evt_3");
}

TEST(AlertTableTest, AFullTableMakesRoomAndAlwaysAdmitsSafety) {
  AlertTable t;
  // 255 safety alerts and one ordinary one, the oldest.
  t.Arm(RunOf("evt_plain"), {Notify(true)}, kStart);
  for (int i = 0; i < 255; ++i) t.Arm(RunOf("evt_s" + std::to_string(i), true), {Notify(true)}, kStart + 1 + i);
  ASSERT_EQ(t.Size(), kMaxAlerts);
  // A new ordinary alert takes the place of the oldest ordinary one.
  EXPECT_TRUE(t.Arm(RunOf("evt_new"), {Notify(true)}, kStart + 1000));
  EXPECT_FALSE(t.Alerted("evt_plain"));
  EXPECT_TRUE(t.Alerted("evt_new"));
  // An acknowledged alert goes before any other.
  t.Ack("evt_s100", "x", kStart + 1001);
  EXPECT_TRUE(t.Arm(RunOf("evt_new2"), {Notify(true)}, kStart + 1002));
  EXPECT_FALSE(t.Alerted("evt_s100"));
  EXPECT_TRUE(t.Alerted("evt_new"));
  EXPECT_EQ(t.Size(), kMaxAlerts);
  // Only safety alerts left: an ordinary one is refused, a safety one admitted.
  AlertTable full;
  for (int i = 0; i < 256; ++i) full.Arm(RunOf("evt_s" + std::to_string(i), true), {Notify(true)}, kStart + i);
  EXPECT_FALSE(full.Arm(RunOf("evt_plain"), {Notify(true)}, kStart + 1000));
  EXPECT_TRUE(full.Arm(RunOf("evt_fire", true), {Notify(true)}, kStart + 1000));
  EXPECT_TRUE(full.Alerted("evt_fire"));
  EXPECT_FALSE(full.Alerted("evt_s0"));
  EXPECT_EQ(full.Size(), kMaxAlerts);
}

TEST(ExecutorAlertsTest, TickRunsTheDueStepAsARecordedJob) {
  base::FakeClock clock(kStart);
  std::mutex mu;
  std::vector<std::string> recorded;
  Hooks h;
  h.clock = &clock;
  h.record = [&](const actions::Run&, const rules::Action& a, const rules::Result& r) {
    std::lock_guard lock(mu);
    recorded.push_back(a.kind + ":" + r.error);
  };
  Executor e(h);
  e.RunAll(base::Deadline(), RunOf("evt_1"), {Escalate(5, "keep")});
  EXPECT_TRUE(e.Alerted("evt_1"));
  EXPECT_TRUE(recorded.empty());  // the escalate entry itself is never recorded
  e.Tick(kStart + 5 * kMin);
  e.WaitAlerts();
  e.Tick(kStart + 6 * kMin);
  e.WaitAlerts();
  EXPECT_EQ(recorded, std::vector<std::string>{"keep:no_picture"});
  EXPECT_EQ(e.Alerts()[0].escalated, 1);
}

}  // namespace
}  // namespace tavrel::actions
