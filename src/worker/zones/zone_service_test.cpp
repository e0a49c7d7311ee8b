// The restricted-zone API over the whole hub's handlers, the owner calling:
// the switch limits on the hub's clock, what the store holds, definitions
// that do not open, the open alerts and the rule state action.
#include "worker/zones/zone_service.h"

#include <gtest/gtest.h>

#include "actions/executor.h"
#include "base/error.h"
#include "httpserver/recorder.h"
#include "store/zones.h"
#include "worker/hub/api_testing.h"
#include "worker/ruleset/rule_service.h"
#include "zones/incident.h"
#include "zones/zone_secrets.h"

namespace tavrel::worker {
namespace {

constexpr char kTracking[] =
    R"({"enabled":true,"zones":[{"id":"door","name":"Door","include":[{"type":"rect","x":0.1,"y":0.1,"w":0.5,"h":0.5}]}]})";
constexpr char kSecretAction[] =
    R"({"kind":"http_post","url":"https://example.com/h","headers":{"Authorization":"Bearer t0ps3cret"}})";
// 2026-03-10T10:00:00.123Z.
constexpr int64_t kT = 1'773'136'800'123;

std::string Body(const std::string& name, const std::string& extra = "") {
  return R"({"name":")" + name + R"(","did_zones":[{"did":"c1","zone_id":"door"}])" + extra + "}";
}

class ZoneServiceTest : public CameraApiTest {
 protected:
  void SetUp() override {
    clock_.Set(kT);
    CameraApiTest::SetUp();
    for (const char* did : {"c1", "c2"}) {
      PutMiCamera(did, "10.0.0.2", true);
      ASSERT_EQ(Call("PUT", std::string("/v1/cameras/") + did + "/tracking", kTracking).status, 200);
    }
  }
  std::string Create(const std::string& body) {
    auto r = Call("POST", "/v1/restricted-zones", body);
    EXPECT_EQ(r.status, 201) << r.text;
    return r.body.is_object() ? r.body.value("id", "") : "";
  }
  ApiReply State(const std::string& id, const std::string& body) {
    return Call("PUT", "/v1/restricted-zones/" + id + "/state", body);
  }
  std::string Message(const ApiReply& r) { return r.body["error"]["message"]; }
};

TEST_F(ZoneServiceTest, CreateReadReplaceAndDeleteKeepSecretsSealed) {
  auto presets = Call("GET", "/v1/restricted-zones/presets");
  ASSERT_EQ(presets.status, 200);
  EXPECT_EQ(presets.body["items"].size(), 4u);

  auto made = Call("POST", "/v1/restricted-zones", Body("Shed", std::string(R"(,"actions":[)") + kSecretAction + "]"));
  ASSERT_EQ(made.status, 201) << made.text;
  const std::string id = made.body["id"];
  EXPECT_EQ(made.body["actions"][0]["headers"]["Authorization"], "Bearer \u2022\u2022\u2022\u2022");
  EXPECT_EQ(made.body["created_at"], kT / 1000);  // whole seconds
  EXPECT_EQ(made.body["rules"], nullptr);
  EXPECT_EQ(made.body["recognition_grace_seconds"], 4);
  EXPECT_EQ(made.body["status"]["state"], "closed");
  EXPECT_EQ(made.body["status"]["cameras"], json::Parse(R"([{"did":"c1","watch":"no_analysis"}])"));
  const std::string stored = store::GetZone(Store(), id).definition;
  EXPECT_EQ(stored.find("t0ps3cret"), std::string::npos);
  EXPECT_NE(stored.find("sealed.v1."), std::string::npos);

  // The reply sent back keeps the secret; a sent mask is refused on create.
  json::Json back = Call("GET", "/v1/restricted-zones/" + id).body;
  for (const char* key : {"id", "created_at", "status"}) back.erase(key);
  back["name"] = "Big shed";
  auto replaced = Call("PUT", "/v1/restricted-zones/" + id, json::Dump(back));
  ASSERT_EQ(replaced.status, 200) << replaced.text;
  EXPECT_EQ(replaced.body["name"], "Big shed");
  auto opened = zones::OpenZone(id, store::GetZone(Store(), id).definition, &worker_->Rules().Secrets());
  EXPECT_EQ(opened.actions[0].headers.at("Authorization"), "Bearer t0ps3cret");
  back.erase("rules");
  auto masked = Call("POST", "/v1/restricted-zones", json::Dump(back));
  EXPECT_EQ(masked.status, 422);
  EXPECT_EQ(Message(masked), "a header value is a mask; send the secret itself");

  auto bad = Call("POST", "/v1/restricted-zones", R"({"name":"","did_zones":[]})");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(Message(bad), "name must be 1 to 64 characters");
  EXPECT_EQ(Call("POST", "/v1/restricted-zones", R"({"name":"x","colour":1})").status, 422);

  EXPECT_EQ(Call("DELETE", "/v1/restricted-zones/" + id).status, 204);
  EXPECT_EQ(Call("GET", "/v1/restricted-zones/" + id).status, 404);
  EXPECT_EQ(Message(Call("GET", "/v1/restricted-zones/rzn_zz")), "no such zone");
  EXPECT_EQ(store::CountZones(Store()), 0);
}

TEST_F(ZoneServiceTest, AZoneThatCannotBeSealedIsNotStored) {
  // Without a sealer (none configured, or its key does not load) the create
  // answers 500 and stores nothing.
  const std::function<const rules::Secrets&()> none = {};
  const std::function<const rules::Secrets&()> failing = []() -> const rules::Secrets& {
    throw Error("store: providers key file is damaged");
  };
  for (const auto& secrets : {none, failing}) {
    ZoneService zones({.store = &Store(), .clock = &clock_, .secrets = secrets});
    httpserver::Request r;
    r.method = "POST";
    r.target = r.path = "/v1/restricted-zones";
    r.headers.Set("Content-Type", "application/json");
    r.SetBody(Body("Shed", std::string(R"(,"actions":[)") + kSecretAction + "]"), false);
    httpserver::ResponseRecorder w;
    zones.HandleZoneCreate(w, r);
    EXPECT_EQ(w.status(), 500);
    EXPECT_TRUE(store::Zones(Store()).empty());
  }
}

TEST_F(ZoneServiceTest, AnActionMovedToAnotherRuleKeepsItsMaskAndIsRefused) {
  const std::string rule = R"({"name":"%s","objects":{"people":{"who":"any"}},"condition":{"kind":"enter"},)"
                           R"("schedule":"closed","actions":[%s]})";
  auto rule_of = [&](const std::string& name, const std::string& action) {
    std::string r = rule;
    r.replace(r.find("%s"), 2, name);
    r.replace(r.find("%s"), 2, action);
    return r;
  };
  const std::string id = Create(
      Body("Gate", R"(,"rules":[)" + rule_of("a", kSecretAction) + "," + rule_of("b", R"({"kind":"notify"})") + "]"));
  json::Json back = Call("GET", "/v1/restricted-zones/" + id).body;
  for (const char* key : {"id", "created_at", "status"}) back.erase(key);
  std::swap(back["rules"][0]["actions"], back["rules"][1]["actions"]);
  auto moved = Call("PUT", "/v1/restricted-zones/" + id, json::Dump(back));
  EXPECT_EQ(moved.status, 422) << moved.text;
  EXPECT_EQ(Message(moved), "a header value is a mask; send the secret itself");
  std::swap(back["rules"][0]["actions"], back["rules"][1]["actions"]);
  EXPECT_EQ(Call("PUT", "/v1/restricted-zones/" + id, json::Dump(back)).status, 200);
}

TEST_F(ZoneServiceTest, TheThirtyThirdZoneIsRefused) {
  for (int i = 0; i < 32; ++i) Create(Body("Zone " + std::to_string(i)));
  auto r = Call("POST", "/v1/restricted-zones", Body("One more"));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body["error"]["code"], "too_many_zones");
  EXPECT_EQ(Message(r), "at most 32 restricted zones");
  EXPECT_EQ(store::CountZones(Store()), 32);
  EXPECT_EQ(Call("GET", "/v1/restricted-zones").body["items"].size(), 32u);
}

TEST_F(ZoneServiceTest, SwitchesTakeTheFourWordsAndAnEndWithinSevenDays) {
  const std::string id = Create(Body("Shed"));
  struct Case {
    std::string body;
    int status;
    std::string message_or_state;
  } cases[] = {
      {R"({"state":"open"})", 200, "open"},
      {R"({"state":"closed","until_ms":)" + std::to_string(kT + 604'800'000) + "}", 200, "closed"},
      {R"({"state":"supervised","until_ms":)" + std::to_string(kT + 1) + "}", 200, "supervised"},
      {R"({"state":"auto"})", 200, "closed"},
      {R"({"state":"closed","until_ms":)" + std::to_string(kT) + "}", 422, "until_ms must be in the next 7 days"},
      {R"({"state":"closed","until_ms":)" + std::to_string(kT + 604'800'001) + "}", 422,
       "until_ms must be in the next 7 days"},
      {R"({"state":"open","until_ms":-9223372036854775808})", 422, "until_ms must be in the next 7 days"},
      {R"({"state":"auto","until_ms":1})", 422, "auto takes no until_ms"},
      {R"({"state":"armed"})", 422, "state must be open, closed, supervised or auto"},
      {R"({})", 422, "state must be open, closed, supervised or auto"},
      {R"({"state":"open","until_ms":9223372036854775808})", 422, "unknown field or wrong type in the request"},
  };
  for (const auto& c : cases) {
    auto r = State(id, c.body);
    ASSERT_EQ(r.status, c.status) << c.body << " " << r.text;
    if (c.status == 200) {
      EXPECT_EQ(r.body["status"]["state"], c.message_or_state) << c.body;
    } else {
      EXPECT_EQ(Message(r), c.message_or_state) << c.body;
    }
  }
  auto r = State(id, R"({"state":"open"})");
  EXPECT_EQ(r.body["status"]["source"], "manual");
  EXPECT_EQ(r.body["status"]["until_ms"], nullptr);
  EXPECT_EQ(r.body["status"]["by"], json::Parse(R"({"role":"owner","name":"owner"})"));
  EXPECT_EQ(zones::DecodeRuntime(store::GetZone(Store(), id).runtime).override->state, "open");
  EXPECT_EQ(State("rzn_00000000000000ff", R"({"state":"open"})").status, 404);
}

TEST_F(ZoneServiceTest, StoredFormsThatDoNotOpenAreLeftOutOrAnswer500) {
  const std::string good = Create(Body("Good"));
  const std::string bad = Create(Body("Bad"));
  Store().Run([&](store::Db& db) { db.Run("UPDATE restricted_zones SET definition = '[' WHERE id = ?", bad); });
  auto list = Call("GET", "/v1/restricted-zones");
  ASSERT_EQ(list.body["items"].size(), 1u);
  EXPECT_EQ(list.body["items"][0]["id"], good);
  EXPECT_EQ(list.body["next"], nullptr);
  EXPECT_EQ(Call("GET", "/v1/restricted-zones/" + bad).status, 500);
  // A runtime that does not decode counts as empty.
  Store().Run([&](store::Db& db) { db.Run("UPDATE restricted_zones SET runtime = 'x' WHERE id = ?", good); });
  EXPECT_EQ(Call("GET", "/v1/restricted-zones/" + good).body["status"]["source"], "schedule");
}

// The list is written a zone at a time, the owner's part of each zone kept
// from list to list: its text must be what the whole value dumps to, each
// item the very text of that zone read alone, in the list's own order, as
// zones are added, replaced, switched and deleted (each reply ends in a line
// feed).
TEST_F(ZoneServiceTest, TheListIsTheTextOfItsZonesReadAlone) {
  const std::string actions = std::string(R"(,"actions":[)") + kSecretAction + "]";
  std::vector<std::string> ids;
  const std::function<void()> steps[] = {
      [] {},
      [&] { ids.push_back(Create(Body("Zone 0", actions))); },
      [&] { ids.push_back(Create(Body("Zone 1", actions))); },
      [&] { ids.push_back(Create(Body("Zone 2"))); },
      [&] { ASSERT_EQ(Call("PUT", "/v1/restricted-zones/" + ids[1], Body("Renamed")).status, 200); },
      [&] { ASSERT_EQ(State(ids[0], R"({"state":"closed"})").status, 200); },
      [&] { ASSERT_EQ(Call("DELETE", "/v1/restricted-zones/" + ids[2]).status, 204); },
  };
  for (size_t n = 0; n < std::size(steps); ++n) {
    steps[n]();
    auto list = Call("GET", "/v1/restricted-zones");
    ASSERT_EQ(list.status, 200);
    std::string items;
    for (const auto& item : list.body["items"]) {
      auto one = Call("GET", "/v1/restricted-zones/" + item["id"].get<std::string>());
      ASSERT_EQ(one.status, 200);
      ASSERT_TRUE(one.text.ends_with('\n'));
      items += (items.empty() ? "" : ",") + one.text.substr(0, one.text.size() - 1);
    }
    EXPECT_EQ(list.text, R"({"items":[)" + items + "],\"next\":null}\n") << "step " << n;
    EXPECT_EQ(list.text, json::Dump(list.body) + "\n") << "step " << n;
  }
  auto list = Call("GET", "/v1/restricted-zones");
  ASSERT_EQ(list.body["items"].size(), 2u);
  EXPECT_NE(list.text.find("\"name\":\"Renamed\""), std::string::npos);
}

TEST_F(ZoneServiceTest, AnAlertingZoneIncidentIsAnOpenAlertUntilAcknowledged) {
  const std::string id = Create(Body("Shed"));
  zones::Incident inc;
  inc.id = "inc_00000000000000a1";
  inc.zone_id = id;
  inc.zone = "Shed";
  inc.kind = "intrusion";
  inc.state = "alerting";
  inc.start_ms = kT - 5000;
  inc.cameras = {"c1"};
  store::PutIncident(Store(), zones::IncidentRow(inc));
  Store().Run([&](store::Db& db) {
    db.Run(
        "INSERT INTO incidents (id, subject_kind, kind, state, opened_ms, closed_ms, data) "
        "VALUES ('inc_00000000000000ff', 'zone', 'intrusion', 'alerting', 1, 0, 'x')");
  });
  auto alerts = Call("GET", "/v1/alerts");
  ASSERT_EQ(alerts.status, 200) << alerts.text;
  ASSERT_EQ(alerts.body["items"].size(), 1u);
  EXPECT_EQ(alerts.body["items"][0],
            json::Parse(R"({"id":"inc_00000000000000a1","source":"zone","trigger":"zone_intrusion","did":"c1",)"
                        R"("start_ms":)" +
                        std::to_string(kT - 5000) +
                        R"(,"ack_ms":0,"needs_ack":true,"incident_id":"inc_00000000000000a1","subject":"Shed",)"
                        R"("zone_id":")" +
                        id + R"(","repeats":0,"escalated":0})"));
  EXPECT_EQ(Call("POST", "/v1/alerts/inc_00000000000000a1/ack", "{}").status, 204);
  EXPECT_TRUE(Call("GET", "/v1/alerts").body["items"].empty());
  const zones::Incident acked = zones::DecodeIncident(store::GetIncident(Store(), inc.id));
  EXPECT_EQ(acked.state, "acknowledged");
  ASSERT_TRUE(acked.ack);
  EXPECT_EQ(acked.ack->by.at("role"), "owner");
  // Twice is still a success to the alerts API.
  EXPECT_EQ(Call("POST", "/v1/alerts/inc_00000000000000a1/ack", "{}").status, 204);
}

TEST_F(ZoneServiceTest, ARuleStateActionSwitchesTheZoneThroughTheWatcher) {
  const std::string id = Create(Body("Shed"));
  actions::Run run;
  run.source = "rule";
  run.rule_id = "rule_00000000000000aa";
  rules::Action a{.kind = "state", .state = "open", .minutes = 5, .zone_id = id};
  const rules::Result res = worker_->Rules().Actions().Do(base::Deadline(), run, a);
  EXPECT_TRUE(res.ok) << res.error;
  auto r = Call("GET", "/v1/restricted-zones/" + id);
  EXPECT_EQ(r.body["status"]["state"], "open");
  EXPECT_EQ(r.body["status"]["source"], "manual");
  EXPECT_EQ(r.body["status"]["until_ms"], kT + 5 * 60'000);
  EXPECT_EQ(r.body["status"]["by"]["role"], "rule");
  // A zone the watcher does not have is no target.
  a.zone_id = "rzn_00000000000000ff";
  EXPECT_EQ(worker_->Rules().Actions().Do(base::Deadline(), run, a).error, "no_target");
}

}  // namespace
}  // namespace tavrel::worker
