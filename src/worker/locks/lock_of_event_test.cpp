#include "worker/locks/lock_of_event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "store/locks.h"
#include "store/test_fixture.h"

namespace tavrel::worker {
namespace {

constexpr char kLive[] = "lock_00000000000000a1";
constexpr char kGone[] = "lock_00000000000000b2";
constexpr char kUnknown[] = "lock_00000000000000c3";

class LockOfEventTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store::PutLocks(*store_, {{kLive, "c1", R"({"name":"Bike"})", true, "unknown", 0, 1},
                              {kGone, "c1", R"({"name":"Old bike"})", true, "unknown", 0, 2}});
    store::DeleteLock(*store_, kGone, 5);
  }
};

TEST_F(LockOfEventTest, LockEventsNameTheirLock) {
  const json::Json live = {{"id", kLive}, {"name", "Bike"}, {"deleted", false}};
  for (const char* kind : {"lock_moved", "lock_removed", "lock_touched", "lock_approaching", "lock_loitering",
                           "lock_occluded", "zone_entered", "smoke_alarm", "co_alarm"}) {
    EXPECT_EQ(LockOfEvent(*store_, kind, kLive), live) << kind;
  }
  EXPECT_EQ(LockOfEvent(*store_, "lock_moved", kGone),
            (json::Json{{"id", kGone}, {"name", "Old bike"}, {"deleted", true}}));
  // A lock the store no longer holds is named by its id alone.
  EXPECT_EQ(LockOfEvent(*store_, "lock_touched", kUnknown), (json::Json{{"id", kUnknown}, {"name", nullptr}}));
}

TEST_F(LockOfEventTest, OtherKindsAndLabelsNameNone) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"camera_moved", kLive},
      {"camera_offline", kLive},
      {"person_any", kLive},
      {"", kLive},
      {"lock_moved", "lock_00000000000000A1"},
      {"lock_moved", "lock_00000000000000a"},
      {"lock_moved", "lock_00000000000000a10"},
      {"lock_moved", "rule_00000000000000a1"},
      {"lock_moved", ""},
  };
  for (const auto& [kind, label] : cases) {
    EXPECT_TRUE(LockOfEvent(*store_, kind, label).is_null()) << kind << " " << label;
  }
}

}  // namespace
}  // namespace tavrel::worker
