#include "checkin/point.h"

#include <gtest/gtest.h>

#include "checkin/errors.h"
#include "checkin/names.h"
#include "checkin/settings.h"

namespace tavrel::checkin {
namespace {

using json::Json;

constexpr char kId[] = "cpt_0123456789abcdef";

Point Build(const std::string& body) { return FromInput(kId, 1000, ParsePointInput(Json::parse(body))); }

// The message of the refusal, "" when the body is accepted.
std::string Refusal(const std::string& body) {
  try {
    Build(body);
    return "";
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(kErrInvalid)) << e.what();
    EXPECT_EQ(std::string(e.what()), "checkin: invalid: " + InvalidMessage(e));
    return InvalidMessage(e);
  }
}

TEST(SettingsTest, ValidateNamesTheFirstValueOutOfRange) {
  struct Case {
    Settings s;
    std::string message;
  } cases[] = {
      {{}, ""},
      {{.absent_minutes = 480}, ""},
      {{.threshold = 0, .min_dwell_seconds = 0}, ""},
      {{.threshold = 1.01}, "threshold must be 0 to 1"},
      {{.threshold = std::nan("")}, "threshold must be 0 to 1"},
      {{.min_dwell_seconds = 301}, "min_dwell_seconds must be 0 to 300"},
      {{.absent_minutes = 4}, "absent_minutes must be 5 to 480"},
      {{.door_window_seconds = 1}, "door_window_seconds must be 2 to 60"},
      {{.gesture_hold_ms = 3001}, "gesture_hold_ms must be 1000 to 3000"},
      {{.gesture_cooldown_seconds = 9}, "gesture_cooldown_seconds must be 10 to 600"},
      // The first in table order wins.
      {{.min_dwell_seconds = -1, .gesture_hold_ms = 0}, "min_dwell_seconds must be 0 to 300"},
  };
  for (const auto& c : cases) {
    try {
      c.s.Validate();
      EXPECT_EQ(c.message, "");
    } catch (const Error& e) {
      EXPECT_TRUE(e.Is(kErrInvalid));
      EXPECT_EQ(e.what(), "checkin: invalid: " + c.message);
    }
  }
}

TEST(SettingsTest, StoredTextDecodesIntoAZeroRecord) {
  const Settings s = DecodeSettings(R"({"absent_minutes":45,"later_key":1})");
  EXPECT_EQ(s.absent_minutes, 45);
  EXPECT_EQ(s.threshold, 0);
  EXPECT_EQ(DecodeSettings(json::Dump(SettingsJSON(Settings{}))), Settings{});
  for (const char* bad : {"[]", "{\"threshold\":\"x\"}", "{\"absent_minutes\":4.5}", "nope"}) {
    EXPECT_THROW(DecodeSettings(bad), json::DecodeError) << bad;
  }
}

TEST(ValidNameTest, CountsCharactersAndRefusesBlankAndBreaks) {
  struct Case {
    std::string text;
    size_t max;
    bool ok;
  } cases[] = {
      {"Front door", 64, true},
      {" padded ", 64, true},  // surrounding spaces are fine here
      {"", 64, false},
      {"   ", 64, false},
      {"\xe3\x80\x80", 64, false},  // ideographic space only
      {std::string(64, 'a'), 64, true},
      {std::string(65, 'a'), 64, false},
      {std::string(200, 'a'), 200, true},
      {"\xc3\xa9\xc3\xa9", 2, true},  // two characters of two bytes each
      {"a\nb", 64, false},
      {"a\rb", 64, false},
      {std::string("a\0b", 3), 64, false},
      {"\xff", 64, false},
      {"\xc0\xaf", 64, false},  // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(ValidName(c.text, c.max), c.ok) << c.text;
}

TEST(PointInputTest, RefusesUnknownMembersAndWrongTypes) {
  for (const char* body :
       {R"({"name":"a","applied":true})", R"({"dedupe_minutes":1.5})", R"({"cameras":"x"})", R"({"zones":{"a":1}})",
        R"({"greet":{"enabled":true,"colour":"red"}})", R"({"id":"cpt_0123456789abcdef"})", R"([])"}) {
    EXPECT_THROW(ParsePointInput(Json::parse(body)), json::DecodeError) << body;
  }
  // What the API shows is accepted back and dropped.
  EXPECT_NO_THROW(ParsePointInput(Json::parse(
      R"({"gesture_available":false,"gesture_unavailable_reason":"gesture_off","gesture_unavailable_detail":{"a":1}})")));
}

TEST(FromInputTest, RefusalsInCheckOrder) {
  const std::string g = R"("groups":["grp_family"])";
  const std::string seventeen = [] {
    std::string s = "[";
    for (int i = 0; i < 17; ++i) s += (i ? ",\"c" : "\"c") + std::to_string(i) + "\"";
    return s + "]";
  }();
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {R"({"did":"c1",)" + g + "}", "name must be 1 to 64 characters"},
      {R"({"name":" ","did":"c1",)" + g + "}", "name must be 1 to 64 characters"},
      {R"({"name":")" + std::string(65, 'x') + R"(","did":"c1",)" + g + "}", "name must be 1 to 64 characters"},
      {R"({"name":"a\u0000b","did":"c1",)" + g + "}", "name must be 1 to 64 characters"},
      {R"({"name":"P","outside_did":"bad id",)" + g + "}", "outside_did is malformed"},
      {R"({"name":"P","outside_did":"c1","inside_did":"a/b",)" + g + "}", "inside_did is malformed"},
      {R"({"name":"P","outside_did":"c1",)" + g + "}", "outside_did and inside_did go together"},
      {R"({"name":"P","outside_did":"c1","inside_did":"mihome:c1",)" + g + "}",
       "outside_did and inside_did must be different cameras"},
      {R"({"name":"P","cameras":[],)" + g + "}", "cameras must hold 1 to 16 cameras"},
      {R"({"name":"P","cameras":)" + seventeen + "," + g + "}", "cameras must hold 1 to 16 cameras"},
      {R"({"name":"P","cameras":["c1","mihome:c1"],)" + g + "}", "cameras holds a malformed or repeated camera"},
      {R"({"name":"P","cameras":["c1","a b"],)" + g + "}", "cameras holds a malformed or repeated camera"},
      {R"({"name":"P","did":"a b",)" + g + "}", "did is required"},
      {R"({"name":"P",)" + g + "}", "did is required"},
      {R"({"name":"P","did":"c3","outside_did":"c1","inside_did":"c2",)" + g + "}",
       "did must be outside_did or inside_did"},
      {R"({"name":"P","cameras":["c1","c2"],"outside_did":"c1","inside_did":"c2",)" + g + "}",
       "did must be outside_did or inside_did"},
      {R"({"name":"P","did":"c1","zones":{"c9":"front"},)" + g + "}",
       "zones names a camera that is not one of cameras"},
      {R"({"name":"P","did":"c1","zones":{"c1":"bad zone"},)" + g + "}", "zones holds a malformed zone"},
      {R"({"name":"P","did":"c1","gesture_zones":{"c2":"a"},)" + g + "}",
       "gesture_zones names a camera that is not one of cameras"},
      {R"({"name":"P","did":"c1","method":"zone","direction":"up",)" + g + "}",
       "direction must be in, out, both or any"},
      {R"({"name":"P","did":"c1","zone_id":"a b",)" + g + "}", "zone_id is malformed"},
      {R"({"name":"P","did":"c1","zone_outside_id":")" + std::string(65, 'z') + "\"," + g + "}",
       "zone_outside_id is malformed"},
      {R"({"name":"P","did":"c1","gesture_zone_id":"",)" + g + "}", "gesture_zone_id is malformed"},
      {R"({"name":"P","did":"c1","method":"door","zone_id":"a",)" + g + "}",
       "a door point takes zone_outside_id and zone_inside_id, not zone_id"},
      {R"({"name":"P","cameras":["c1","c2"],"method":"door",)" + g + "}",
       "a door watches one camera, or outside_did and inside_did"},
      {R"({"name":"P","outside_did":"c1","inside_did":"c2","zone_outside_id":"a","zone_inside_id":"b",)" + g + "}",
       "a door is two zones of one camera or two cameras, not both"},
      {R"({"name":"P","did":"c1","zone_outside_id":"a","zone_inside_id":"a",)" + g + "}",
       "a door needs two different zones: zone_outside_id and zone_inside_id"},
      {R"({"name":"P","did":"c1","zone_inside_id":"a",)" + g + "}",
       "a door needs two different zones: zone_outside_id and zone_inside_id"},
      {R"({"name":"P","did":"c1","method":"door",)" + g + "}",
       "a door needs zone_outside_id and zone_inside_id, or outside_did and inside_did"},
      {R"({"name":"P","did":"c1","method":"zone","zone_inside_id":"a",)" + g + "}",
       "door zones and cameras need method door"},
      {R"({"name":"P","outside_did":"c1","inside_did":"c2","method":"zone",)" + g + "}",
       "door zones and cameras need method door"},
      {R"({"name":"P","did":"c1","direction":"in",)" + g + "}",
       "a presence point takes no zones, door cameras or direction"},
      {R"({"name":"P","did":"c1","method":"presence","zones":{"c1":"a"},)" + g + "}",
       "a presence point takes no zones, door cameras or direction"},
      {R"({"name":"P","did":"c1","method":"walk",)" + g + "}", "method must be presence, door or zone"},
      {R"({"name":"P","did":"c1","gesture":"on",)" + g + "}", "gesture must be off or toggle"},
      {R"({"name":"P","did":"c1"})", "groups must hold 1 to 16 groups"},
      {R"({"name":"P","did":"c1","groups":[]})", "groups must hold 1 to 16 groups"},
      {R"({"name":"P","did":"c1","groups":["grp_0123456789ABCDEF"]})", "groups holds a malformed or repeated id"},
      {R"({"name":"P","did":"c1","groups":["grp_family","grp_family"]})", "groups holds a malformed or repeated id"},
      {R"({"name":"P","did":"c1","schedule":{},)" + g + "}", "schedule is not valid"},
      {R"({"name":"P","did":"c1","schedule":{"from":"25:00","to":"08:00"},)" + g + "}", "schedule is not valid"},
      {R"({"name":"P","did":"c1","schedule":{"from":"07:00","to":"08:00","color":1},)" + g + "}",
       "schedule is not valid"},
      {R"({"name":"P","did":"c1","dedupe_minutes":-1,)" + g + "}", "dedupe_minutes must be 0 to 1440"},
      {R"({"name":"P","did":"c1","dedupe_minutes":1441,)" + g + "}", "dedupe_minutes must be 0 to 1440"},
      {R"({"name":"P","did":"c1","greet":{"kind":"seen"},)" + g + "}", "greet.kind must be in, out or both"},
      {R"({"name":"P","did":"c1","greet":{"cooldown_minutes":1441},)" + g + "}",
       "greet.cooldown_minutes must be 1 to 1440"},
      {R"({"name":"P","did":"c1","greet":{"lang":"fr"},)" + g + "}", "greet: speaker's lang must be vi or en"},
      {R"({"name":"P","did":"c1","greet":{"volume":101},)" + g + "}", "greet: speaker's volume must be 0 to 100"},
      {R"({"name":"P","did":"c1","greet":{"output":"tv"},)" + g + "}",
       "greet: speaker's output must be mini_pc or camera"},
      {R"({"name":"P","did":"c1","greet":{"text":"a\u0007"},)" + g + "}",
       "greet: speaker's text must be one line without control characters"},
      // Accepted.
      {R"({"name":"P","did":"c1","groups":["grp_family","grp_0123456789abcdef"]})", ""},
      {R"({"name":"P","did":"c1","dedupe_minutes":0,)" + g + "}", ""},
      {R"({"name":"P","did":"c1","direction":"any",)" + g + "}", ""},
      {R"({"name":"P","cameras":["c1","c2"],"method":"zone","zones":{"c1":"a"},"direction":"in",)" + g + "}", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Refusal(c.body), c.message) << c.body;
}

TEST(FromInputTest, DefaultsAndDerivedFields) {
  Point p = Build(R"({"name":"Hall","did":"mihome:c1","groups":["grp_family"]})");
  EXPECT_EQ(p.method, "presence");
  EXPECT_EQ(p.direction, "any");
  EXPECT_EQ(p.gesture, "off");
  EXPECT_EQ(p.dedupe_minutes, 5);
  EXPECT_EQ(p.cameras, std::vector<std::string>{"c1"});
  EXPECT_EQ(p.did, "c1");
  EXPECT_EQ(p.id, kId);
  EXPECT_EQ(p.created_at_ms, 1000);

  p = Build(R"({"name":"Z","cameras":["c1","c2"],"zones":{"mihome:c1":"front","c2":"back"},"groups":["grp_family"]})");
  EXPECT_EQ(p.method, "zone");
  EXPECT_EQ(p.zone_id, "front");
  EXPECT_EQ((p.zones), (std::map<std::string, std::string>{{"c1", "front"}, {"c2", "back"}}));

  // cameras wins over did.
  p = Build(R"({"name":"Z","cameras":["c2"],"did":"c1","groups":["grp_family"]})");
  EXPECT_EQ(p.did, "c2");

  p = Build(R"({"name":"D","outside_did":"c1","inside_did":"c2","groups":["grp_family"]})");
  EXPECT_EQ(p.method, "door");
  EXPECT_EQ(p.cameras, std::vector<std::string>{"c2"});

  // A single zone id becomes the first camera's entry; a map given empty keeps it out.
  p = Build(R"({"name":"Z","did":"c1","zone_id":"front","gesture_zone_id":"wave","groups":["grp_family"]})");
  EXPECT_EQ(p.zones.at("c1"), "front");
  EXPECT_EQ(p.gesture_zones.at("c1"), "wave");
  EXPECT_EQ(p.gesture_zone_id, "wave");
  p = Build(R"({"name":"Z","did":"c1","method":"zone","zones":{},"zone_id":"front","groups":["grp_family"]})");
  EXPECT_TRUE(p.zones.empty());
  EXPECT_EQ(p.zone_id, "");

  p = Build(R"({"name":"G","did":"c1","greet":{"enabled":true,"cooldown_minutes":0},"groups":["grp_family"]})");
  ASSERT_TRUE(p.greet);
  EXPECT_EQ(p.greet->cooldown_minutes, 10);
  EXPECT_EQ(p.greet->output, "camera");
  EXPECT_EQ(p.greet->kind, "in");
  EXPECT_EQ(p.greet->text, "");  // the default is spoken, not stored
  EXPECT_EQ(p.greet->lang, "");
}

TEST(PointJsonTest, EveryKeyAndARoundTrip) {
  const Point p =
      Build(R"({"name":"Z","cameras":["c1","c2"],"zones":{"c1":"front"},"groups":["grp_family"],)"
            R"("schedule":{"from":"07:00","to":"09:00","days":[1,2]},"greet":{"enabled":true,"volume":40}})");
  const json::OrderedJson j = PointJSON(p);
  std::vector<std::string> keys;
  for (const auto& [k, _] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id",
                                            "name",
                                            "did",
                                            "cameras",
                                            "method",
                                            "zone_id",
                                            "zones",
                                            "direction",
                                            "zone_outside_id",
                                            "zone_inside_id",
                                            "outside_did",
                                            "inside_did",
                                            "gesture",
                                            "gesture_zone_id",
                                            "gesture_zones",
                                            "groups",
                                            "schedule",
                                            "dedupe_minutes",
                                            "created_at_ms",
                                            "greet"}));
  EXPECT_TRUE(j["zone_inside_id"].is_null());
  EXPECT_EQ(json::Dump(j["greet"]),
            R"({"enabled":true,"output":"camera","kind":"in","cooldown_minutes":10,"volume":40})");
  Point back = DecodePoint(json::Dump(j));
  back.Normalize();
  EXPECT_EQ(back, p);
}

TEST(NormalizeTest, OlderFormsReadBack) {
  struct Case {
    std::string stored;
    std::vector<std::string> cameras;
    std::map<std::string, std::string> zones;
    std::string zone_id, method, gesture;
  } cases[] = {
      {R"({"did":"c1","zone_id":"front"})", {"c1"}, {{"c1", "front"}}, "front", "zone", "off"},
      {R"({"did":"c1"})", {"c1"}, {}, "", "zone", "off"},
      {R"({"did":"c1","cameras":["c2","c1"],"zones":{"c1":"a"},"zone_id":"stale","method":"presence"})",
       {"c2", "c1"},
       {{"c1", "a"}},
       "",
       "presence",
       "off"},
      {R"({"cameras":["c1"],"gesture":"toggle","unknown_later_key":[1]})", {"c1"}, {}, "", "zone", "toggle"},
  };
  for (const auto& c : cases) {
    Point p = DecodePoint(c.stored);
    p.Normalize();
    EXPECT_EQ(p.cameras, c.cameras) << c.stored;
    EXPECT_EQ(p.zones, c.zones) << c.stored;
    EXPECT_EQ(p.zone_id, c.zone_id) << c.stored;
    EXPECT_EQ(p.did, c.cameras.front()) << c.stored;
    EXPECT_EQ(p.method, c.method) << c.stored;
    EXPECT_EQ(p.gesture, c.gesture) << c.stored;
    EXPECT_TRUE(p.groups.empty());
  }
  for (const char* bad : {"", "[1]", R"({"did":7})", R"({"cameras":"c1"})", R"({"greet":"hi"})",
                          R"({"dedupe_minutes":0.5})", "{\"name\":\"\xff\"}"}) {
    EXPECT_THROW(DecodePoint(bad), json::DecodeError) << bad;
  }
}

TEST(PointTest, AcceptsTakesAndCameras) {
  const base::Zone utc;
  // Monday 2025-03-03 08:30 UTC.
  const int64_t monday = 1'740'990'600'000;
  Point zone = Build(R"({"name":"Z","cameras":["c1","c2"],"method":"zone","zones":{"c2":"yard"},)"
                     R"("groups":["grp_family"],"schedule":{"from":"08:00","to":"09:00","days":[1]}})");
  const Point presence = Build(R"({"name":"P","did":"c1","groups":["grp_family"]})");
  const Point door = Build(R"({"name":"D","outside_did":"c3","inside_did":"c4","groups":["grp_family"]})");
  struct Case {
    const Point* p;
    std::string did;
    std::vector<std::string> groups;
    int64_t at;
    bool accepts;
  } cases[] = {
      {&zone, "c1", {"grp_family"}, monday, true},
      {&zone, "c2", {"grp_family"}, monday, false},               // its zone crosses instead
      {&zone, "c9", {"grp_family"}, monday, false},               // not watched
      {&zone, "c1", {"grp_0123456789abcdef"}, monday, false},     // another group
      {&zone, "c1", {"grp_family"}, monday + 3'600'000, false},   // outside the schedule
      {&zone, "c1", {"grp_family"}, monday + 86'400'000, false},  // Tuesday
      {&presence, "c1", {"grp_family"}, monday, false},
      {&door, "c4", {"grp_family"}, monday, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.p->Accepts(c.did, c.groups, c.at, utc), c.accepts) << c.did << " " << c.at;

  // An older zone point keeps its one zone in zone_id only.
  Point old = zone;
  old.zones.clear();
  old.zone_id = "front";
  EXPECT_FALSE(old.Accepts("c1", {"grp_family"}, monday, utc));
  EXPECT_TRUE(old.Accepts("c2", {"grp_family"}, monday, utc));

  EXPECT_TRUE(door.OnCamera("c3"));
  EXPECT_TRUE(door.OnCamera("c4"));
  EXPECT_FALSE(door.Watches("c3"));
  EXPECT_FALSE(door.OnCamera("c1"));
  Point bare;
  bare.did = "c7";
  EXPECT_TRUE(bare.Watches("c7"));

  struct Kind {
    std::string direction, kind;
    bool takes;
  } kinds[] = {{"in", "in", true},   {"in", "out", false},   {"in", "seen", false}, {"out", "out", true},
               {"out", "in", false}, {"both", "seen", true}, {"any", "out", true}};
  for (const auto& k : kinds) {
    zone.direction = k.direction;
    EXPECT_EQ(zone.Takes(k.kind), k.takes) << k.direction << " " << k.kind;
  }
  struct GreetKind {
    std::string greet, kind;
    bool takes;
  } greets[] = {{"out", "out", true}, {"out", "in", false}, {"both", "seen", true},
                {"in", "seen", true}, {"in", "out", false}, {"", "in", true}};
  for (const auto& k : greets) {
    EXPECT_EQ(Greet{.kind = k.greet}.Takes(k.kind), k.takes) << k.greet << " " << k.kind;
  }
  EXPECT_EQ(Greet{.cooldown_minutes = 0}.CooldownMs(), 60'000);
  EXPECT_EQ(Greet{.cooldown_minutes = 15}.CooldownMs(), 900'000);
  EXPECT_EQ(DefaultGreeting("vi"), "Ch\xc3\xa0o {{person}}");
  EXPECT_EQ(DefaultGreeting("de"), "Hello {{person}}");
}

}  // namespace
}  // namespace tavrel::checkin
