#include "worker/recognition/animals.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testkit/log_capture.h"
#include "worker/recognition/recognition_testing.h"
#include "worker/recognition/tracking.h"

namespace tavrel::worker {
namespace {

using Labels = std::vector<std::string>;

class AnimalsTest : public testing::RecognitionStoreTest {};

struct AutomationCase {
  const char* name;
  std::vector<std::string> rules;
  std::vector<std::string> zones;
  Labels cam1, cam2;  // the classes automations need there
};

TEST_F(AnimalsTest, AutomationsAskForTheirClassesOnTheirCameras) {
  const std::vector<AutomationCase> cases = {
      {"an animal rule without labels or cameras",
       {R"({"enabled":true,"trigger":{"kind":"animal"}})"},
       {},
       {"cat", "dog"},
       {"cat", "dog"}},
      {"labels in the fixed order, others dropped",
       {R"({"enabled":true,"trigger":{"kind":"animal","labels":["zebra","fish","bird"]}})"},
       {},
       {"bird", "zebra"},
       {"bird", "zebra"}},
      {"a rule naming a camera",
       {R"({"enabled":true,"trigger":{"kind":"animal","labels":["horse"]},"cameras":["cam2"]})"},
       {},
       {},
       {"horse"}},
      {"disabled rules and other kinds add nothing",
       {R"({"enabled":false,"trigger":{"kind":"animal"}})",
        R"({"enabled":true,"trigger":{"kind":"vehicle","labels":["car"]}})"},
       {},
       {},
       {}},
      {"a zone watch rule with an empty animals object",
       {},
       {R"({"enabled":true,"did_zones":[{"did":"cam1","zone_id":"d"}],"rules":[{"enabled":true,"objects":{"animals":{}}}]})"},
       {"cat", "dog"},
       {}},
      {"zone watch rules that ask for none",
       {},
       {R"({"enabled":true,"did_zones":[{"did":"cam1"}],"rules":[{"enabled":true,"objects":{"animals":{"labels":[]}}},)"
        R"({"enabled":false,"objects":{"animals":{"labels":["bear"]}}},{"enabled":true,"objects":{"animals":null}},)"
        R"({"enabled":true,"objects":{"people":{}}}]})",
        R"({"enabled":false,"did_zones":[{"did":"cam1"}],"rules":[{"enabled":true,"objects":{"animals":{}}}]})",
        R"({"enabled":true,"did_zones":[{"did":"cam1"}]})"},
       {},
       {}},
      {"a zone's labels go to each of its cameras",
       {},
       {R"({"enabled":true,"did_zones":[{"did":"cam1"},{"did":"cam2"}],)"
        R"("rules":[{"enabled":true,"objects":{"animals":{"labels":["sheep","cow"]}}}]})"},
       {"sheep", "cow"},
       {"sheep", "cow"}},
      {"undecodable rules and zones are skipped",
       {"not json", R"({"enabled":true,"trigger":{"kind":"animal","labels":"cat"}})",
        R"({"enabled":true,"trigger":{"kind":"animal","labels":["bear"]}})"},
       {"[]", R"({"enabled":"yes","did_zones":[{"did":"cam1"}],"rules":[{"enabled":true,"objects":{"animals":{}}}]})",
        R"({"enabled":true,"did_zones":[{"did":"cam1"}],"rules":[{"enabled":true,"objects":{"animals":{"labels":"x"}}}]})",
        R"({"enabled":true,"did_zones":{"did":"cam1"},"rules":[{"enabled":true,"objects":{"animals":{}}}]})"},
       {"bear"},
       {"bear"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM rules");
    Exec("DELETE FROM restricted_zones");
    for (const auto& r : c.rules) AddRule(r);
    for (const auto& z : c.zones) AddZone(z);
    EXPECT_EQ(AutomationAnimalsOf(*store_, "cam1"), c.cam1);
    EXPECT_EQ(AutomationAnimalsOf(*store_, "cam2"), c.cam2);
  }
}

TEST_F(AnimalsTest, AutomationLabelsKeepTheOrderMetWithoutRepeats) {
  AddRule(R"({"enabled":true,"trigger":{"kind":"animal","labels":["fish","dog"]}})");
  AddRule(R"({"enabled":true,"trigger":{"kind":"animal"}})");
  AddRule(R"({"enabled":true,"trigger":{"kind":"animal","labels":["cow"]},"cameras":["cam1","cam2"]})");
  AddZone(R"({"enabled":true,"did_zones":[{"did":"cam1"}],"rules":[{"enabled":true,"objects":{"animals":{}}}]})");
  const AutomationLabels got = AutomationAnimals(*store_);
  EXPECT_EQ(got.every_camera, (Labels{"fish", "dog", "cat"}));
  EXPECT_EQ(got.by_camera.at("cam1"), (Labels{"cow", "dog", "cat"}));
  EXPECT_EQ(got.by_camera.at("cam2"), (Labels{"cow"}));
}

TEST_F(AnimalsTest, EffectiveClassesJoinTheCamerasOwnWithTheAutomations) {
  EXPECT_EQ(EffectiveAnimals(*store_, "cam1", {}), Labels{});
  EXPECT_EQ(EffectiveAnimals(*store_, "cam1", {"unicorn", "giraffe", "bird"}), (Labels{"bird", "giraffe"}));
  AddRule(R"({"enabled":true,"trigger":{"kind":"animal","labels":["cat"]}})");
  EXPECT_EQ(EffectiveAnimals(*store_, "cam1", {"horse"}), (Labels{"cat", "horse"}));
  EXPECT_EQ(EffectiveAnimals(*store_, "cam1", {"cat"}), (Labels{"cat"}));
}

TEST_F(AnimalsTest, MigrationClearsOnlyTheFormerDefaultOnce) {
  // Stored text -> text after the migration.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"enabled":true,"detect":{"person":true}})", R"({"enabled":true,"detect":{"person":true,"animals":[]}})"},
      {R"({"enabled":false,"detect":{"person":true,"animals":null,"vehicle":false},"sensitivity":0.25})",
       R"({"enabled":false,"detect":{"person":true,"animals":[],"vehicle":false},"sensitivity":0.25})"},
      {R"({"detect":{"animals":["cat","dog"]},"zones":[{"id":"d"}]})",
       R"({"detect":{"animals":[]},"zones":[{"id":"d"}]})"},
      {R"({"detect":{"animals":["dog","cat"]}})", R"({"detect":{"animals":[]}})"},
      {R"({"detect":{"animals":["cat"]}})", R"({"detect":{"animals":["cat"]}})"},
      {R"({"detect":{"animals":["cat","dog","bird"]}})", R"({"detect":{"animals":["cat","dog","bird"]}})"},
      {R"({"detect":{"animals":["cat","cat"]}})", R"({"detect":{"animals":["cat","cat"]}})"},
      {R"({"detect":{"animals":[1,"cat"]}})", R"({"detect":{"animals":[1,"cat"]}})"},
      {R"({"detect":{"animals":[]}})", R"({"detect":{"animals":[]}})"},
      {R"({"detect":5})", R"({"detect":5})"},
      {R"({"enabled":true})", R"({"enabled":true})"},
      {"not json", "not json"},
      {"[1]", "[1]"},
  };
  for (size_t i = 0; i < cases.size(); ++i) AddCamera("cam" + std::to_string(i), cases[i].first);
  AddCamera("fresh");  // never set: stays empty
  testkit::LogCapture log;
  MigrateAnimalsOptIn(*store_);
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(Tracking("cam" + std::to_string(i)), cases[i].second) << i;
  EXPECT_EQ(Tracking("fresh"), "");
  EXPECT_EQ(store_->Meta(kAnimalsOptInKey), "1");
  EXPECT_EQ(log.With({"INFO", "animals: tracked only for automations now", "cameras_changed=4"}).size(), 1u);

  // Once recorded, classes the owner chooses later stay as chosen.
  store::SetTracking(*store_, "cam0", R"({"detect":{"animals":["cat","dog"]}})");
  MigrateAnimalsOptIn(*store_);
  EXPECT_EQ(Tracking("cam0"), R"({"detect":{"animals":["cat","dog"]}})");
  EXPECT_EQ(log.With({"animals: tracked only"}).size(), 1u);
}

TEST_F(AnimalsTest, MigrationNotRecordedIsLoggedAndRunsAgain) {
  AddCamera("cam1", R"({"detect":{"animals":["cat","dog"]}})");
  Exec(
      "CREATE TRIGGER no_opt_in BEFORE INSERT ON meta WHEN NEW.key = 'animals_opt_in' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  testkit::LogCapture log;
  MigrateAnimalsOptIn(*store_);
  EXPECT_EQ(Tracking("cam1"), R"({"detect":{"animals":[]}})");  // the cameras are rewritten all the same
  EXPECT_EQ(log.With({"WARN", "animals opt-in not recorded", "kind="}).size(), 1u);
  EXPECT_TRUE(log.With({"animals: tracked only"}).empty());

  Exec("DROP TRIGGER no_opt_in");
  store::SetTracking(*store_, "cam1", R"({"detect":{"animals":["dog","cat"]}})");
  MigrateAnimalsOptIn(*store_);
  EXPECT_EQ(Tracking("cam1"), R"({"detect":{"animals":[]}})");
  EXPECT_EQ(store_->Meta(kAnimalsOptInKey), "1");
}

TEST_F(AnimalsTest, ApplyHandsEachFoundCameraItsClasses) {
  AddCamera("cam1", R"({"enabled":true,"detect":{"animals":["horse"]}})");
  AddCamera("cam2", R"({"enabled":false,"detect":{"animals":["horse"]}})");  // tracking off: told none
  AddCamera("cam3", "not json");                                             // not found: not told
  AddRule(R"({"enabled":true,"trigger":{"kind":"animal","labels":["cat"]}})");
  std::map<std::string, Labels> told;
  const SetAnimalsFn set = [&](const std::string& did, Labels labels) { told[did] = std::move(labels); };
  const analysis::TrackingFn tracking = [this](const std::string& did) { return AnalysisTracking(*store_, did); };
  ApplyAnimals(*store_, set, tracking);
  EXPECT_EQ(told, (std::map<std::string, Labels>{{"cam1", {"cat", "horse"}}, {"cam2", {}}}));

  told.clear();
  ApplyAnimals(*store_, SetAnimalsFn{}, tracking);  // no service
  ApplyAnimals(*store_, static_cast<analysis::Service*>(nullptr), tracking);
  EXPECT_TRUE(told.empty());
}

}  // namespace
}  // namespace tavrel::worker
