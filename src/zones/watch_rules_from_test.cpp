#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "zones/zone_def_testing.h"
#include "zones/zone_validate.h"

namespace tavrel::zones {
namespace {

using json::Json;
using testing::FakeLookups;
using testing::MinimalBody;

const Json kPeople = {{"people", Json::object()}};
const Json kLine = {{"a", {0.1, 0.5}}, {"b", {0.9, 0.5}}, {"direction", "a_to_b"}};

Json Rule(Json patch) {
  Json rule{{"objects", kPeople}};
  rule.update(patch);
  return rule;
}

Json Accounts(size_t n) {
  Json list = Json::array();
  for (size_t i = 0; i < n; ++i) list.push_back("acc_" + std::to_string(i));
  return list;
}

class WatchRulesFromTest : public ::testing::Test {
 protected:
  // The refusal of a body holding rules, "" when it passes (rules in out).
  std::string Refusal(Json rules, std::vector<WatchRule>* out = nullptr, Json patch = Json::object()) {
    Json body = MinimalBody();
    body["rules"] = std::move(rules);
    body["exempt_groups"] = {"grp_0000000000000002"};
    body.update(patch);
    try {
      ZoneDef def = ZoneDefFrom(prior ? &*prior : nullptr, ParseZoneInput(body), lookups);
      if (out != nullptr) *out = def.rules;
      return "";
    } catch (const ZoneDefError& e) {
      return e.Msg();
    }
  }
  std::string One(Json patch) { return Refusal(Json::array({Rule(std::move(patch))})); }

  FakeLookups lookups;
  std::optional<ZoneDef> prior;
};

struct Case {
  const char* what;
  Json patch;  // merged into a rule watching people
  std::string msg;
};

TEST_F(WatchRulesFromTest, EveryRuleMessage) {
  const std::string P = "rules[0]";
  const std::string schedule = P + ".schedule is closed, open, always or a schedule {windows, rrule, …}";
  const std::string escalate = P + ".escalate is {after_minutes, accounts} or a list of them";
  const std::string line_form = P + ".condition.line is {a: [x, y], b: [x, y], direction: a_to_b | b_to_a | both}";
  const std::vector<Case> cases = {
      {"empty name", {{"name", ""}}, P + ".name must be 1 to 64 characters"},
      {"name", {{"name", "Night"}}, ""},
      {"no objects", {{"objects", nullptr}}, P + ".objects needs people, animals or vehicles"},
      {"empty objects", {{"objects", Json::object()}}, P + ".objects needs people, animals or vehicles"},
      {"who staff",
       {{"objects", {{"people", {{"who", "staff"}}}}}},
       P + ".objects.people.who is any, unknown, known or groups"},
      {"known with groups",
       {{"objects", {{"people", {{"who", "known"}, {"groups", {"grp_0000000000000001"}}}}}}},
       P + ".objects.people.groups is for who: groups"},
      {"groups without groups",
       {{"objects", {{"people", {{"who", "groups"}}}}}},
       P + ".objects.people.groups names 1 to 16 groups"},
      {"17 groups",
       {{"objects",
         {{"people", {{"who", "groups"}, {"groups", std::vector<std::string>(17, "grp_0000000000000001")}}}}}},
       P + ".objects.people.groups names 1 to 16 groups"},
      {"unknown group",
       {{"objects", {{"people", {{"who", "groups"}, {"groups", {"grp_0000000000000009"}}}}}}},
       P + ".objects.people.groups names a group the worker does not have"},
      {"exempt group",
       {{"objects", {{"people", {{"who", "groups"}, {"groups", {"grp_0000000000000002"}}}}}}},
       P + ".objects.people.groups names an exempt group: its members never alarm"},
      {"empty animal labels",
       {{"objects", {{"animals", {{"labels", Json::array()}}}}}},
       P + ".objects.animals.labels names 1 to 10 labels (leave labels out for the default)"},
      {"dog twice",
       {{"objects", {{"animals", {{"labels", {"dog", "dog"}}}}}}},
       P + ".objects.animals.labels are bird, cat, dog, horse, sheep, cow, elephant, bear, zebra, giraffe, each once"},
      {"vehicle plane",
       {{"objects", {{"vehicles", {{"labels", {"plane"}}}}}}},
       P + ".objects.vehicles.labels are bicycle, car, motorcycle, bus, truck, each once"},
      {"enter with seconds",
       {{"condition", {{"kind", "enter"}, {"seconds", 5}}}},
       P + ".condition: seconds is for present, count for count, line and did for line"},
      {"count with line",
       {{"condition", {{"kind", "count"}, {"count", 2}, {"line", kLine}}}},
       P + ".condition: seconds is for present, count for count, line and did for line"},
      {"exit with did",
       {{"condition", {{"kind", "exit"}, {"did", "cam1"}}}},
       P + ".condition: seconds is for present, count for count, line and did for line"},
      {"present without seconds", {{"condition", {{"kind", "present"}}}}, P + ".condition.seconds must be 5 to 3600"},
      {"present 4", {{"condition", {{"kind", "present"}, {"seconds", 4}}}}, P + ".condition.seconds must be 5 to 3600"},
      {"present 3601",
       {{"condition", {{"kind", "present"}, {"seconds", 3601}}}},
       P + ".condition.seconds must be 5 to 3600"},
      {"present 5", {{"condition", {{"kind", "present"}, {"seconds", 5}}}}, ""},
      {"present 3600", {{"condition", {{"kind", "present"}, {"seconds", 3600}}}}, ""},
      {"count 1", {{"condition", {{"kind", "count"}, {"count", 1}}}}, P + ".condition.count must be 2 to 50"},
      {"count 51", {{"condition", {{"kind", "count"}, {"count", 51}}}}, P + ".condition.count must be 2 to 50"},
      {"count 2", {{"condition", {{"kind", "count"}, {"count", 2}}}}, ""},
      {"count 50", {{"condition", {{"kind", "count"}, {"count", 50}}}}, ""},
      {"line missing", {{"condition", {{"kind", "line"}}}}, line_form},
      {"line list", {{"condition", {{"kind", "line"}, {"line", {{0.1, 0.5}, {0.9, 0.5}}}}}}, line_form},
      {"line one point",
       {{"condition", {{"kind", "line"}, {"line", {{"a", {0.1, 0.5}}, {"b", {0.1, 0.5}}}}}}},
       P + ".condition.line: a line has two different points"},
      {"line on an unbound camera",
       {{"condition", {{"kind", "line"}, {"line", kLine}, {"did", "cam2"}}}},
       P + ".condition.did must be one of the zone's cameras (needed with more than one)"},
      {"line on the one camera", {{"condition", {{"kind", "line"}, {"line", kLine}}}}, ""},
      {"no kind",
       {{"condition", Json::object()}},
       P + ".condition.kind is enter, exit, present, count, line or occupied_at_close"},
      {"kind jump",
       {{"condition", {{"kind", "jump"}}}},
       P + ".condition.kind is enter, exit, present, count, line or occupied_at_close"},
      {"schedule never", {{"schedule", "never"}}, schedule},
      {"schedule number", {{"schedule", 5}}, schedule},
      {"schedule unknown key", {{"schedule", {{"from", "08:00"}, {"to", "09:00"}, {"colour", 1}}}}, schedule},
      {"schedule bad from", {{"schedule", {{"from", "8:00"}, {"to", "09:00"}}}}, P + ".schedule.from must be HH:MM"},
      {"schedule custom", {{"schedule", {{"from", "08:00"}, {"to", "09:00"}}}}, ""},
      {"schedule always", {{"schedule", "always"}}, ""},
      {"occupied_at_close open",
       {{"condition", {{"kind", "occupied_at_close"}}}, {"schedule", "open"}},
       P + ": occupied_at_close runs as the zone closes: its schedule is closed"},
      {"occupied_at_close", {{"condition", {{"kind", "occupied_at_close"}}}}, ""},
      {"nine actions", {{"actions", std::vector<Json>(9, Json{{"kind", "sound"}})}}, P + ".actions: at most 8 actions"},
      {"until_ack",
       {{"actions", {{{"kind", "notify"}, {"until_ack", true}}}}},
       P + ".actions: a zone rule repeats by its repeat_seconds until acknowledged"},
      {"repeat 29", {{"repeat_seconds", 29}}, P + ".repeat_seconds must be 0 (once) or 30 to 3600"},
      {"repeat 3601", {{"repeat_seconds", 3601}}, P + ".repeat_seconds must be 0 (once) or 30 to 3600"},
      {"repeat 0", {{"repeat_seconds", 0}}, ""},
      {"repeat 30", {{"repeat_seconds", 30}}, ""},
      {"51 recipients",
       {{"recipients", Accounts(51)}},
       P + ".recipients are at most 50 account ids (acc_…), each once"},
      {"50 recipients", {{"recipients", Accounts(50)}}, ""},
      {"not an account", {{"recipients", {"bob"}}}, P + ".recipients are at most 50 account ids (acc_…), each once"},
      {"account twice",
       {{"recipients", {"acc_1", "acc_1"}}},
       P + ".recipients are at most 50 account ids (acc_…), each once"},
      {"escalate text", {{"escalate", "soon"}}, escalate},
      {"escalate unknown key", {{"escalate", {{"after_minutes", 5}, {"accounts", {"acc_1"}}, {"level", 1}}}}, escalate},
      {"four steps",
       {{"escalate", std::vector<Json>{{{"after_minutes", 1}, {"accounts", {"acc_1"}}},
                                       {{"after_minutes", 2}, {"accounts", {"acc_1"}}},
                                       {{"after_minutes", 3}, {"accounts", {"acc_1"}}},
                                       {{"after_minutes", 4}, {"accounts", {"acc_1"}}}}}},
       P + ".escalate has at most 3 steps"},
      {"step 0",
       {{"escalate", {{"after_minutes", 0}, {"accounts", {"acc_1"}}}}},
       P + ".escalate[0].after_minutes must be 1 to 1440, later than the step before"},
      {"step 1441",
       {{"escalate", {{"after_minutes", 1441}, {"accounts", {"acc_1"}}}}},
       P + ".escalate[0].after_minutes must be 1 to 1440, later than the step before"},
      {"10 then 10",
       {{"escalate", std::vector<Json>{{{"after_minutes", 10}, {"accounts", {"acc_1"}}},
                                       {{"after_minutes", 10}, {"accounts", {"acc_1"}}}}}},
       P + ".escalate[1].after_minutes must be 1 to 1440, later than the step before"},
      {"21 accounts",
       {{"escalate", {{"after_minutes", 5}, {"accounts", Accounts(21)}}}},
       P + ".escalate[0].accounts are 1 to 20 account ids (acc_…), each once"},
      {"no accounts",
       {{"escalate", {{"after_minutes", 5}, {"accounts", Json::array()}}}},
       P + ".escalate[0].accounts are 1 to 20 account ids (acc_…), each once"},
      {"20 accounts", {{"escalate", {{"after_minutes", 5}, {"accounts", Accounts(20)}}}}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(One(c.patch), c.msg) << c.what;
}

TEST_F(WatchRulesFromTest, TheListItself) {
  const std::string list = "rules is a list of rules {objects, condition, schedule, actions, …}";
  const std::string count = "rules has 1 to 8 rules (null for the zone's own behaviour)";
  EXPECT_EQ(Refusal(Rule(Json::object())), list);
  EXPECT_EQ(Refusal(Json::array({Rule({{"colour", "red"}})})), list);
  EXPECT_EQ(Refusal(Json::array({Rule({{"objects", {{"people", {{"who", "any"}, {"age", 3}}}}}})})), list);
  EXPECT_EQ(Refusal(Json::array({Rule({{"condition", {{"kind", "enter"}, {"speed", 3}}}})})), list);
  EXPECT_EQ(Refusal(Json::array({Rule({{"actions", {{{"kind", "notify"}, {"loud", true}}}}})})), list);
  EXPECT_EQ(Refusal(Json::array({Rule({{"enabled", "yes"}})})), list);
  EXPECT_EQ(Refusal(Json::array()), count);
  EXPECT_EQ(Refusal(Json(std::vector<Json>(9, Rule(Json::object())))), count);
  std::vector<WatchRule> rules;
  EXPECT_EQ(Refusal(Json(std::vector<Json>(8, Rule(Json::object()))), &rules), "");
  EXPECT_EQ(rules.size(), 8u);
  // The first failing rule answers, with its own index.
  EXPECT_EQ(Refusal(Json::array({Rule(Json::object()), Rule({{"repeat_seconds", 1}}), Rule({{"name", ""}})})),
            "rules[1].repeat_seconds must be 0 (once) or 30 to 3600");
}

TEST_F(WatchRulesFromTest, DefaultsOfABareRule) {
  std::vector<WatchRule> rules;
  ASSERT_EQ(Refusal(Json::array({Rule(Json::object())}), &rules, {{"repeat_seconds", 90}}), "");
  ASSERT_EQ(rules.size(), 1u);
  const WatchRule& r = rules[0];
  EXPECT_TRUE(r.id.starts_with("wr_") && r.id.size() == 19) << r.id;
  EXPECT_FALSE(r.name);
  EXPECT_TRUE(r.enabled);
  ASSERT_TRUE(r.objects.people);
  EXPECT_EQ(r.objects.people->who, "any");
  EXPECT_EQ(r.condition, Condition{});
  EXPECT_EQ(r.schedule, RuleSchedule{});
  EXPECT_EQ(r.actions, (std::vector<rules::Action>{rules::Action{.kind = "notify"}}));
  EXPECT_EQ(r.repeat_seconds, 90);
  EXPECT_FALSE(r.recipients);
  EXPECT_TRUE(r.escalate.empty());

  ASSERT_EQ(One({{"objects", {{"animals", Json::object()}, {"vehicles", {{"labels", nullptr}}}}}}), "");
  ASSERT_EQ(
      Refusal(Json::array({Rule({{"objects", {{"animals", Json::object()}, {"vehicles", Json::object()}}}})}), &rules),
      "");
  EXPECT_EQ(rules[0].objects.animals->labels, (std::vector<std::string>{"dog", "cat"}));
  EXPECT_EQ(rules[0].objects.vehicles->labels,
            (std::vector<std::string>{"bicycle", "car", "motorcycle", "bus", "truck"}));
  EXPECT_FALSE(rules[0].objects.people);
}

TEST_F(WatchRulesFromTest, EscalateAsOneStepOrAList) {
  std::vector<WatchRule> rules;
  ASSERT_EQ(Refusal(Json::array({Rule({{"escalate", {{"after_minutes", 5}, {"accounts", {"acc_1"}}}}})}), &rules), "");
  ASSERT_EQ(rules[0].escalate.size(), 1u);
  EXPECT_EQ(rules[0].escalate[0], (Escalation{5, {"acc_1"}}));
  ASSERT_EQ(
      Refusal(Json::array({Rule({{"escalate", std::vector<Json>{{{"after_minutes", 5}, {"accounts", {"acc_1"}}},
                                                                {{"after_minutes", 9}, {"accounts", {"acc_2"}}}}}})}),
              &rules),
      "");
  EXPECT_EQ(rules[0].escalate.size(), 2u);
}

TEST_F(WatchRulesFromTest, LineRulesTakeTheirCamera) {
  std::vector<WatchRule> rules;
  ASSERT_EQ(Refusal(Json::array({Rule({{"condition", {{"kind", "line"}, {"line", kLine}}}})}), &rules), "");
  EXPECT_EQ(rules[0].condition.did, "cam1");
  ASSERT_TRUE(rules[0].condition.line);
  const Json two = {{"did_zones", {{{"did", "cam1"}, {"zone_id", "door"}}, {{"did", "cam2"}, {"zone_id", "door"}}}}};
  EXPECT_EQ(Refusal(Json::array({Rule({{"condition", {{"kind", "line"}, {"line", kLine}}}})}), nullptr, two),
            "rules[0].condition.did must be one of the zone's cameras (needed with more than one)");
  ASSERT_EQ(Refusal(Json::array({Rule({{"condition", {{"kind", "line"}, {"line", kLine}, {"did", "mihome:cam2"}}}})}),
                    &rules, two),
            "");
  EXPECT_EQ(rules[0].condition.did, "cam2");

  // A replace without rules keeps them, as long as the line's camera stays.
  prior = ZoneDef{};
  prior->rules = rules;
  Json body = MinimalBody();
  EXPECT_EQ(Refusal(nullptr, nullptr, {{"rules", nullptr}}), "");
  body.erase("rules");
  try {
    ZoneDefFrom(&*prior, ParseZoneInput(body), lookups);
    ADD_FAILURE() << "a line rule on an unbound camera was kept";
  } catch (const ZoneDefError& e) {
    EXPECT_EQ(e.Msg(), "rules: a line rule's camera is no longer in did_zones");
  }
  body.update(two);
  EXPECT_EQ(ZoneDefFrom(&*prior, ParseZoneInput(body), lookups).rules, rules);
}

TEST_F(WatchRulesFromTest, IdsKeptOnlyWhenTheZoneHasThem) {
  prior = ZoneDef{};
  prior->rules = {WatchRule{.id = "wr_00000000000000aa"}, WatchRule{.id = "wr_00000000000000bb"}};
  std::vector<WatchRule> rules;
  ASSERT_EQ(
      Refusal(Json::array({Rule({{"id", "wr_00000000000000bb"}}), Rule({{"id", "wr_00000000000000cc"}})}), &rules), "");
  EXPECT_EQ(rules[0].id, "wr_00000000000000bb");
  EXPECT_NE(rules[1].id, "wr_00000000000000cc");
  EXPECT_TRUE(rules[1].id.starts_with("wr_"));
  EXPECT_EQ(Refusal(Json::array({Rule({{"id", "wr_00000000000000aa"}}), Rule({{"id", "wr_00000000000000aa"}})})),
            "rules[1].id repeats another rule's");
  // null means the zone's own behaviour: no rules.
  EXPECT_EQ(Refusal(nullptr, &rules), "");
  EXPECT_TRUE(rules.empty());
}

}  // namespace
}  // namespace tavrel::zones

namespace tavrel::zones {
namespace {

TEST(RuleScheduleJsonTest, StringOrScheduleObject) {
  EXPECT_EQ(RuleScheduleJson(RuleSchedule{}).dump(), R"("closed")");
  EXPECT_EQ(RuleScheduleJson(RuleSchedule{"", std::nullopt}).dump(), R"("closed")");
  EXPECT_EQ(RuleScheduleJson(RuleSchedule{"always", std::nullopt}).dump(), R"("always")");
  const RuleSchedule custom{"custom", rules::Schedule{.from = "08:00", .to = "09:00", .days = {1}}};
  EXPECT_EQ(RuleScheduleJson(custom).dump(), R"({"from":"08:00","to":"09:00","days":[1]})");
  EXPECT_EQ(RuleScheduleFromJson(json::Json::parse(RuleScheduleJson(custom).dump())), custom);
  EXPECT_EQ(RuleScheduleFromJson(json::Json("open")), (RuleSchedule{"open", std::nullopt}));
  for (const char* bad : {"5", "[]", "true"}) {
    EXPECT_THROW(RuleScheduleFromJson(json::Json::parse(bad)), json::DecodeError) << bad;
  }
}

TEST(WatchRuleJsonTest, StoredFormReadsBack) {
  WatchRule r;
  r.id = "wr_00000000000000aa";
  r.objects = Objects{People{"groups", {"grp_1"}}, Labels{{"dog"}}, std::nullopt};
  r.condition = Condition{"line", 0, 0, vision::geom::Line{{0.1, 0.2}, {0.3, 0.4}, "a_to_b"}, "cam1"};
  r.actions = {rules::Action{.kind = "notify", .level = "normal"}};
  r.repeat_seconds = 30;
  r.escalate = {Escalation{5, {"acc_1"}}};
  const std::string text = WatchRuleJson(r).dump();
  EXPECT_EQ(text,
            R"({"id":"wr_00000000000000aa","name":null,"enabled":true,)"
            R"("objects":{"people":{"who":"groups","groups":["grp_1"]},"animals":{"labels":["dog"]}},)"
            R"("condition":{"kind":"line","line":{"a":[0.1,0.2],"b":[0.3,0.4],"direction":"a_to_b"},"did":"cam1"},)"
            R"("schedule":"closed","actions":[{"kind":"notify","level":"normal"}],"repeat_seconds":30,)"
            R"("recipients":null,"escalate":[{"after_minutes":5,"accounts":["acc_1"]}]})");
  EXPECT_EQ(WatchRuleFromJson(json::Json::parse(text)), r);
  EXPECT_THROW(WatchRuleFromJson(json::Json::parse(R"({"schedule":5})")), json::DecodeError);
  EXPECT_THROW(WatchRuleFromJson(json::Json::parse(R"({"condition":{"line":[1,2]}})")), json::DecodeError);
}

}  // namespace
}  // namespace tavrel::zones
