#include "worker/ruleset/push_gate.h"

#include <gtest/gtest.h>

#include "store/notifications.h"
#include "testkit/tempdir.h"

namespace tavrel::worker {
namespace {

constexpr int64_t kNow = 1'700'000'000'000;

class PushGateTest : public ::testing::Test {
 protected:
  actions::Run RunOf(int64_t severity = 0) {
    actions::Run r;
    r.occ.did = "cam1";
    r.occ.camera = "Porch";
    r.severity = severity;
    return r;
  }
  actions::Notification Push(const std::string& event) {
    actions::Notification n;
    n.event_id = event;
    n.camera = "cam1";
    n.thread_id = "cam:cam1";
    n.kind = "person";
    n.collapse_id = event;
    return n;
  }
  // Gates a push at now_ms and logs what the executor would send.
  actions::GateAnswer Send(int64_t now_ms, const actions::Run& run, const std::string& event, bool delivered = true) {
    const actions::Notification push = Push(event);
    actions::GateAnswer g = PushGate(*store_, now_ms, run, push);
    if (g.send) PushSent(*store_, now_ms, run, push, "push", {"dev1"}, delivered);
    if (g.digest) PushSent(*store_, now_ms, run, *g.digest, "digest", {}, delivered);
    return g;
  }

  testkit::TempDir dir_;
  std::unique_ptr<store::Store> store_ = store::Store::Open(dir_ / "data");
};

TEST_F(PushGateTest, TheFourthPushBecomesADigestAndLaterOnesWait) {
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Send(kNow + i, RunOf(), "evt_" + std::to_string(i)).send);
  const actions::GateAnswer fourth = Send(kNow + 10, RunOf(), "evt_4");
  EXPECT_FALSE(fourth.send);
  ASSERT_TRUE(fourth.digest);
  EXPECT_EQ(fourth.digest->loc_key, "camera.digest");
  EXPECT_EQ(fourth.digest->loc_args, (std::vector<std::string>{"4", "Porch"}));
  EXPECT_EQ(fourth.digest->collapse_id, "digest_cam1");
  EXPECT_EQ(fourth.digest->event_id, "evt_4");
  EXPECT_EQ(fourth.digest->category, "event");
  EXPECT_EQ(fourth.digest->level, "normal");
  const actions::GateAnswer fifth = Send(kNow + 20, RunOf(), "evt_5");
  EXPECT_FALSE(fifth.send);
  EXPECT_FALSE(fifth.digest);
  // Ten minutes after the first three, pushes go out again.
  EXPECT_TRUE(Send(kNow + 2 + kPushWindowMs + 1, RunOf(), "evt_6").send);
}

TEST_F(PushGateTest, SevereUpdatesAndCameralessPushesPassAndSevereOnesCount) {
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Send(kNow + i, RunOf(3 + i % 2), "evt_" + std::to_string(i)).send);
  actions::Run update = RunOf();
  update.update = true;
  EXPECT_TRUE(Send(kNow + 5, update, "evt_u").send);
  actions::Run nocam = RunOf();
  nocam.occ.did.clear();
  EXPECT_TRUE(PushGate(*store_, kNow + 5, nocam, Push("evt_n")).send);
  EXPECT_TRUE(Send(kNow + 6, RunOf(4), "evt_removed").send);
  EXPECT_FALSE(Send(kNow + 7, RunOf(2), "evt_touched").send);  // severe pushes counted towards the cap
}

TEST_F(PushGateTest, RefusedPushesAndDigestsDoNotCount) {
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Send(kNow + i, RunOf(), "evt_" + std::to_string(i), false).send);
  for (int i = 0; i < 3; ++i) Send(kNow + 10 + i, RunOf(), "evt_ok" + std::to_string(i));
  // The digest fails: the next held push tries one again.
  EXPECT_TRUE(Send(kNow + 20, RunOf(), "evt_a", false).digest);
  EXPECT_TRUE(Send(kNow + 21, RunOf(), "evt_b").digest);
  EXPECT_FALSE(Send(kNow + 22, RunOf(), "evt_c").digest);
  const store::PushCounts c = store::CameraPushes(*store_, "cam1", kNow);
  EXPECT_EQ(c.pushes, 3);
  EXPECT_EQ(c.digests, 1);
}

TEST_F(PushGateTest, AFailingCountLetsThePushThrough) {
  store_->Run([](store::Db& db) { db.Run("DROP TABLE notification_deliveries"); db.Run("DROP TABLE notifications"); });
  EXPECT_TRUE(PushGate(*store_, kNow, RunOf(), Push("evt_1")).send);
  PushSent(*store_, kNow, RunOf(), Push("evt_1"), "push", {"dev1"}, true);  // logged, not thrown
}

}  // namespace
}  // namespace tavrel::worker
