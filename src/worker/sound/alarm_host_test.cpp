// The hub's alarm host on its own: the live alert of an alarm rule's state
// action goes to the reviewer's hook.
#include <gtest/gtest.h>

#include "actions/executor.h"
#include "base/json.h"
#include "store/store.h"
#include "testkit/tempdir.h"
#include "worker/hub/task_group.h"
#include "worker/sound/audio.h"

namespace tavrel::worker {
namespace {

class AlarmHostTest : public ::testing::Test {
 protected:
  // A sound service with nothing but what a rule's actions use.
  std::unique_ptr<Sound> Make(std::function<void(const std::string&, const json::Json&)> alert) {
    return std::make_unique<Sound>(SoundOptions{.store = store_.get(),
                                                .clock = &clock_,
                                                .tasks = &tasks_,
                                                .periodic = nullptr,
                                                .data_dir = dir_ / "data",
                                                .backend = nullptr,
                                                .time_zone = "UTC",
                                                .capabilities = {},
                                                .provider_of = {},
                                                .running_stream = {},
                                                .source = {},
                                                .stream_online = {},
                                                .keyframe_jpeg = {},
                                                .publish = {},
                                                .executor = [this]() -> actions::Executor& { return executor_; },
                                                .secrets = [] { return nullptr; },
                                                .alert = std::move(alert)});
  }
  static AlarmRun Run(std::string rule_id, std::string name) {
    AlarmRun r;
    r.source = "rule";
    r.rule_id = std::move(rule_id);
    r.rule_name = std::move(name);
    r.trigger = "smoke_alarm";
    r.run_id = "evt_1";
    r.events = {"evt_1"};
    return r;
  }
  std::vector<rules::Result> RunState(Sound& sound, const AlarmRun& r) {
    rules::Action a;
    a.kind = "state";  // no state to set: the live alert
    return sound.NewAlarmHost()->RunAll(r, {a}, std::chrono::seconds(5), {});
  }

  testkit::TempDir dir_;
  base::FakeClock clock_;
  TaskGroup tasks_;
  std::unique_ptr<store::Store> store_ = store::Store::Open(dir_ / "data");
  actions::Executor executor_{actions::Hooks{}};
};

TEST_F(AlarmHostTest, StateActionsAlertThroughTheReviewerHook) {
  std::vector<std::pair<std::string, json::Json>> alerts;
  auto sound = Make([&](const std::string& id, const json::Json& value) { alerts.emplace_back(id, value); });
  struct Case {
    const char* rule_id;
    const char* name;
    const char* value;
  } cases[] = {
      {"rul_1", "Night", R"({"rule":"Night","rule_id":"rul_1","trigger":"smoke_alarm"})"},
      {"", "", R"({"rule":null,"rule_id":null,"trigger":"smoke_alarm"})"},
  };
  for (const Case& c : cases) {
    alerts.clear();
    const auto results = RunState(*sound, Run(c.rule_id, c.name));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].ok) << results[0].error;
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].first, "evt_1");
    EXPECT_EQ(alerts[0].second, json::Parse(c.value));
  }
  sound->Close();
}

TEST_F(AlarmHostTest, WithoutAReviewerTheLiveAlertFails) {
  auto sound = Make({});
  const auto results = RunState(*sound, Run("rul_1", "Night"));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].ok);
  EXPECT_EQ(results[0].error, "publish_failed");
  sound->Close();
}

}  // namespace
}  // namespace tavrel::worker
