#include "rules/rule_json.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace tavrel::rules {
namespace {

TEST(RuleJsonTest, WritesKeysInOrderWithTheOmitRules) {
  Rule r;
  r.id = "rule_0123456789abcdef";
  r.enabled = true;
  r.trigger.kind = "person_known";
  r.cooldown_seconds = 120;
  EXPECT_EQ(Marshal(r),
            R"({"id":"rule_0123456789abcdef","name":null,"enabled":true,"trigger":{"kind":"person_known"},)"
            R"("cameras":[],"zones":[],"schedule":null,"cooldown_seconds":120,"actions":[],"last_fired":0,"created_at":0})");

  r.name = "Door <&> \u2022";
  r.speed = "balanced";
  r.trigger.line = {{0, 0.5}, {1, 0.25}};
  Schedule s;
  s.windows = {{"22:00", "06:00", {}}};
  s.override = Override{"on", 5};
  r.schedule = s;
  Action notify;
  notify.kind = "notify";
  notify.recipients = std::vector<std::string>{};
  Action speaker;
  speaker.kind = "speaker";
  speaker.volume = 0;
  Action post;
  post.kind = "http_post";
  post.headers = {{"X-B", "2"}, {"A", "1"}};
  r.actions = {notify, speaker, post};
  EXPECT_EQ(Marshal(r),
            R"({"id":"rule_0123456789abcdef","name":"Door <&> •","enabled":true,)"
            R"("trigger":{"kind":"person_known","line":[[0,0.5],[1,0.25]]},"cameras":[],"zones":[],)"
            R"("schedule":{"windows":[{"from":"22:00","to":"06:00"}],"override":{"state":"on","until_ms":5}},)"
            R"("cooldown_seconds":120,"actions":[{"kind":"notify","recipients":[]},{"kind":"speaker","volume":0},)"
            R"({"kind":"http_post","headers":{"A":"1","X-B":"2"}}],"speed":"balanced","last_fired":0,"created_at":0})");
  EXPECT_EQ(Unmarshal(Marshal(r)), r);
}

TEST(RuleJsonTest, StoredDefinitionsReadLeniently) {
  Rule r = Unmarshal(R"({"id":"rule_1","future":{"x":1},"name":null,"schedule":null,"trigger":{"kind":"vehicle","new":1},)"
                     R"("actions":[{"kind":"notify","volume":null}]})");
  EXPECT_EQ(r.id, "rule_1");
  EXPECT_FALSE(r.name.has_value());
  EXPECT_FALSE(r.schedule.has_value());
  EXPECT_EQ(r.trigger.kind, "vehicle");
  ASSERT_EQ(r.actions.size(), 1u);
  EXPECT_FALSE(r.actions[0].recipients.has_value());
  EXPECT_FALSE(r.actions[0].volume.has_value());

  for (const char* bad : {R"({"enabled":"yes"})", R"({"cooldown_seconds":1.5})", R"({"cooldown_seconds":9223372036854775808})",
                          R"({"trigger":[]})", R"({"trigger":{"line":[[0,1,2]]}})", "[]", "{", R"({"a":1} x)"}) {
    EXPECT_THROW(Unmarshal(bad), json::DecodeError) << bad;
  }
}

TEST(RuleJsonTest, InputKeepsAbsentApartFromZeroAndRefusesUnknownKeys) {
  Input none = ParseInput("{}");
  EXPECT_FALSE(none.enabled || none.cooldown_seconds || none.trigger || none.cameras || none.speed || none.name);
  Input zeros = ParseInput(R"({"enabled":false,"cooldown_seconds":0,"cameras":[],"speed":"","name":null})");
  EXPECT_EQ(zeros.enabled, false);
  EXPECT_EQ(zeros.cooldown_seconds, 0);
  EXPECT_EQ(zeros.cameras, std::vector<std::string>{});
  EXPECT_EQ(zeros.speed, "");
  EXPECT_FALSE(zeros.name.has_value());

  for (const char* bad : {R"({"extra":1})", R"({"trigger":{"kind":"x","extra":1}})",
                          R"({"actions":[{"kind":"escalate","actions":[{"kind":"notify","x":1}]}]})",
                          R"({"schedule":{"windows":[{"from":"a","to":"b","x":1}]}})", R"({"cooldown_seconds":1e3})"}) {
    EXPECT_THROW(ParseInput(bad), json::DecodeError) << bad;
  }
}

TEST(RuleJsonTest, DeeplyNestedActionsAreRefusedNotRecursed) {
  std::string text = R"({"actions":)";
  for (int i = 0; i < 20; ++i) text += R"([{"kind":"escalate","actions":)";
  text += "[]";
  for (int i = 0; i < 20; ++i) text += "}]";
  text += "}";
  EXPECT_THROW(Unmarshal(text), json::DecodeError);
}

}  // namespace
}  // namespace tavrel::rules
