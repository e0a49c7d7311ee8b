#include "locks/push_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tavrel::locks {
namespace {

using Strings = std::vector<std::string>;

TEST(PushTextTest, RankOfEachKind) {
  struct Case {
    const char* kind;
    int64_t rank;
  };
  const Case cases[] = {{"lock_removed", 3},
                        {"lock_moved", 3},
                        {"lock_touched", 2},
                        {"zone_entered", 2},
                        {"lock_occluded", 2},
                        {"lock_loitering", 2},
                        {"lock_approaching", 1},
                        {"camera_moved", 0},
                        {"camera_offline", 0},
                        {"smoke_alarm", 0},
                        {"", 0}};
  for (const auto& c : cases) EXPECT_EQ(Rank(c.kind), c.rank) << c.kind;
}

// The moved title by distance; the distance arrives as a float, so 0.35f
// (0.3499999940...) gives 3 tenths where scaling in float would give 4.
TEST(PushTextTest, MovedTitleByDistance) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    float m;
    const char* key;
    Strings args;
  };
  const Case cases[] = {
      {0.0f, "lock.push.moved", {"bike"}},
      {-0.5f, "lock.push.moved", {"bike"}},
      {0.04f, "lock.push.moved_cm", {"bike", "10"}},
      {0.05f, "lock.push.moved_cm", {"bike", "10"}},
      {0.25f, "lock.push.moved_cm", {"bike", "30"}},  // a half, away from zero
      {0.35f, "lock.push.moved_cm", {"bike", "30"}},
      {0.44f, "lock.push.moved_cm", {"bike", "40"}},
      {0.94f, "lock.push.moved_cm", {"bike", "90"}},
      {0.95f, "lock.push.moved_m", {"bike", "0", "9"}},  // 0.95f is 0.94999998...
      {0.96f, "lock.push.moved_m", {"bike", "1", "0"}},
      {1.26f, "lock.push.moved_m", {"bike", "1", "3"}},
      {12.34f, "lock.push.moved_m", {"bike", "12", "3"}},
      {nan, "lock.push.moved", {"bike"}},
      {inf, "lock.push.moved", {"bike"}},
      {3e38f, "lock.push.moved", {"bike"}},
  };
  for (const auto& c : cases) {
    const PushText t = LockPushText({.kind = "lock_moved", .lock = "bike", .camera = "Porch", .meters = c.m});
    EXPECT_EQ(t.title_loc_key, c.key) << c.m;
    EXPECT_EQ(t.title_loc_args, c.args) << c.m;
    EXPECT_EQ(t.loc_args, (Strings{"bike", "Porch"})) << c.m;
  }
}

TEST(PushTextTest, TenthsRefusesWhatCannotBeShown) {
  EXPECT_EQ(Tenths(-0.25f), -3);
  EXPECT_EQ(Tenths(kMaxShownMeters), 1'000'000);
  EXPECT_FALSE(Tenths(std::nextafter(kMaxShownMeters, 1e9f)));
  EXPECT_FALSE(Tenths(-std::numeric_limits<float>::infinity()));
}

TEST(PushTextTest, LocKeysOfEachKind) {
  struct Case {
    const char* kind;
    const char* person;
    const char* loc_key;
    Strings loc_args;
    const char* level;
    const char* title;
    Strings title_args;
  };
  const Case cases[] = {
      {"lock_removed", "", "event.object_removed", {"bike", "Porch"}, "time_sensitive", "lock.push.removed", {"bike"}},
      {"lock_touched", "", "event.object_touched", {"bike", "Porch"}, "time_sensitive", "lock.push.touched", {"bike"}},
      {"lock_touched",
       "Ann",
       "event.object_touched",
       {"bike", "Porch"},
       "time_sensitive",
       "lock.push.touched_by",
       {"bike", "Ann"}},
      {"lock_approaching",
       "",
       "event.object_approaching",
       {"bike", "Porch"},
       "time_sensitive",
       "lock.push.approaching",
       {"bike"}},
      {"lock_approaching",
       "Ann",
       "event.object_approaching",
       {"bike", "Porch"},
       "time_sensitive",
       "lock.push.approaching_by",
       {"bike", "Ann"}},
      {"zone_entered", "Ann", "event.zone_entered", {"bike", "Porch"}, "", "lock.push.zone_entered", {"bike"}},
      {"lock_occluded", "", "event.object_occluded", {"bike", "Porch"}, "", "lock.push.occluded", {"bike"}},
      {"lock_loitering", "", "event.loitering", {"Porch"}, "", "lock.push.loitering", {"bike"}},
      {"camera_offline", "", "camera.offline", {"Porch"}, "", "", {}},
      {"camera_moved", "", "camera.moved", {"Porch"}, "", "", {}},
      {"something_else", "", "camera.moved", {"Porch"}, "", "", {}},
  };
  for (const auto& c : cases) {
    const PushText t = LockPushText({.kind = c.kind, .lock = "bike", .camera = "Porch", .person = c.person});
    EXPECT_EQ(t.loc_key, c.loc_key) << c.kind;
    EXPECT_EQ(t.loc_args, c.loc_args) << c.kind;
    EXPECT_EQ(t.level, c.level) << c.kind;
    EXPECT_EQ(t.title_loc_key, c.title) << c.kind << " " << c.person;
    EXPECT_EQ(t.title_loc_args, c.title_args) << c.kind << " " << c.person;
    const bool offline = std::string(c.kind) == "camera_offline";
    EXPECT_EQ(t.category, offline ? "camera_offline" : "lock_alert") << c.kind;
    EXPECT_EQ(t.kind, offline ? "camera_offline" : "lock") << c.kind;
  }
}

TEST(PushTextTest, ALockWithoutANameHasNoTitle) {
  for (const char* kind : {"lock_moved", "lock_touched", "lock_removed", "lock_loitering"}) {
    const PushText t = LockPushText({.kind = kind, .lock = "", .camera = "Porch", .person = "Ann", .meters = 1.5f});
    EXPECT_TRUE(t.title_loc_key.empty()) << kind;
    EXPECT_TRUE(t.title_loc_args.empty()) << kind;
    EXPECT_FALSE(t.loc_key.empty()) << kind;
  }
}

}  // namespace
}  // namespace tavrel::locks
