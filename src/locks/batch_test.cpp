#include "locks/batch.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/ids.h"
#include "base/json.h"
#include "locks/errors.h"
#include "locks/locks_testing.h"

namespace tavrel::locks {
namespace {

using json::Json;

std::vector<LockInput> Inputs(const std::vector<std::string>& bodies) {
  std::vector<LockInput> out;
  for (const auto& b : bodies) out.push_back(ParseInput(Json::parse(b)));
  return out;
}

constexpr char kBad[] = R"({"name":"","kind":"object","shape":{"box":{"x":0.1,"y":0.2,"w":0.3,"h":0.4}}})";

// The index and message of the refusal, or "ok".
std::string Refusal(size_t live, const std::vector<std::string>& bodies) {
  try {
    NewLocks("cam1", live, Inputs(bodies), 5000, {}, TestSecrets());
    return "ok";
  } catch (const LockError& e) {
    return std::to_string(e.index()) + " " + std::to_string(e.status()) + " " + e.code() + " " + e.message();
  }
}

TEST(NewLocksTest, RefusesBeyondSixteenAndNamesTheFailingInput) {
  EXPECT_EQ(Refusal(14, {kBoxLock, kBoxLock, kBoxLock}), "-1 409 too_many_locks at most 16 locks a camera");
  EXPECT_EQ(Refusal(14, {kBoxLock, kBoxLock}), "ok");
  EXPECT_EQ(Refusal(0, std::vector<std::string>(17, kBoxLock)), "-1 409 too_many_locks at most 16 locks a camera");
  EXPECT_EQ(Refusal(0, {kBoxLock, kBad, kBad}), "1 422 invalid_request name is 1 to 64 characters");
  EXPECT_EQ(Refusal(0, {kBoxLock, kBoxLock, kBad}), "2 422 invalid_request name is 1 to 64 characters");
}

TEST(NewLocksTest, RowsKeepBodyOrderAndTheirOwnIds) {
  auto locks = NewLocks(
      "cam1", 3,
      Inputs({kBoxLock,
              R"({"name":"Two","kind":"object","armed":false,"shape":{"polygon":[[0.1,0.1],[0.5,0.1],[0.1,0.5]]}})"}),
      5000, {}, TestSecrets());
  ASSERT_EQ(locks.size(), 2u);
  for (size_t i = 0; i < locks.size(); ++i) {
    const store::StoredLock& r = locks[i].row;
    EXPECT_TRUE(base::IsId(r.id, "lock_")) << r.id;
    EXPECT_EQ(r.did, "cam1");
    EXPECT_EQ(r.state, "unknown");
    EXPECT_EQ(r.state_since, 5000);
    EXPECT_EQ(r.created_ms, 5000 + static_cast<int64_t>(i));
    EXPECT_EQ(Decode(r.definition, r.id, &TestSecrets()), locks[i].def);
  }
  EXPECT_NE(locks[0].row.id, locks[1].row.id);
  EXPECT_TRUE(locks[0].row.armed);
  EXPECT_FALSE(locks[1].row.armed);
  EXPECT_EQ(locks[1].def.name, "Two");
}

TEST(NewLocksTest, StepsRunAroundApplyAndCapturesGiveOwnReferences) {
  NewLockSteps steps;
  std::vector<std::string> calls;
  steps.prepare = [&](size_t i, LockInput& in, LockDef& def) {
    calls.push_back("prepare " + std::to_string(i));
    if (i == 1) {
      in.capture_id.reset();
      def.created_from = "detection";
      return true;
    }
    return false;
  };
  steps.audience = [&](LockDef& def, const LockInput&) {
    calls.push_back("audience " + def.name);
    if (def.name == "refused") throw LockError(422, "unknown_group", "no such group");
  };
  int n = 0;
  steps.new_id = [&] { return "lock_000000000000000" + std::to_string(n++); };
  auto locks = NewLocks("cam1", 0, Inputs({kBoxLock, kBoxLock}), 7, steps, TestSecrets());
  EXPECT_EQ(calls, (std::vector<std::string>{"prepare 0", "audience Bike", "prepare 1", "audience Bike"}));
  EXPECT_FALSE(locks[0].def.own_reference);
  EXPECT_TRUE(locks[1].def.own_reference);
  EXPECT_TRUE(locks[1].has_capture);
  EXPECT_EQ(locks[1].def.created_from, "detection");
  EXPECT_EQ(locks[1].row.id, "lock_0000000000000001");

  try {
    NewLocks(
        "cam1", 0,
        Inputs({kBoxLock, R"({"name":"refused","kind":"object","shape":{"box":{"x":0.1,"y":0.2,"w":0.3,"h":0.4}}})"}),
        7, steps, TestSecrets());
    FAIL() << "accepted";
  } catch (const LockError& e) {
    EXPECT_EQ(e.index(), 1);
    EXPECT_EQ(e.code(), "unknown_group");
  }
  // A failure that is no input's keeps no index.
  steps.prepare = [](size_t, LockInput&, LockDef&) -> bool { throw std::runtime_error("disk"); };
  EXPECT_THROW(NewLocks("cam1", 0, Inputs({kBoxLock}), 7, steps, TestSecrets()), std::runtime_error);
}

}  // namespace
}  // namespace tavrel::locks
