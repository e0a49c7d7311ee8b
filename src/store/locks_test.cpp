#include "store/locks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "store/events.h"
#include "store/test_fixture.h"
#include "store/test_rows.h"
#include "testkit/error_text.h"

namespace tavrel::store {
namespace {

using testing::ThrowsNotFound;
using testkit::ErrorText;
using Strings = std::vector<std::string>;

StoredLock Lk(std::string id, std::string did, int64_t created, std::string definition = "{\"name\":\"bike\"}") {
  return {std::move(id), std::move(did), std::move(definition), true, "unknown", 0, created};
}

LockIncident Inc(std::string id, std::string lock, int64_t opened, std::string state = "open") {
  LockIncident i;
  i.id = std::move(id);
  i.lock_id = std::move(lock);
  i.did = "c1";
  i.kind = "lock_touched";
  i.severity = 2;
  i.state = std::move(state);
  i.opened_ms = opened;
  i.event_id = "evt_1";
  return i;
}

template <class T>
Strings Ids(const std::vector<T>& rows) {
  return testing::Keys(rows, &T::id);
}

class LocksTest : public testing::StoreTest {
 protected:
  void LockEvent(const std::string& id, const std::string& lock, const std::string& incident = "") {
    Event e;
    e.id = id;
    e.kind = "lock_moved";
    e.did = "c1";
    e.label = lock;  // the schema names the event's lock from its label
    PutEvent(*store_, e);
    if (!incident.empty()) SetEventIncident(*store_, id, incident);
  }
};

TEST_F(LocksTest, PutLocksKeepsCameraAndCreationAndNamesFromTheDefinition) {
  PutLocks(*store_, {Lk("lock_b", "c1", 20), Lk("lock_a", "c1", 20, "not json"), Lk("lock_c", "c0", 5, "{}")});
  EXPECT_EQ(Ids(Locks(*store_, "c1")), (Strings{"lock_a", "lock_b"}));
  EXPECT_EQ(Ids(AllLocks(*store_)), (Strings{"lock_c", "lock_a", "lock_b"}));
  EXPECT_EQ(GetLockName(*store_, "lock_b").name, "bike");
  EXPECT_EQ(GetLockName(*store_, "lock_a").name, "");
  EXPECT_EQ(GetLockName(*store_, "lock_c").name, "");

  StoredLock moved = Lk("lock_b", "c9", 99, "{\"name\":\"car\"}");
  moved.armed = false;
  moved.state = "present";
  moved.state_since = 7;
  PutLocks(*store_, {moved});
  StoredLock got = GetLock(*store_, "lock_b");
  EXPECT_EQ(got.did, "c1");
  EXPECT_EQ(got.created_ms, 20);
  EXPECT_FALSE(got.armed);
  EXPECT_EQ(got.state, "present");
  EXPECT_EQ(got.state_since, 7);
  EXPECT_EQ(got.definition, "{\"name\":\"car\"}");
  EXPECT_EQ(GetLockName(*store_, "lock_b").name, "car");
  EXPECT_NO_THROW(PutLocks(*store_, {}));

  // A batch is all or nothing.
  Exec(
      "CREATE TEMP TRIGGER refuse BEFORE INSERT ON locks WHEN NEW.id = 'lock_bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THROW(PutLocks(*store_, {Lk("lock_x", "c2", 1), Lk("lock_y", "c2", 1), Lk("lock_bad", "c2", 1)}), Error);
  EXPECT_TRUE(Locks(*store_, "c2").empty());

  SetLockState(*store_, "lock_a", "moved", 50);
  SetLockState(*store_, "lock_none", "moved", 50);
  EXPECT_EQ(GetLock(*store_, "lock_a").state, "moved");
  EXPECT_TRUE(ThrowsNotFound([&] { GetLock(*store_, "lock_none"); }));
  EXPECT_TRUE(ThrowsNotFound([&] { GetLockName(*store_, "lock_none"); }));
}

TEST_F(LocksTest, AddLocksKeepsTheCameraLimitUnderRacingBatches) {
  PutLocks(*store_, {Lk("lock_gone", "c1", 1), Lk("lock_other", "c2", 1)});
  DeleteLock(*store_, "lock_gone", 2);  // a deleted lock does not count
  EXPECT_EQ(CountLocks(*store_, "c1"), 0);
  // Two batches of 9 on an empty camera under a limit of 16: one lands whole.
  std::vector<std::thread> threads;
  std::atomic<int> added = 0;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      std::vector<StoredLock> batch;
      for (int i = 0; i < 9; ++i) batch.push_back(Lk("lock_" + std::to_string(t) + std::to_string(i), "c1", i));
      added += AddLocks(*store_, "c1", batch, 16);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(added, 1);
  EXPECT_EQ(CountLocks(*store_, "c1"), 9);
  EXPECT_TRUE(AddLocks(*store_, "c1", {Lk("lock_x1", "c1", 9), Lk("lock_x2", "c1", 9)}, 16) &&
              !AddLocks(*store_, "c1", {Lk("lock_y1", "c1", 9)}, 11));
  EXPECT_EQ(CountLocks(*store_, "c1"), 11);
}

TEST_F(LocksTest, ArmedLocksCountsLiveArmedLocksPerCamera) {
  StoredLock disarmed = Lk("lock_d", "c1", 4);
  disarmed.armed = false;
  PutLocks(*store_,
           {Lk("lock_a", "c1", 1), Lk("lock_b", "c1", 2), Lk("lock_c", "c2", 3), disarmed, Lk("lock_gone", "c3", 5)});
  DeleteLock(*store_, "lock_gone", 10);
  EXPECT_EQ(ArmedLocks(*store_), (std::map<std::string, int64_t, std::less<>>{{"c1", 2}, {"c2", 1}}));
}

TEST_F(LocksTest, DeleteLockClosesIncidentsAndReportsRulesLeftWithoutLocks) {
  PutLocks(*store_, {Lk("lock_1", "c1", 1), Lk("lock_2", "c1", 2)});
  Exec("INSERT INTO rules (id, definition, created_ms) VALUES ('rule_a', '{}', 1), ('rule_b', '{}', 1)");
  Exec(
      "INSERT INTO rule_locks (rule_id, lock_id) VALUES ('rule_a', 'lock_1'), ('rule_b', 'lock_1'), "
      "('rule_b', 'lock_2')");
  PutLockIncident(*store_, Inc("inc_1", "lock_1", 10));
  PutLockIncident(*store_, Inc("inc_2", "lock_1", 20));
  PutLockIncident(*store_, Inc("inc_3", "lock_1", 5, "resolved"));
  EXPECT_EQ(OpenLockIncident(*store_, "lock_1").id, "inc_2");

  LockDeletion d = DeleteLock(*store_, "lock_1", 100);
  EXPECT_EQ(d.closed_incidents, (Strings{"inc_1", "inc_2"}));
  EXPECT_EQ(d.rules_without_locks, Strings{"rule_a"});
  EXPECT_EQ(Int("SELECT count(*) FROM rule_locks WHERE lock_id = 'lock_1'"), 0);
  LockIncident closed = GetLockIncident(*store_, "inc_1");
  EXPECT_EQ(closed.state, "closed");
  EXPECT_EQ(closed.close_reason, "lock_deleted");
  EXPECT_EQ(closed.closed_ms, 100);
  EXPECT_EQ(GetLockIncident(*store_, "inc_3").state, "resolved");
  EXPECT_TRUE(ThrowsNotFound([&] { OpenLockIncident(*store_, "lock_1"); }));

  EXPECT_TRUE(ThrowsNotFound([&] { GetLock(*store_, "lock_1"); }));
  EXPECT_EQ(Ids(Locks(*store_, "c1")), Strings{"lock_2"});
  LockName name = GetLockName(*store_, "lock_1");
  EXPECT_EQ(name.name, "bike");
  EXPECT_TRUE(name.deleted);
  EXPECT_EQ(Int("SELECT armed FROM locks WHERE id = 'lock_1'"), 0);

  // Once more: nothing changes, the first time stays.
  d = DeleteLock(*store_, "lock_1", 200);
  EXPECT_TRUE(d.closed_incidents.empty());
  EXPECT_TRUE(d.rules_without_locks.empty());
  EXPECT_EQ(Int("SELECT deleted_ms FROM locks WHERE id = 'lock_1'"), 100);
  d = DeleteLock(*store_, "lock_none", 200);
  EXPECT_TRUE(d.closed_incidents.empty() && d.rules_without_locks.empty());

  // A deleted lock still takes state and definition writes, and stays deleted.
  SetLockState(*store_, "lock_1", "gone", 300);
  EXPECT_EQ(Text("SELECT state FROM locks WHERE id = 'lock_1'"), "gone");
  PutLocks(*store_, {Lk("lock_1", "c1", 1, "{\"name\":\"bike2\"}")});
  EXPECT_EQ(GetLockName(*store_, "lock_1").name, "bike2");
  EXPECT_TRUE(GetLockName(*store_, "lock_1").deleted);
}

TEST_F(LocksTest, IncidentWritesKeepTheirOpeningAndTouchOnlyLockIncidents) {
  PutLocks(*store_, {Lk("lock_1", "c1", 1)});
  PutLockIncident(*store_, Inc("inc_1", "lock_1", 10));
  LockIncident acked = Inc("inc_1", "lock_other", 99, "acked");
  acked.did = "c9";
  acked.kind = "lock_moved";
  acked.severity = 3;
  acked.closed_ms = 50;
  acked.close_reason = "acked";
  acked.acked_by = "{\"device\":\"d1\"}";
  acked.acked_ms = 50;
  acked.verdict = "false_alarm";
  acked.event_id = "evt_2";
  PutLockIncident(*store_, acked);
  LockIncident got = GetLockIncident(*store_, "inc_1");
  EXPECT_EQ(got.lock_id, "lock_1");
  EXPECT_EQ(got.did, "c1");
  EXPECT_EQ(got.opened_ms, 10);
  EXPECT_EQ(got.kind, "lock_moved");
  EXPECT_EQ(got.severity, 3);
  EXPECT_EQ(got.state, "acked");
  EXPECT_EQ(got.acked_by, "{\"device\":\"d1\"}");
  EXPECT_EQ(got.verdict, "false_alarm");
  EXPECT_EQ(got.event_id, "evt_2");
  PutLockIncident(*store_, Inc("inc_1", "lock_1", 10, "acked"));  // empty verdict and ack clear
  EXPECT_EQ(Text("SELECT verdict FROM incidents"), "<null>");
  EXPECT_EQ(Text("SELECT acked_by FROM incidents"), "<null>");

  EXPECT_THROW(PutLockIncident(*store_, Inc("inc_2", "lock_none", 1)), Error);

  // A zone incident is neither read nor changed here.
  Exec("INSERT INTO incidents (id, subject_kind, state, opened_ms) VALUES ('inc_z', 'zone', 'open', 1)");
  EXPECT_TRUE(ThrowsNotFound([&] { GetLockIncident(*store_, "inc_z"); }));
  EXPECT_EQ(ErrorText([&] { PutLockIncident(*store_, Inc("inc_z", "lock_1", 5, "resolved")); }),
            "store: incident inc_z is not a lock incident");
  EXPECT_EQ(Text("SELECT state FROM incidents WHERE id = 'inc_z'"), "open");
  EXPECT_EQ(Text("SELECT subject_kind FROM incidents WHERE id = 'inc_z'"), "zone");
}

TEST_F(LocksTest, CloseAndListOpenIncidents) {
  PutLocks(*store_, {Lk("lock_1", "c1", 1), Lk("lock_2", "c1", 2)});
  PutLockIncident(*store_, Inc("inc_b", "lock_1", 20));
  PutLockIncident(*store_, Inc("inc_a", "lock_1", 20));
  PutLockIncident(*store_, Inc("inc_c", "lock_2", 10));
  Exec("INSERT INTO incidents (id, subject_kind, state, opened_ms) VALUES ('inc_z', 'zone', 'open', 1)");
  EXPECT_EQ(Ids(OpenLockIncidents(*store_)), (Strings{"inc_c", "inc_a", "inc_b"}));
  EXPECT_EQ(OpenLockIncident(*store_, "lock_1").id, "inc_b");

  auto closed = CloseLockIncidents(*store_, "lock_1", "lock_disarmed", 30);
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed, (Strings{"inc_a", "inc_b"}));
  EXPECT_EQ(GetLockIncident(*store_, "inc_a").close_reason, "lock_disarmed");
  EXPECT_EQ(Ids(OpenLockIncidents(*store_)), Strings{"inc_c"});
  EXPECT_TRUE(CloseLockIncidents(*store_, "lock_1", "lock_disarmed", 40).empty());
  EXPECT_EQ(GetLockIncident(*store_, "inc_a").closed_ms, 30);
}

TEST_F(LocksTest, EventIncidentsFollowToTheirRuns) {
  PutLocks(*store_, {Lk("lock_1", "c1", 1)});
  PutLockIncident(*store_, Inc("inc_1", "lock_1", 10));
  LockEvent("evt_1", "lock_1");
  AddActionRun(*store_, {.event_id = "evt_1", .kind = "notify", .ok = true, .at_ms = 5});
  EXPECT_EQ(EventIncident(*store_, "evt_1"), "");
  SetEventIncident(*store_, "evt_1", "inc_1");
  EXPECT_EQ(EventIncident(*store_, "evt_1"), "inc_1");
  EXPECT_EQ(Text("SELECT incident_id FROM action_runs"), "inc_1");
  SetEventIncident(*store_, "evt_none", "inc_1");
  EXPECT_TRUE(ThrowsNotFound([&] { EventIncident(*store_, "evt_none"); }));
  SetEventIncident(*store_, "evt_1", "");
  EXPECT_EQ(Text("SELECT incident_id FROM action_runs"), "<null>");
}

TEST_F(LocksTest, PruneAndPurgeFollowReferences) {
  PutLocks(*store_,
           {Lk("lock_live", "c1", 1), Lk("lock_ev", "c1", 1), Lk("lock_inc", "c1", 1), Lk("lock_free", "c1", 1)});
  LockEvent("evt_1", "lock_ev");
  PutLockIncident(*store_, Inc("inc_named", "lock_inc", 1, "resolved"));
  PutLockIncident(*store_, Inc("inc_open", "lock_inc", 1));
  LockIncident old = Inc("inc_old", "lock_inc", 1, "closed");
  old.closed_ms = 5;
  PutLockIncident(*store_, old);
  LockIncident recent = Inc("inc_recent", "lock_inc", 1, "closed");
  recent.closed_ms = 50;
  PutLockIncident(*store_, recent);
  Exec("UPDATE incidents SET closed_ms = 5 WHERE id = 'inc_named'");
  LockEvent("evt_2", "lock_inc", "inc_named");
  Exec("INSERT INTO incidents (id, subject_kind, state, opened_ms) VALUES ('inc_z', 'zone', 'ended', 1)");

  EXPECT_EQ(PruneLockIncidents(*store_, 10), 1);
  EXPECT_EQ(Int("SELECT count(*) FROM incidents WHERE id = 'inc_old'"), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM incidents"), 4);

  for (const char* id : {"lock_ev", "lock_inc", "lock_free"}) DeleteLock(*store_, id, 60);
  EXPECT_EQ(PurgeDeletedLocks(*store_), 1);
  EXPECT_TRUE(ThrowsNotFound([&] { GetLockName(*store_, "lock_free"); }));
  EXPECT_TRUE(GetLockName(*store_, "lock_ev").deleted);
  EXPECT_TRUE(GetLockName(*store_, "lock_inc").deleted);
  EXPECT_FALSE(GetLockName(*store_, "lock_live").deleted);
}

TEST_F(LocksTest, TrackingSetting) {
  EXPECT_TRUE(ThrowsNotFound([&] { GetTracking(*store_, "c1"); }));
  SetTracking(*store_, "c1", "{}");  // no camera row: nothing, no error
  Exec("INSERT INTO cameras (did, name, model, region, updated_at) VALUES ('c1', 'n', 'm', 'r', 1)");
  EXPECT_EQ(GetTracking(*store_, "c1"), "");
  SetTracking(*store_, "c1", "{\"follow\":true}");
  EXPECT_EQ(GetTracking(*store_, "c1"), "{\"follow\":true}");
}

}  // namespace
}  // namespace tavrel::store
