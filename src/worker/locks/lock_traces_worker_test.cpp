// The lock traces in the whole worker: the tuned sensitivity reaching the
// hand-off and the lock view, and a factory reset with traces pending and
// a tuning due.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "store/events.h"
#include "store/lock_traces.h"
#include "store/locks.h"
#include "testkit/eventually.h"
#include "vision/lock/lock_testing.h"
#include "worker/hub/api_testing.h"
#include "worker/locks/lock_service.h"
#include "worker/locks/lock_traces.h"

namespace tavrel::worker {
namespace {

using namespace std::chrono_literals;

constexpr char kBox[] = R"({"box":{"x":0.4,"y":0.4,"w":0.1,"h":0.2}})";

class LockTracesWorkerTest : public CameraApiTest {
 protected:
  std::string NewLock(const std::string& did, const std::string& sensitivity) {
    auto r = Call("POST", "/v1/cameras/" + did + "/locks",
                  R"({"name":"bike","kind":"object","sensitivity":")" + sensitivity + R"(","shape":)" + kBox + "}");
    EXPECT_EQ(r.status, 201) << r.text;
    return r.body.value("id", "");
  }
  std::set<std::string> Entries() {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_ / "data", ec)) {
      out.insert(std::filesystem::relative(e.path(), dir_ / "data").string());
    }
    return out;
  }
};

TEST_F(LockTracesWorkerTest, TheTunedSensitivityReachesTheHandOffAndTheLockView) {
  const std::string did = AddRtspCamera();
  const std::string id = NewLock(did, "high");
  auto view = Call("GET", "/v1/cameras/" + did + "/locks");
  ASSERT_EQ(view.status, 200) << view.text;
  EXPECT_EQ(view.body["locks"][0]["auto_tuned"], nullptr);
  store::PutLockTuning(Store(), {.lock_id = id,
                                 .base = "high",
                                 .sensitivity = "medium",
                                 .steps = 1,
                                 .floor = false,
                                 .tuned_ms = 1'700'000'000'000,
                                 .history = "[]"});
  view = Call("GET", "/v1/cameras/" + did + "/locks");
  EXPECT_EQ(view.body["locks"][0]["auto_tuned"],
            json::Parse(R"({"steps":1,"sensitivity":"medium","base_sensitivity":"high","at":1700000000,)"
                        R"("at_lowest":false,"reason":"false_alarms"})"));
  EXPECT_EQ(view.body["locks"][0]["sensitivity"], "high");
  auto records = worker_->locks().AnalysisLocks(did).first;
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].sensitivity, lock::Sensitivity::kMedium);
  // The owner's new setting wins until the next tuning.
  auto patched = Call("PATCH", "/v1/cameras/" + did + "/locks/" + id, R"({"sensitivity":"medium"})");
  ASSERT_EQ(patched.status, 200) << patched.text;
  EXPECT_EQ(patched.body["auto_tuned"], nullptr);
  EXPECT_EQ(worker_->locks().AnalysisLocks(did).first[0].sensitivity, lock::Sensitivity::kMedium);
  patched = Call("PATCH", "/v1/cameras/" + did + "/locks/" + id, R"({"sensitivity":"low"})");
  EXPECT_EQ(worker_->locks().AnalysisLocks(did).first[0].sensitivity, lock::Sensitivity::kLow);
  // The routes are the worker's.
  EXPECT_EQ(Call("GET", "/v1/locks/metrics").status, 200);
  EXPECT_EQ(Call("GET", "/v1/locks/traces").status, 200);
}

TEST_F(LockTracesWorkerTest, AFactoryResetWithTracesPendingAndATuneDueLeavesNothingBehind) {
  const std::string did = AddRtspCamera();
  const std::string id = NewLock(did, "high");
  // Two false-alarm incidents: the next check would tune the lock.
  for (int i = 1; i <= 2; ++i) {
    const std::string ev = "evt_000000000000000" + std::to_string(i);
    const std::string inc = "inc_000000000000000" + std::to_string(i);
    store::PutLockIncident(Store(), {.id = inc,
                                     .lock_id = id,
                                     .did = did,
                                     .kind = "lock_moved",
                                     .severity = 3,
                                     .state = "closed",
                                     .opened_ms = clock_.NowMs(),
                                     .verdict = "false_alarm"});
    store::PutEvent(Store(), {.id = ev, .kind = "lock_moved", .did = did, .start_ms = clock_.NowMs()});
    store::SetEventIncident(Store(), ev, inc);
    store::PutLockTrace(Store(), {.event_id = ev,
                                  .lock_id = id,
                                  .did = did,
                                  .kind = "lock_moved",
                                  .at_ms = clock_.NowMs() - 1000,
                                  .trace = "{}",
                                  .created_ms = clock_.NowMs()});
  }
  store::PutEvent(Store(), {.id = "evt_0000000000000003", .kind = "lock_moved", .did = did, .start_ms = 1});
  const std::string worker_id = worker_->WorkerId();
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] { return worker_->Run(stop.get_token()); });
  // The hook is registered while the worker runs.
  lock::testing::Rig rig;
  rig.scene.objects = {{{0.4f, 0.4f, 0.5f, 0.6f}, {200, 30, 30}}};
  rig.Repaint();
  rig.Set({lock::testing::ObjectLock(id, {0.4f, 0.4f, 0.5f, 0.6f})}, rig.DayReference());
  ASSERT_TRUE(testkit::Eventually([&] {
    rig.Frame(100);
    return worker_->traces().HeldDecisions(id) > 0;
  }));
  analysis::LockUpdate u;
  u.did = did;
  u.lock_id = id;
  u.event = "lock_moved";
  u.event_id = "evt_0000000000000003";
  u.at_ms = clock_.NowMs();
  worker_->traces().TraceLock(u);
  EXPECT_EQ(worker_->traces().Pending(), 1u);

  EXPECT_TRUE(worker_->Reset({"factory", worker_id}, "cli").restart);
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(run.get(), RunEnd::kReset);
  const std::set<std::string> after = Entries();
  EXPECT_EQ(after.count("tavrel.db"), 0u);
  EXPECT_EQ(after.count("references"), 0u);
  // Time goes on: no tuning, no writer, no hook of the old worker.
  const size_t held = worker_->traces().HeldDecisions(id);
  for (int i = 0; i < 4; ++i) {
    clock_.Advance(30s);
    rig.Frame(100);
  }
  EXPECT_EQ(worker_->traces().Pending(), 0u);
  EXPECT_EQ(worker_->traces().HeldDecisions(id), held);
  EXPECT_EQ(Entries(), after);
}

}  // namespace
}  // namespace tavrel::worker
