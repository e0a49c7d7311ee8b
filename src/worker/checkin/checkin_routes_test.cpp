// The check-in point, settings and group member routes through the
// worker's own route table, with the gallery recognition opens.
#include "worker/checkin/checkin_routes.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/ids.h"
#include "base/json.h"
#include "store/checkins.h"
#include "store/locks.h"
#include "testkit/log_capture.h"
#include "testkit/tempdir.h"
#include "vision/gallery/store.h"
#include "worker/checkin/checkin_state.h"
#include "worker/hub/api_testing.h"
#include "worker/recognition/recognition.h"

namespace tavrel::worker {
namespace {

using json::Json;

constexpr char kZones[] = R"({"zones":[{"id":"front","polygon":[[0.1,0.1],[0.5,0.1],[0.1,0.5]]},)"
                          R"({"id":"back","polygon":[[0.5,0.5],[0.9,0.5],[0.5,0.9]]}]})";

class CheckinRoutesTest : public CameraApiTest {
 protected:
  void SetUp() override {
    CameraApiTest::SetUp();
    for (const char* did : {"c1", "c2", "c3"}) PutMiCamera(did, "10.0.0.2", true);
    store::SetTracking(Store(), "c1", kZones);
    family_ = G().EnsureFamily("Family").id;
  }
  gallery::Store& G() { return *worker_->recognition().Gallery(); }
  static std::string Body(const std::string& extra) {
    return R"({"name":"Front door","groups":["grp_family"])" + (extra.empty() ? "" : "," + extra) + "}";
  }
  ApiReply Create(const std::string& extra = R"("did":"c1")") {
    return Call("POST", "/v1/checkin/points", Body(extra));
  }
  std::string NewPoint(const std::string& extra = R"("did":"c1")") {
    const ApiReply r = Create(extra);
    EXPECT_EQ(r.status, 201) << r.text;
    return r.body.is_object() ? r.body.value("id", "") : "";
  }
  std::string Person(const std::string& name = "Ann") { return G().CreatePerson(name, true).id; }
  std::string Group(const std::string& name, const std::string& kind) { return G().CreateGroupOf(name, kind, true).id; }
  ApiReply Member(const std::string& method, const std::string& gid, const std::string& pid,
                  const std::string& body = "") {
    return Call(method, "/v1/groups/" + gid + "/members/" + pid, body);
  }
  std::string family_;
};

TEST_F(CheckinRoutesTest, APointLivesThroughCreateReadReplaceAndDelete) {
  clock_.Set(1'750'000'000'000);
  const ApiReply made = Create();
  ASSERT_EQ(made.status, 201) << made.text;
  const std::string id = made.body["id"];
  EXPECT_TRUE(rules::ValidPointID(id));
  EXPECT_EQ(made.body["method"], "presence");
  EXPECT_EQ(made.body["cameras"], Json::array({"c1"}));
  EXPECT_EQ(made.body["created_at_ms"], 1'750'000'000'000);
  EXPECT_EQ(made.body["gesture_available"], false);
  EXPECT_EQ(made.body["gesture_unavailable_reason"], "gesture_off");
  EXPECT_EQ(made.body["gesture_unavailable_detail"], Json({{"code", "gesture_off"}}));

  const ApiReply list = Call("GET", "/v1/checkin/points");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body["next"], nullptr);
  EXPECT_EQ(list.body["max_cameras"], 16);
  ASSERT_EQ(list.body["items"].size(), 1u);
  EXPECT_EQ(list.body["items"][0], made.body);
  EXPECT_EQ(Call("GET", "/v1/checkin/points/" + id).body, made.body);

  // Replaced whole; the id and creation time stay. What the API showed may
  // be sent back.
  clock_.Set(1'760'000'000'000);
  Json again = made.body;
  for (const char* key : {"id", "created_at_ms"}) again.erase(key);
  again["cameras"] = {"c1", "c2"};
  again["method"] = "zone";
  again["zones"] = {{"c1", "front"}};
  again["gesture"] = "toggle";
  const ApiReply put = Call("PUT", "/v1/checkin/points/" + id, json::Dump(again));
  ASSERT_EQ(put.status, 200) << put.text;
  EXPECT_EQ(put.body["created_at_ms"], 1'750'000'000'000);
  EXPECT_EQ(put.body["zone_id"], "front");
  EXPECT_EQ(put.body["gesture_unavailable_reason"], "pose_model_missing");
  EXPECT_EQ(store::GetCheckinPoint(Store(), id).created_ms, 1'750'000'000'000);

  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  upper.replace(0, 4, "cpt_");
  for (const std::string& path : {"/v1/checkin/points/" + upper, std::string("/v1/checkin/points/cpt_00")}) {
    const ApiReply r = Call("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body["error"]["message"], "no such check-in point");
  }
  EXPECT_EQ(Call("DELETE", "/v1/checkin/points/" + id).status, 204);
  EXPECT_EQ(Call("GET", "/v1/checkin/points/" + id).status, 404);
  EXPECT_EQ(Call("DELETE", "/v1/checkin/points/" + id).status, 404);
  // A replace reads its body before it looks at the id.
  EXPECT_EQ(Call("PUT", "/v1/checkin/points/" + id, "{\"applied\":true}").status, 422);
  EXPECT_EQ(Call("PUT", "/v1/checkin/points/" + id, Body(R"("did":"c1")")).status, 404);
}

TEST_F(CheckinRoutesTest, PointsAreCheckedAgainstThisHub) {
  const std::string staff = Group("Cooks", "staff");
  struct Case {
    std::string extra;
    int status;
    std::string message;
  } cases[] = {
      {R"("did":"c9")", 422, "did is not a camera of this mini PC"},
      {R"("cameras":["c1","c9"])", 422, "did is not a camera of this mini PC"},
      {R"("cameras":["c1","c2"],"method":"zone","zones":{"c1":"front"},"direction":"in")", 422,
       "direction in, out or both needs a zone_id on every camera"},
      {R"("outside_did":"c9","inside_did":"c1")", 422, "outside_did and inside_did must be cameras of this mini PC"},
      {R"("did":"c1","zone_outside_id":"front","zone_inside_id":"side")", 422,
       "zone_inside_id is not a zone of the camera's tracking settings"},
      {R"("did":"c2","zone_outside_id":"front","zone_inside_id":"back")", 422,
       "zone_outside_id is not a zone of the camera's tracking settings"},
      {R"("cameras":["c1","c2"],"zones":{"c1":"front","c2":"front"})", 422,
       "zone_id is not a zone of the camera's tracking settings"},
      {R"("did":"c1","gesture_zones":{"c1":"wave"})", 422,
       "gesture_zone_id is not a zone of the camera's tracking settings"},
      // Accepted.
      {R"("cameras":["c1","c2"],"method":"zone","zones":{"c1":"front"},"direction":"any")", 201, ""},
      {R"("did":"c1","zone_outside_id":"front","zone_inside_id":"back","direction":"in")", 201, ""},
      {R"("outside_did":"c2","inside_did":"c3")", 201, ""},
      {R"("did":"c1","gesture":"toggle","gesture_zone_id":"back")", 201, ""},
  };
  for (const auto& c : cases) {
    const ApiReply r = Create(c.extra);
    EXPECT_EQ(r.status, c.status) << c.extra << " " << r.text;
    if (c.status == 422) {
      EXPECT_EQ(r.body["error"]["message"], c.message) << c.extra;
    }
  }
  const ApiReply unknown =
      Call("POST", "/v1/checkin/points", R"({"name":"P","did":"c1","groups":["grp_family","grp_0123456789abcdef"]})");
  EXPECT_EQ(unknown.status, 422);
  EXPECT_EQ(unknown.body["error"]["message"], "groups holds a group that does not exist");
  EXPECT_EQ(Call("POST", "/v1/checkin/points", R"({"name":"P","did":"c1","groups":[")" + staff + R"("]})").status, 201);
}

TEST_F(CheckinRoutesTest, BadBodiesGetTheirAnswers) {
  struct Case {
    std::string body;
    int status;
    std::string code, message;
  } cases[] = {
      {"", 415, "unsupported_media_type", ""},  // an empty body is refused
      {"{", 400, "bad_json", "request body is not valid JSON"},
      {Body(R"("did":"c1","applied":true)"), 422, "invalid_request", "unknown field or wrong type in the request"},
      {Body(R"("did":"c1","dedupe_minutes":2.5)"), 422, "invalid_request",
       "unknown field or wrong type in the request"},
      {Body(R"("did":"c1","greet":{"cooldown_minutes":1.5})"), 422, "invalid_request",
       "unknown field or wrong type in the request"},
      {Body(R"("did":"c1","cameras":["c1","c1"])"), 422, "invalid_request",
       "cameras holds a malformed or repeated camera"},
      {Body(R"("cameras":["c1","c2"],"zones":{"c3":"front"})"), 422, "invalid_request",
       "zones names a camera that is not one of cameras"},
      {Body(
           R"("did":"c1","method":"door","outside_did":"c1","inside_did":"c2","zone_outside_id":"front","zone_inside_id":"back")"),
       422, "invalid_request", "a door is two zones of one camera or two cameras, not both"},
      {Body(R"("did":"c1","greet":{"kind":"seen"})"), 422, "invalid_request", "greet.kind must be in, out or both"},
      {Body(R"("did":"c1","schedule":{"from":"7:00","to":"09:00"})"), 422, "invalid_request", "schedule is not valid"},
  };
  for (const auto& c : cases) {
    const ApiReply r = Call("POST", "/v1/checkin/points", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.text;
    EXPECT_EQ(r.body["error"]["code"], c.code) << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(r.body["error"]["message"], c.message) << c.body;
    }
  }
  std::string many = R"("cameras":[)";
  for (int i = 0; i < 17; ++i) many += (i ? ",\"c" : "\"c") + std::to_string(i) + "\"";
  const ApiReply r = Create(many + "]");
  EXPECT_EQ(r.body["error"]["message"], "cameras must hold 1 to 16 cameras");
  EXPECT_TRUE(store::CheckinPoints(Store()).empty());
}

TEST_F(CheckinRoutesTest, TheSixtyFifthPointIsRefused) {
  for (int i = 0; i < 63; ++i) {
    store::PutCheckinPoint(Store(), base::NewId("cpt_"), R"({"name":"x","did":"c1"})", i);
  }
  EXPECT_EQ(Create().status, 201);  // the 64th
  const ApiReply r = Create();
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body["error"]["code"], "too_many_points");
  EXPECT_EQ(r.body["error"]["message"], "at most 64 check-in points");
  EXPECT_EQ(store::CheckinPoints(Store()).size(), 64u);
}

TEST_F(CheckinRoutesTest, StoredPointsThatDoNotDecodeAreLeftOut) {
  const std::string good = NewPoint();
  store::PutCheckinPoint(Store(), "cpt_00000000000000aa", "not json", 1);
  store::PutCheckinPoint(Store(), "cpt_00000000000000bb", R"({"did":7})", 2);
  // An older form reads back with its id and time from the row.
  store::PutCheckinPoint(Store(), "cpt_00000000000000cc", R"({"id":"cpt_ffffffffffffffff","did":"c2","zone_id":"z"})",
                         3);
  const ApiReply list = Call("GET", "/v1/checkin/points");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body["items"].size(), 2u);
  const Json& old = list.body["items"][0];
  EXPECT_EQ(old["id"], "cpt_00000000000000cc");
  EXPECT_EQ(old["created_at_ms"], 3);
  EXPECT_EQ(old["cameras"], Json::array({"c2"}));
  EXPECT_EQ(old["zones"], Json({{"c2", "z"}}));
  EXPECT_EQ(list.body["items"][1]["id"], good);
  EXPECT_EQ(Call("GET", "/v1/checkin/points/cpt_00000000000000aa").status, 404);
}

TEST_F(CheckinRoutesTest, SettingsChangeInPartsAndKeepTheirThreshold) {
  const ApiReply first = Call("GET", "/v1/checkin/settings");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.text, R"({"threshold":0.75,"min_dwell_seconds":10,"absent_minutes":30,"door_window_seconds":10,)"
                        R"("gesture_hold_ms":1500,"gesture_cooldown_seconds":60})"
                        "\n");
  const ApiReply put = Call("PUT", "/v1/checkin/settings", R"({"absent_minutes":45,"threshold":0.1})");
  ASSERT_EQ(put.status, 200) << put.text;
  EXPECT_EQ(put.body["absent_minutes"], 45);
  EXPECT_EQ(put.body["door_window_seconds"], 10);
  EXPECT_EQ(Store().Meta("checkin_threshold"), "0.1");
  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"{}", 422, "nothing to change"},
      {R"({"threshold":null})", 422, "nothing to change"},
      {R"({"absent_minutes":4})", 422, "absent_minutes must be 5 to 480"},
      {R"({"threshold":2,"absent_minutes":4})", 422, "threshold must be 0 to 1"},
      {R"({"gesture_hold_ms":1500.5})", 422, "unknown field or wrong type in the request"},
      {R"({"absent":40})", 422, "unknown field or wrong type in the request"},
  };
  for (const auto& c : cases) {
    const ApiReply r = Call("PUT", "/v1/checkin/settings", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body["error"]["message"], c.message) << c.body;
  }
  EXPECT_EQ(Call("GET", "/v1/checkin/settings").body["absent_minutes"], 45);
  EXPECT_EQ(worker_->store().Meta("checkin_settings"),
            R"({"threshold":0.1,"min_dwell_seconds":10,"absent_minutes":45,"door_window_seconds":10,)"
            R"("gesture_hold_ms":1500,"gesture_cooldown_seconds":60})");
}

TEST(CheckinSettingsCacheTest, StoredValuesThatDoNotHoldLeaveTheDefaults) {
  testkit::TempDir dir;
  auto s = store::Store::Open(dir / "data");
  struct Case {
    std::string settings, threshold;
    checkin::Settings want;
  } cases[] = {
      {"", "", {}},
      // The other members read as 0, out of range: all defaults.
      {R"({"absent_minutes":45})", "", {}},
      {R"({"threshold":0.5,"min_dwell_seconds":5,"absent_minutes":45,"door_window_seconds":3,"gesture_hold_ms":1000,)"
       R"("gesture_cooldown_seconds":10})",
       "0.9",
       {.threshold = 0.9,
        .min_dwell_seconds = 5,
        .absent_minutes = 45,
        .door_window_seconds = 3,
        .gesture_hold_ms = 1000,
        .gesture_cooldown_seconds = 10}},
      {"not json", "0.2", {.threshold = 0.2}},
      {R"({"threshold":"high"})", "2", {}},
      {"", "1e-1x", {}},
  };
  for (const auto& c : cases) {
    s->SetMeta("checkin_settings", c.settings);
    s->SetMeta("checkin_threshold", c.threshold);
    CheckinState state(*s);
    EXPECT_EQ(state.Settings(), c.want) << c.settings << " " << c.threshold;
  }
  // A saved value replaces the cache at once and survives a new state.
  CheckinState state(*s);
  state.SaveSettings({.threshold = 0.0001});
  EXPECT_EQ(state.Settings().threshold, 0.0001);
  EXPECT_EQ(s->Meta("checkin_threshold"), "0.0001");
  EXPECT_EQ(CheckinState(*s).Settings().threshold, 0.0001);
}

TEST_F(CheckinRoutesTest, MembersJoinOnceAndKeepTheirFirstConsent) {
  const std::string staff = Group("Cooks", "staff");
  const std::string ann = Person();
  clock_.Set(1'700'000'100'000);
  // Staff members need a consent to join.
  ApiReply r = Member("PUT", staff, ann);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body["error"]["code"], "consent_required");
  EXPECT_EQ(r.body["error"]["message"], "adding a person to a staff group needs a consent record");
  r = Member("PUT", staff, ann, R"({"consent":{"confirmed_by":"Boss","written":true,"purpose":"rota"},"role":"cook"})");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body, Json::parse(R"({"person_id":")" + ann +
                                R"(","external_id":null,"role":"cook","consent":{"confirmed_by":"Boss","written":true,)"
                                R"("purpose":"rota","at_ms":1700000100000},"joined_at_ms":1700000100000})"));
  // A second consent is ignored; a role change needs none.
  clock_.Set(1'700'000'200'000);
  r = Member("PUT", staff, ann, R"({"consent":{"confirmed_by":"Other","written":false},"role":"chef"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["consent"]["confirmed_by"], "Boss");
  EXPECT_EQ(r.body["consent"]["at_ms"], 1'700'000'100'000);
  EXPECT_EQ(r.body["role"], "chef");
  r = Member("PUT", staff, ann, R"({"external_id":"E-77"})");
  EXPECT_EQ(r.body["external_id"], "E-77");
  r = Member("PUT", staff, ann, R"({"external_id":null})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["external_id"], nullptr);
  EXPECT_EQ(r.body["role"], "chef");

  // Joining with an empty body: 204, and the first joining time stays.
  const std::string bob = Person("Bob");
  EXPECT_EQ(Member("PUT", family_, bob).status, 204);
  EXPECT_EQ(store::GetMemberInfo(Store(), family_, bob).joined_ms, 1'700'000'200'000);
  clock_.Set(1'700'000'300'000);
  EXPECT_EQ(Member("PUT", family_, bob).status, 204);
  EXPECT_EQ(store::GetMemberInfo(Store(), family_, bob).joined_ms, 1'700'000'200'000);

  // A member from before any information: joined unknown.
  const std::string cy = Person("Cy");
  G().AddToGroup(family_, cy);
  r = Member("PUT", family_, cy, R"({"role":"kid"})");
  EXPECT_EQ(r.body["joined_at_ms"], nullptr);
  const ApiReply group = Call("GET", "/v1/groups/" + family_);
  bool found = false;
  for (const auto& m : group.body["member_info"]) found |= m["person_id"] == cy && m["role"] == "kid";
  EXPECT_TRUE(found) << group.text;
}

TEST_F(CheckinRoutesTest, MemberBodiesAndIdsAreChecked) {
  const std::string ann = Person();
  const std::string long_text = std::string(65, 'x');
  struct Case {
    std::string gid, pid, body;
    int status;
    std::string message;
  } cases[] = {
      {family_, ann, R"({"external_id":12})", 422, "external_id and role must be 1 to 64 characters or null"},
      {family_, ann, R"({"role":")" + long_text + R"("})", 422,
       "external_id and role must be 1 to 64 characters or null"},
      {family_, ann, R"({"external_id":"a\u0000b"})", 422, "external_id and role must be 1 to 64 characters or null"},
      {family_, ann, R"({"role":"  "})", 422, "external_id and role must be 1 to 64 characters or null"},
      {family_, ann, R"({"consent":{"written":true}})", 422,
       "consent.confirmed_by must be 1 to 64 characters, purpose at most 200"},
      {family_, ann, R"({"consent":{"confirmed_by":"B","purpose":")" + std::string(201, 'p') + R"("}})", 422,
       "consent.confirmed_by must be 1 to 64 characters, purpose at most 200"},
      {family_, ann, R"({"consent":{"confirmed_by":"B","purpose":7}})", 422,
       "consent.confirmed_by must be 1 to 64 characters, purpose at most 200"},
      {family_, ann, R"({"consent":{"confirmed_by":"B","signed":true}})", 422,
       "unknown field or wrong type in the request"},
      {family_, ann, R"({"consent":"yes"})", 422, "unknown field or wrong type in the request"},
      {family_, ann, R"({"nickname":"A"})", 422, "unknown field or wrong type in the request"},
      {family_, ann, "{\"role\":\"\xff\"}", 400, "request body is not valid JSON"},
      {"grp_0123456789ABCDEF", ann, "", 404, "no such group"},
      {"grp_0123456789abcdef", ann, "", 404, "no such group"},
      {family_, "per_nope", "", 404, "no such person"},
      {family_, "per_0123456789abcdef", "", 404, "no such person"},
  };
  for (const auto& c : cases) {
    const ApiReply r = Member("PUT", c.gid, c.pid, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.text;
    EXPECT_EQ(r.body["error"]["message"], c.message) << c.body;
  }
  EXPECT_TRUE(store::MemberInfos(Store()).empty());
  // An accepted 200-character purpose and 64-character texts.
  const ApiReply ok = Member("PUT", family_, ann,
                             R"({"role":")" + std::string(64, 'r') +
                                 R"(","consent":{"confirmed_by":" B ","purpose":")" + std::string(200, 'p') + R"("}})");
  EXPECT_EQ(ok.status, 200) << ok.text;
  EXPECT_EQ(ok.body["consent"]["confirmed_by"], " B ");
}

TEST_F(CheckinRoutesTest, RemovingAMemberKeepsOneGroup) {
  const std::string ann = Person();
  const std::string club = Group("Club", "custom");
  G().AddToGroup(family_, ann);
  ApiReply r = Member("DELETE", family_, ann);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body["error"]["code"], "last_group");
  EXPECT_EQ(r.body["error"]["message"], "a person is always in at least one group: add them to another group first");
  ASSERT_EQ(Member("PUT", club, ann, R"({"role":"x"})").status, 200);
  EXPECT_EQ(Member("DELETE", club, ann).status, 204);
  EXPECT_THROW(store::GetMemberInfo(Store(), club, ann), Error);
  r = Member("DELETE", club, ann);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body["error"]["message"], "no such member");
  EXPECT_EQ(Member("DELETE", "grp_x", ann).status, 404);
}

TEST_F(CheckinRoutesTest, MemberFieldsAreSealedAndNeverLogged) {
  testkit::LogCapture logs;
  const std::string ann = Person();
  const ApiReply r =
      Member("PUT", family_, ann,
             R"({"external_id":"EMP-4711","consent":{"confirmed_by":"Hilde Secret","purpose":"payroll"}})");
  ASSERT_EQ(r.status, 200) << r.text;
  const store::MemberInfo m = store::GetMemberInfo(Store(), family_, ann);
  for (const std::string* sealed : {&m.external_id, &m.consent_by, &m.consent_purpose}) {
    EXPECT_TRUE(sealed->starts_with("v1.")) << *sealed;
  }
  // Bound to their field and record: swapped, they open as empty text.
  store::MemberInfo swapped = m;
  std::swap(swapped.external_id, swapped.consent_by);
  const Json shown = CheckinState(Store()).MemberJSON(ann, &swapped);
  EXPECT_EQ(shown["external_id"], nullptr);
  EXPECT_EQ(shown["consent"]["confirmed_by"], "");
  swapped.external_id = "v1.garbage";
  EXPECT_EQ(CheckinState(Store()).MemberJSON(ann, &swapped)["external_id"], nullptr);
  // Refusals do not repeat what was sent.
  const ApiReply bad =
      Call("POST", "/v1/checkin/points", R"({"name":"EMP-4711 door","did":"c9","groups":["grp_family"]})");
  EXPECT_EQ(bad.text.find("EMP-4711"), std::string::npos);
  for (const auto& line : logs.Lines()) {
    for (const char* secret : {"EMP-4711", "Hilde", "payroll"}) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

class NoSealerTest : public CheckinRoutesTest {
 protected:
  // A gallery key file that no longer opens: the gallery is open already,
  // the check-in sealer is not made yet.
  void BreakKey() { std::ofstream(worker_->store().Dir() / "gallery.key", std::ios::trunc) << "damaged"; }
};

TEST_F(NoSealerTest, MemberWritesThatSealStoreNothing) {
  const std::string ann = Person();
  const std::string club = Group("Club", "custom");
  BreakKey();
  for (const char* body : {R"({"external_id":"E1"})", R"({"consent":{"confirmed_by":"B"}})"}) {
    const ApiReply r = Member("PUT", club, ann, body);
    EXPECT_EQ(r.status, 500) << body;
    EXPECT_EQ(r.body["error"]["code"], "internal");
  }
  EXPECT_TRUE(store::MemberInfos(Store()).empty());
  for (const auto& g : G().GroupsOf(ann)) EXPECT_NE(g.id, club);
  // What needs no sealing still goes through.
  EXPECT_EQ(Member("PUT", club, ann, R"({"role":"cook","external_id":null})").status, 200);
}

}  // namespace
}  // namespace tavrel::worker
