#include "worker/activity/activity.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "base/json.h"

namespace tavrel::worker {
namespace {

TEST(ActivitiesOfTest, ModesWatchedAreMotionOthersIdleBadEntriesSkipped) {
  const struct {
    const char* status;
    ActivityMap want;
  } cases[] = {
      {"null", {}},
      {R"({"cameras":"x"})", {}},
      {R"({"running":false})", {}},
      {R"({"cameras":[{"did":"a","mode":"awake"},{"did":"b","mode":"focus"},{"did":"c","mode":"guard"},
                      {"did":"d","mode":"idle"},{"did":"e","mode":"degraded"}]})",
       {{"a", "motion"}, {"b", "motion"}, {"c", "motion"}, {"d", "idle"}, {"e", "idle"}}},
      // Entries without an id or a mode, or of another shape, are skipped.
      {R"({"cameras":[{"mode":"awake"},{"did":"a"},{"did":"","mode":"awake"},{"did":"b","mode":""},
                      {"did":7,"mode":"awake"},{"did":"c","mode":null},3,{"did":"d","mode":"Guard"}]})",
       {{"d", "idle"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ActivitiesOf(json::Parse(c.status)), c.want) << c.status;
}

struct Recorded {
  std::vector<std::tuple<std::string, std::string, int64_t>> published;
  std::vector<std::map<std::string, bool, std::less<>>> motion;
};

ActivityOptions Options(Recorded& r, const char* status, std::map<std::string, int64_t, std::less<>> armed) {
  ActivityOptions o;
  o.analysis_status = [s = std::string(status)] { return json::Parse(s); };
  o.armed_locks = [armed] { return armed; };
  o.publish = [&r](const std::string& did, const std::string& a, int64_t n) { r.published.emplace_back(did, a, n); };
  o.motion = [&r](const auto& m) { r.motion.push_back(m); };
  return o;
}

TEST(ActivityTest, ATickPublishesEachCameraWithItsArmedLocksAndHandsRecordingTheFlags) {
  Recorded r;
  Activity a(Options(r, R"({"cameras":[{"did":"cam1","mode":"guard"},{"did":"cam2","mode":"idle"}]})",
                     {{"cam2", 3}, {"other", 5}}));
  a.Tick();
  using P = std::tuple<std::string, std::string, int64_t>;
  EXPECT_EQ(r.published, (std::vector<P>{{"cam1", "motion", 0}, {"cam2", "idle", 3}}));
  ASSERT_EQ(r.motion.size(), 1u);
  EXPECT_EQ(r.motion[0], (std::map<std::string, bool, std::less<>>{{"cam1", true}, {"cam2", false}}));
}

TEST(ActivityTest, WithoutAnalysisNothingIsPublishedAndRecordingGetsAnEmptyMap) {
  Recorded r;
  Activity a(Options(r, "null", {{"cam1", 1}}));
  a.Tick();
  EXPECT_TRUE(r.published.empty());
  ASSERT_EQ(r.motion.size(), 1u);
  EXPECT_TRUE(r.motion[0].empty());
  EXPECT_TRUE(a.Activities().empty());
}

}  // namespace
}  // namespace tavrel::worker
