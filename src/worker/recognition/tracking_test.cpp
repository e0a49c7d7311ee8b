#include "worker/recognition/tracking.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "worker/recognition/recognition_testing.h"

namespace tavrel::worker {
namespace {

using Labels = std::vector<std::string>;

class AnalysisTrackingTest : public testing::RecognitionStoreTest {};

struct TrackingCase {
  const char* name;
  std::string stored;  // empty: never set
  bool enabled, person, vehicle;
  double sensitivity;
  Labels animals;
};

TEST_F(AnalysisTrackingTest, ReadsTheStoredSettingsOrTheDefault) {
  AddRule(R"({"enabled":true,"trigger":{"kind":"animal","labels":["bird"]},"cameras":["cam3"]})");
  const std::vector<TrackingCase> cases = {
      {"never set: the default document", "", true, true, true, 0.5, {}},
      {"own classes in the fixed order",
       R"({"enabled":true,"detect":{"person":false,"vehicle":true,"motion":true,"animals":["cow","dog"]},)"
       R"("sensitivity":0.8,"night":{"stranger_alert":true,"from":"22:00","to":"06:00"},)"
       R"("zones":[{"id":"d","name":"D","polygon":[[0.1,0.1],[0.5,0.1],[0.1,0.5]]}]})",
       true,
       false,
       true,
       0.8,
       {"dog", "cow"}},
      {"absent, null and unknown members read as zero",
       R"({"enabled":null,"detect":{"animals":null,"shape":"x"},"extra":[1]})",
       false,
       false,
       false,
       0,
       {}},
      {"tracking off keeps its classes for the caller to drop",
       R"({"enabled":false,"detect":{"person":true,"animals":["bear"]},"sensitivity":1})",
       false,
       true,
       false,
       1,
       {"bear"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string did = "cam" + std::to_string(i);
    AddCamera(did, c.stored);
    Labels want = c.animals;
    if (did == "cam3") want = {"bird", "bear"};  // the rule's class joins in
    const auto [t, found] = AnalysisTracking(*store_, did);
    ASSERT_TRUE(found);
    EXPECT_EQ(t.enabled, c.enabled);
    EXPECT_EQ(t.person, c.person);
    EXPECT_EQ(t.vehicle, c.vehicle);
    EXPECT_EQ(t.sensitivity, c.sensitivity);
    EXPECT_EQ(t.animals, want);
    if (c.stored.find("zones") == std::string::npos) {
      EXPECT_TRUE(t.zones.empty());
    } else {
      // The zones go along, each with its region.
      ASSERT_EQ(t.zones.size(), 1u);
      EXPECT_EQ(t.zones[0].id, "d");
      ASSERT_NE(t.zones[0].region, nullptr);
      EXPECT_TRUE(t.zones[0].region->Contains(0.2, 0.2));
    }
  }
}

TEST_F(AnalysisTrackingTest, NotFoundWhenTheSettingsCannotBeRead) {
  const std::vector<std::string> undecodable = {
      "not json",
      "[]",
      R"({"enabled":"yes"})",
      R"({"detect":5})",
      R"({"detect":{"animals":"cat"}})",
      R"({"detect":{"animals":[1]}})",
      R"({"sensitivity":"high"})",
      R"({"detect":{"person":1}})",
  };
  for (size_t i = 0; i < undecodable.size(); ++i) {
    SCOPED_TRACE(undecodable[i]);
    const std::string did = "bad" + std::to_string(i);
    AddCamera(did, undecodable[i]);
    EXPECT_FALSE(AnalysisTracking(*store_, did).second);
  }
  EXPECT_FALSE(AnalysisTracking(*store_, "nosuch").second);
}

}  // namespace
}  // namespace tavrel::worker
