// Lock commands and lock watching through a camera.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "vision/lock/lock_testing.h"
#include "vision/pipeline/camera_fixture.h"

namespace tavrel::vision::pipeline {
namespace {

using lock::testing::ObjectLock;

class CameraLocksTest : public CameraTest {
 protected:
  std::vector<std::string> StatusIDs() {
    std::vector<std::string> out;
    for (const lock::Status& s : cam->LockStatuses()) out.push_back(s.lock_id);
    return out;
  }
  // One idle frame of the lock scene, 1 s later.
  void SceneFrame() {
    clock.Advance(1s);
    int n = src->waits();
    src->Feed(FrameOf(rig.pic.Clone(), clock.NowMs(), ts, true));
    ts += 90000;
    ASSERT_TRUE(src->WaitForWaits(n + 1));
  }
  lock::testing::Rig rig;
};

TEST_F(CameraLocksTest, TheSeventeenthRereferenceIsDroppedAndLoggedTheRestApplyInOrderAtTheNextFrame) {
  Build();
  EXPECT_TRUE(cam->SetLocks({ObjectLock("a", {0.1f, 0.1f, 0.2f, 0.2f})}, {}));
  for (int i = 1; i < 16; ++i) EXPECT_TRUE(cam->Rereference("a"));
  EXPECT_FALSE(cam->Rereference("a"));
  EXPECT_EQ(Logs(), std::vector<std::string>{"pipeline: cam1: lock command queue full"});
  // A newer lock set replaces the queued one, so it is never refused here.
  EXPECT_TRUE(cam->SetLocks({ObjectLock("b", {0.1f, 0.1f, 0.2f, 0.2f})}, {}));
  EXPECT_TRUE(cam->LockStatuses().empty()) << "nothing applies before a frame";
  Still(1);
  EXPECT_EQ(StatusIDs(), std::vector<std::string>{"b"});
  EXPECT_TRUE(cam->Rereference("b")) << "the queue is empty again";
}

TEST_F(CameraLocksTest, CommandsFromEightTasksWhileTheCameraStallsAreAppliedOrRefusedLoudly) {
  Build();
  std::atomic<int> refused{0};
  std::vector<std::thread> tasks;
  std::vector<std::string> last(8);
  for (int k = 0; k < 8; ++k) {
    tasks.emplace_back([&, k] {
      for (int i = 0; i < 20; ++i) {
        std::string id = "t" + std::to_string(k) + "." + std::to_string(i);
        if (cam->SetLocks({ObjectLock(id, {0.1f, 0.1f, 0.2f, 0.2f})}, {})) {
          last[k] = id;
        } else {
          ++refused;
        }
        if (!cam->Rereference(id)) ++refused;
        (void)cam->LockStatuses();
      }
    });
  }
  for (std::thread& t : tasks) t.join();
  EXPECT_EQ(Logs().size(), size_t(refused.load()));
  EXPECT_GT(refused.load(), 0);
  Still(1);
  std::vector<std::string> ids = StatusIDs();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_NE(std::find(last.begin(), last.end(), ids[0]), last.end()) << "a task's last accepted lock set";
}

TEST_F(CameraLocksTest, LockStateOnlyForChangesInsideUpdate) {
  Build();
  const lock::Rect box{0.4f, 0.4f, 0.5f, 0.6f};
  rig.scene.objects.push_back({box, {200, 30, 30}});
  rig.Repaint();
  ASSERT_TRUE(cam->SetLocks({ObjectLock("a", box)}, rig.DayReference()));
  auto state = [&] { return cam->LockStatuses().at(0).state; };
  for (int i = 0; i < 20 && (cam->LockStatuses().empty() || state() != lock::State::kInPlace); ++i) SceneFrame();
  ASSERT_EQ(state(), lock::State::kInPlace);
  std::vector<Observation> changes = Of(kind::kLockState);
  ASSERT_EQ(changes.size(), 1u) << "the new lock's unknown came from the command";
  EXPECT_EQ(changes[0].lock->id, "a");
  EXPECT_EQ(changes[0].lock->state, "in_place");
  SceneFrame();
  EXPECT_EQ(Of(kind::kLockState).size(), 1u);

  // A re-referenced lock is published unknown by the command, silently, and
  // its return to in place is a change again.
  ASSERT_TRUE(cam->Rereference("a"));
  for (int i = 0; i < 20 && (i == 0 || state() != lock::State::kInPlace); ++i) SceneFrame();
  ASSERT_EQ(state(), lock::State::kInPlace);
  changes = Of(kind::kLockState);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[1].lock->state, "in_place");
}

}  // namespace
}  // namespace tavrel::vision::pipeline
