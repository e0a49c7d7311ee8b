#include "rules/validate.h"

#include <gtest/gtest.h>

#include "rules/rule_json.h"
#include "rules/test_support.h"

namespace tavrel::rules {
namespace {

using testing::RefusalOf;

std::string RefusalOfBody(const std::string& body) {
  return RefusalOf([&] { FromInput("rule_0000000000000001", ParseInput(body)); });
}

TEST(ValidateTest, FromInputFillsDefaults) {
  Rule r = FromInput("rule_0000000000000001", ParseInput(R"({"trigger":{"kind":"person_any"}})"));
  EXPECT_TRUE(r.enabled);
  EXPECT_EQ(r.cooldown_seconds, 120);
  EXPECT_FALSE(r.name.has_value());
  EXPECT_TRUE(r.cameras.empty() && r.zones.empty() && r.actions.empty());
  r = FromInput("rule_0000000000000001", ParseInput(R"({"trigger":{"kind":"person_any"},"cooldown_seconds":0,"enabled":false,"speed":""})"));
  EXPECT_EQ(r.cooldown_seconds, 0);
  EXPECT_FALSE(r.enabled);
  r = FromInput("rule_0000000000000001", ParseInput(R"({"trigger":{"kind":"person_any"},"cameras":["mihome:12345","rtsp:cam-1"]})"));
  EXPECT_EQ(r.cameras, (std::vector<std::string>{"12345", "rtsp:cam-1"}));
}

// Each body fails with exactly one message: the earliest check in order.
TEST(ValidateTest, RuleRefusalsInOrder) {
  const std::string name64(64, 'n');
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {R"({})", "trigger is required"},
      {R"({"trigger":{"kind":"person_any"},"speed":"fast"})", "speed must be instant, balanced or accurate"},
      {R"({"trigger":{"kind":"person_any"},"name":""})", "name must be 1 to 64 characters"},
      {R"({"trigger":{"kind":"person_any"},"name":")" + name64 + R"("})", ""},
      {R"({"trigger":{"kind":"person_any"},"name":")" + name64 + R"(x"})", "name must be 1 to 64 characters"},
      {R"({"trigger":{"kind":"person_any"},"name":"a\nb"})", "name must be 1 to 64 characters"},
      {R"({"trigger":{"kind":"person_any"},"name":"a\u0000b"})", "name must be 1 to 64 characters"},
      {R"({"trigger":{"kind":"fire"}})", "trigger.kind is unknown"},
      {R"({"trigger":{"kind":"vehicle","person_ids":["per_0000000000000001"]}})",
       "person_ids, group_ids and exclude_group_ids only apply to person, line, loitering, person lock and check-in triggers"},
      {R"({"trigger":{"kind":"checkin","before":"08:00"}})", "before and days only apply to checkin.missing"},
      {R"({"trigger":{"kind":"checkin.last_out","methods":["door"]}})", "checkin_kinds and methods only apply to checkin"},
      {R"({"trigger":{"kind":"checkin.missing","before":"08:00"}})", "checkin.missing needs person_ids, group_ids or exclude_group_ids"},
      {R"({"trigger":{"kind":"checkin.missing","before":"8:00","group_ids":["grp_family"]}})", "trigger.before must be HH:MM"},
      {R"({"trigger":{"kind":"checkin.missing","before":"08:00","group_ids":["grp_family"],"days":[0]}})",
       "trigger.days must be 1 (Monday) to 7 (Sunday)"},
      {R"({"trigger":{"kind":"checkin.missing","before":"08:00","group_ids":["grp_family"]},"cameras":["c1"]})",
       "checkin.missing takes no cameras"},
      {R"({"trigger":{"kind":"checkin.gesture_unrecognized","before":"08:00"}})", "checkin.gesture_unrecognized takes point_ids only"},
      {R"({"trigger":{"kind":"vehicle","point_ids":["cpt_0000000000000001"]}})",
       "point_ids, checkin_kinds, methods, before and days only apply to check-in triggers"},
      {R"({"trigger":{"kind":"checkin","checkin_kinds":["up"]}})", "trigger.checkin_kinds must be in, out or seen"},
      {R"({"trigger":{"kind":"camera_moved","lock_ids":["lock_0000000000000001"]}})", "lock_ids only apply to lock triggers"},
      {R"({"trigger":{"kind":"lock_moved","lock_ids":["lock_1"]}})", "trigger.lock_ids holds a malformed id"},
      {R"({"trigger":{"kind":"person_any","labels":["dog"]}})", "labels only apply to vehicle and animal triggers"},
      {R"({"trigger":{"kind":"animal","labels":["dog","dog"]}})", "trigger.labels holds an unknown or repeated label"},
      {R"({"trigger":{"kind":"vehicle","labels":["dog"]}})", "trigger.labels holds an unknown or repeated label"},
      {R"({"trigger":{"kind":"person_any","include_unresolved":true}})",
       "include_unresolved only applies to person_unknown, and person_any with who-filters"},
      {R"({"trigger":{"kind":"person_any","include_unresolved":true,"group_ids":["grp_family"]}})", ""},
      {R"({"trigger":{"kind":"person_known","person_ids":["per_x"]}})", "trigger.person_ids holds a malformed id"},
      {R"({"trigger":{"kind":"person_known","group_ids":["grp_x"]}})", "trigger.group_ids holds a malformed id"},
      {R"({"trigger":{"kind":"person_known","group_ids":["grp_family"],"exclude_group_ids":["grp_family"]}})",
       "trigger.exclude_group_ids repeats a group or names one of group_ids"},
      {R"({"trigger":{"kind":"person_known"},"cameras":["bad id!"]})", "cameras holds a malformed did"},
      {R"({"trigger":{"kind":"checkin"},"zones":["a"]})", "zones only apply to person, vehicle, animal, line_crossed and loitering triggers"},
      {R"({"trigger":{"kind":"person_known"},"zones":["a","b","c","d","e","f","g","h","i","j","k","l","m","n","o","p","q"]})", "at most 16 zones"},
      {R"({"trigger":{"kind":"person_known"},"zones":["a b"]})", "zones holds a malformed id"},
      {R"({"trigger":{"kind":"loitering"}})", "trigger.seconds must be 5 to 3600"},
      {R"({"trigger":{"kind":"loitering","seconds":5,"direction":"left"}})", "trigger.line and direction only apply to line_crossed"},
      {R"({"trigger":{"kind":"line_crossed","line":[[0,0],[1,1],[0,1]]}})", "trigger.line must be two points"},
      {R"({"trigger":{"kind":"line_crossed","line":[[0,0],[1,1.5]]}})", "trigger.line points must be within 0..1"},
      {R"({"trigger":{"kind":"line_crossed","line":[[0.5,0.5],[0.505,0.505]]}})", "trigger.line is too short"},
      {R"({"trigger":{"kind":"line_crossed","line":[[0,0],[0,0.01]]}})", ""},
      {R"({"trigger":{"kind":"line_crossed","line":[[0,0],[0,1]],"direction":"up"}})", "trigger.direction must be left or right"},
      {R"({"trigger":{"kind":"person_any","seconds":5}})", "trigger.line, direction and seconds only apply to line_crossed and loitering"},
      {R"({"trigger":{"kind":"person_any"},"schedule":{"from":"08:00"}})", "schedule.to must be HH:MM"},
      {R"({"trigger":{"kind":"person_any"},"cooldown_seconds":604801})", "cooldown_seconds must be 0 to 604800"},
      {R"({"trigger":{"kind":"person_any"},"actions":[{"kind":"x"},{"kind":"x"},{"kind":"x"},{"kind":"x"},{"kind":"x"},{"kind":"x"},{"kind":"x"},{"kind":"x"},{"kind":"x"}]})",
       "at most 8 actions"},
      {R"({"trigger":{"kind":"person_any"},"actions":[{"kind":"x"}]})",
       "action kind must be notify, http_post, state, sound, speaker, keep or escalate"},
      {R"({"trigger":{"kind":"person_any"},"actions":[{"kind":"state","state":"open"}]})", "a state action for a zone names its zone_id"},
  };
  for (const auto& c : cases) EXPECT_EQ(RefusalOfBody(c.body), c.message) << c.body;
}

std::string RefusalOfAction(const std::string& action) {
  return RefusalOf([&] { Validate(ParseInput(R"({"actions":[)" + action + "]}").actions->at(0)); });
}

TEST(ValidateTest, ActionRefusals) {
  struct Case {
    std::string action;
    std::string message;
  } cases[] = {
      {R"({"kind":"keep"})", ""},
      {R"({"kind":"keep","snapshot":true})", "keep takes no other field"},
      {R"({"kind":"notify","sound":17})", "sound must be 1 to 16"},
      {R"({"kind":"notify","url":"https://h"})", "notify takes no url, name, headers, body, timeout or allow_public"},
      {R"({"kind":"notify","duration_seconds":3})", "duration_seconds is for sound"},
      {R"({"kind":"notify","after_minutes":3})", "after_minutes and actions are for escalate"},
      {R"({"kind":"http_post","url":"https://h","level":"normal"})", "level, recipients, repeat_seconds, repeat_for_seconds and until_ack are for notify"},
      {R"({"kind":"notify","minutes":3})", "state, minutes, zone_id and lock_ids are for state"},
      {R"({"kind":"notify","volume":0})", "mode, text, lang, tone, volume, repeat and output are for speaker"},
      {R"({"kind":"sound","sound":0,"url":"https://h"})", "sound needs sound 1 to 16"},
      {R"({"kind":"sound","sound":3,"url":"https://h","duration_seconds":0})", ""},
      {R"({"kind":"sound","sound":3,"url":"https://h","body":"x"})", "sound sends the chime body: no body"},
      {R"({"kind":"sound","sound":3,"url":"https://h","duration_seconds":301})", "duration_seconds must be 1 to 300"},
      {R"({"kind":"sound","sound":3,"url":"https://h","snapshot":true})", "sound takes no snapshot"},
      {R"({"kind":"http_post","url":"https://h/{{camera}}?e={{event}}"})", ""},
      {R"({"kind":"http_post","url":"https://{{camera}}.h/"})", "template variables are not allowed in the url host"},
      {R"({"kind":"http_post","url":"https://user:pw@h/"})", "url must not carry credentials; use a header"},
      {R"({"kind":"http_post","url":"ftp://h/"})", "url must be an http or https URL"},
      {R"({"kind":"http_post","url":"https:opaque"})", "url must be an http or https URL"},
      {R"({"kind":"http_post","url":""})", "url is required (at most 2048 bytes)"},
      {R"({"kind":"http_post","url":"https://h/)" + std::string(2040, 'a') + R"("})", "url is required (at most 2048 bytes)"},
      {R"({"kind":"http_post","url":"https://h","name":"a\nb"})", "action name must be at most 64 characters"},
      {R"({"kind":"http_post","url":"https://h","timeout_seconds":11})", "timeout_seconds must be 1 to 10"},
      {R"({"kind":"http_post","url":"https://h","headers":{"Host":"x"}})", "header host cannot be set"},
      {R"({"kind":"http_post","url":"https://h","headers":{"Transfer-Encoding":"x"}})", "header transfer-encoding cannot be set"},
      {R"({"kind":"http_post","url":"https://h","headers":{"X-A":"a\nb"}})", "header value is not valid"},
      {R"({"kind":"http_post","url":"https://h","headers":{"X A":"a"}})", "header name is not valid"},
      {R"({"kind":"http_post","url":"https://h","body":")" + std::string(8193, 'b') + R"("})", "body template must be UTF-8, at most 8192 bytes"},
      {R"({"kind":"http_post","url":"https://h","snapshot":true})", "http_post takes no snapshot"},
      {R"({"kind":"notify","level":"loud"})", "level must be normal, time_sensitive or critical"},
      {R"({"kind":"notify","recipients":["acc_1","acc_1"]})", "recipients holds a malformed or repeated account id"},
      {R"({"kind":"notify","recipients":[]})", ""},
      {R"({"kind":"notify","repeat_seconds":10,"repeat_for_seconds":600})", ""},
      {R"({"kind":"notify","repeat_seconds":10,"repeat_for_seconds":601})", "repeat_seconds must be 30 to 3600"},
      {R"({"kind":"notify","repeat_for_seconds":60})", "repeat_for_seconds must be 1 to 86400, with repeat_seconds"},
      {R"({"kind":"speaker","mode":"tone"})", "speaker's tone must be chime, doorbell, alarm or beep"},
      {R"({"kind":"speaker","mode":"tone","tone":"beep","lang":"en"})", "text and lang are for mode speak"},
      {R"({"kind":"speaker","mode":"speak","text":"   "})", "speaker's text must be 1 to 200 characters"},
      {R"({"kind":"speaker","mode":"speak","text":"a\tb"})", "speaker's text must be one line without control characters"},
      {R"({"kind":"speaker","mode":"speak","text":"hi","lang":"fr"})", "speaker's lang must be vi or en"},
      {R"({"kind":"speaker","mode":"speak","text":"hi","volume":0})", ""},
      {R"({"kind":"speaker","mode":"speak","text":"hi","volume":101})", "speaker's volume must be 0 to 100"},
      {R"({"kind":"speaker","mode":"speak","text":"hi","repeat":6})", "speaker's repeat must be 1 to 5"},
      {R"({"kind":"speaker","mode":"speak","text":"hi","output":"tv"})", "speaker's output must be mini_pc or camera"},
      {R"({"kind":"speaker"})", "speaker's mode must be speak or tone"},
      {R"({"kind":"state"})", ""},
      {R"({"kind":"state","minutes":5})", "minutes, zone_id and lock_ids need a state"},
      {R"({"kind":"state","state":"open","zone_id":"rzn_1"})", "zone_id is malformed"},
      {R"({"kind":"state","state":"armed","minutes":5})", "zone_id and minutes are for zone states"},
      {R"({"kind":"state","state":"armed","lock_ids":["lock_x"]})", "lock_ids holds a malformed id"},
      {R"({"kind":"state","state":"melted"})", "state must be open, closed, supervised, armed or disarmed"},
      {R"({"kind":"escalate","after_minutes":0,"actions":[{"kind":"keep"}]})", "escalate's after_minutes must be 1 to 1440"},
      {R"({"kind":"escalate","after_minutes":5,"actions":[]})", "escalate has 1 to 8 actions"},
      {R"({"kind":"escalate","after_minutes":5,"actions":[{"kind":"escalate"}]})", "an escalation cannot escalate again"},
      {R"({"kind":"escalate","after_minutes":5,"actions":[{"kind":"notify","repeat_seconds":30}]})", "escalate's notify does not repeat"},
      {R"({"kind":"escalate","after_minutes":5,"actions":[{"kind":"http_post","url":"https://h","headers":{"A":"b"}}]})",
       "escalate's actions take no headers"},
  };
  for (const auto& c : cases) EXPECT_EQ(RefusalOfAction(c.action), c.message) << c.action;
}

TEST(ValidateTest, ActionListAsAWhole) {
  auto list = [](const std::string& actions) { return *ParseInput(R"({"actions":)" + actions + "}").actions; };
  const auto escalate = list(R"([{"kind":"escalate","after_minutes":5,"actions":[{"kind":"keep"}]}])");
  EXPECT_EQ(RefusalOf([&] { CheckActionList(escalate, false); }), "escalate needs a notify action with until_ack");
  const auto with_ack = list(R"([{"kind":"notify","until_ack":true},{"kind":"escalate","after_minutes":5,"actions":[{"kind":"keep"}]}])");
  EXPECT_EQ(RefusalOf([&] { CheckActionList(with_ack, false); }), "");
  const auto zone_state = list(R"([{"kind":"state","state":"open"}])");
  EXPECT_EQ(RefusalOf([&] { CheckActionList(zone_state, false); }), "a state action for a zone names its zone_id");
  EXPECT_EQ(RefusalOf([&] { CheckActionList(zone_state, true); }), "");
}

}  // namespace
}  // namespace tavrel::rules
