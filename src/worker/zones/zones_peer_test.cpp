// The restricted-zone routes of the built tavrel under `tavrel serve`,
// called by curl with the owner's account certificate and shared viewers'
// certificates, with sqlite3 reading what the hub stored and
// python3-cryptography opening a sealed secret from its documented layout.
#include <chrono>

#include "store/zones.h"
#include "testkit/process.h"
#include "worker/hub/curl_hub_testing.h"

namespace tavrel::worker {
namespace {

constexpr char kTracking[] = R"({"enabled":true,"zones":[{"id":"door","name":"Door","include":)"
                             R"([{"type":"rect","x":0.1,"y":0.1,"w":0.5,"h":0.5}]}]})";

std::string Zone(const std::string& name, const std::vector<std::string>& dids, const std::string& extra = "") {
  std::string bindings;
  for (const auto& did : dids) {
    if (!bindings.empty()) bindings += ",";
    bindings += R"({"did":")" + did + R"(","zone_id":"door"})";
  }
  return R"({"name":")" + name + R"(","did_zones":[)" + bindings + "]" + extra + "}";
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class ZonesPeerTest : public CurlHubTest {
 protected:
  void SetUp() override {
    // viewer_: "alerts" and "settings" on the shed camera only.
    Serve({.ns_prefix = "rz",
           .cameras = {"rtsp:shed", "rtsp:yard", "rtsp:gate"},
           .perms = {"alerts", "live", "settings"}});
    if (IsSkipped()) return;
    ASSERT_EQ(hub_->Signal(SIGTERM, std::chrono::seconds(15)), 0) << hub_->Log();
    auto s = store::Store::Open(DataDir());
    key_ = s->ProvidersKey();
    const std::string worker_id = ListeningWorkerIds(hub_->Log()).at(0);
    PutViewerGrant(*s, worker_id, "g2", "viewer-2", alerts_viewer_, {"rtsp:shed", "rtsp:yard"}, {"alerts", "live"});
    PutViewerGrant(*s, worker_id, "g3", "viewer-3", outside_viewer_, {"rtsp:gate"},
                   {"alerts", "live", "names", "notify", "playback", "settings"});
    s.reset();
    Start();
    for (const char* did : {"rtsp:shed", "rtsp:yard"}) {
      auto t = Curl(account_, "PUT", std::string("/v1/cameras/") + did + "/tracking", kTracking);
      ASSERT_EQ(t.status, 200) << t.body;
    }
  }

  // What python3 opens a sealed value to, under the zone-id binding.
  std::string OpenSealed(const std::string& zone_id, int index, const std::string& header, const std::string& sealed) {
    std::string aad = zone_id;
    aad += '\0';
    aad += std::to_string(index);
    aad += '\0';
    aad += header;
    auto r = testkit::Run({"/usr/bin/python3", TAVREL_TESTDATA "/../../rules/testdata/seal_peer.py", "open",
                           base::HexEncode(key_), base::HexEncode(base::AsBytes(aad)), sealed});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  // The view of a zone as a body to send back.
  static json::Json Back(json::Json view) {
    for (const char* key : {"id", "created_at", "status"}) view.erase(key);
    return view;
  }

  base::Bytes key_;
  testkit::Cert alerts_viewer_ = testkit::MakeCert(dir_.path(), "alerts-viewer", "ec");
  testkit::Cert outside_viewer_ = testkit::MakeCert(dir_.path(), "outside-viewer", "ec");
};

TEST_F(ZonesPeerTest, ANewUsersZonesThroughCurl) {
  auto presets = Curl(account_, "GET", "/v1/restricted-zones/presets");
  ASSERT_EQ(presets.status, 200) << presets.body;
  EXPECT_EQ(presets.body["items"].size(), 4u);

  const std::string secret = R"(,"actions":[{"kind":"notify"},{"kind":"http_post","url":"https://example.com/h",)"
                             R"("headers":{"Authorization":"Bearer t0ps3cret"}}])";
  auto made = Curl(account_, "POST", "/v1/restricted-zones", Zone("Shed", {"rtsp:shed", "rtsp:yard"}, secret));
  ASSERT_EQ(made.status, 201) << made.body << hub_->Log();
  const std::string shed = made.body["id"];
  EXPECT_EQ(made.body["actions"][1]["headers"]["Authorization"], "Bearer \u2022\u2022\u2022\u2022");

  // Only sealed values in the table; python opens one under the zone's id.
  EXPECT_EQ(Sql("SELECT count(*) FROM restricted_zones WHERE definition LIKE '%t0ps3cret%'"), "0");
  const std::string sealed =
      Sql("SELECT json_extract(definition, '$.actions[1].headers.Authorization') FROM restricted_zones");
  EXPECT_TRUE(sealed.starts_with("sealed.v1.")) << sealed;
  EXPECT_EQ(OpenSealed(shed, 1, "authorization", sealed), "Bearer t0ps3cret");

  // A shared viewer with "settings" and "alerts" makes a zone on its own
  // camera, but none with an http_post.
  auto own = Curl(viewer_, "POST", "/v1/restricted-zones", Zone("Viewer's", {"rtsp:shed"}));
  ASSERT_EQ(own.status, 201) << own.body;
  EXPECT_FALSE(own.body.contains("actions"));
  auto refused = Curl(viewer_, "POST", "/v1/restricted-zones", Zone("Hook", {"rtsp:shed"}, secret));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(
      refused.body["error"]["message"],
      "a shared viewer's zone names cameras of the share only, keeps its duty points and has no http_post action");
  EXPECT_EQ(Curl(alerts_viewer_, "POST", "/v1/restricted-zones", Zone("No", {"rtsp:shed"})).status, 403);

  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(Curl(account_, "POST", "/v1/restricted-zones", Zone("Yard " + std::to_string(i), {"rtsp:yard"})).status,
              201);
  }
  auto full = Curl(account_, "POST", "/v1/restricted-zones", Zone("One more", {"rtsp:yard"}));
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(full.body["error"]["code"], "too_many_zones");
  EXPECT_EQ(Sql("SELECT count(*) FROM restricted_zones"), "32");

  auto list = Curl(account_, "GET", "/v1/restricted-zones");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body["items"].size(), 32u);
  // The viewer of the shed camera sees the two zones there, with its binding only.
  auto seen = Curl(viewer_, "GET", "/v1/restricted-zones");
  ASSERT_EQ(seen.body["items"].size(), 2u) << seen.body;
  const json::Json shared_shed = seen.body["items"][0];
  EXPECT_EQ(shared_shed["id"], shed);
  EXPECT_EQ(shared_shed["did_zones"].size(), 1u);
  EXPECT_EQ(shared_shed["status"]["cameras"].size(), 1u);
  EXPECT_FALSE(shared_shed.contains("actions"));
  EXPECT_EQ(Curl(viewer_, "PUT", "/v1/restricted-zones/" + shed + "/state", R"({"state":"open"})").status, 404);
  EXPECT_TRUE(Curl(outside_viewer_, "GET", "/v1/restricted-zones").body["items"].empty());
  EXPECT_EQ(Curl(outside_viewer_, "GET", "/v1/restricted-zones/" + shed).status, 404);

  // Replaced with the view sent back: the secret stays.
  auto read = Curl(account_, "GET", "/v1/restricted-zones/" + shed);
  ASSERT_EQ(read.status, 200);
  json::Json back = Back(read.body);
  back["name"] = "Big shed";
  auto replaced = Curl(account_, "PUT", "/v1/restricted-zones/" + shed, json::Dump(back));
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  const std::string resealed =
      Sql("SELECT json_extract(definition, '$.actions[1].headers.Authorization') FROM "
          "restricted_zones WHERE id = '" +
          shed + "'");
  EXPECT_EQ(OpenSealed(shed, 1, "authorization", resealed), "Bearer t0ps3cret");

  const std::string yard = list.body["items"][31]["id"];
  EXPECT_EQ(Curl(account_, "DELETE", "/v1/restricted-zones/" + yard).status, 204);
  EXPECT_EQ(Curl(account_, "GET", "/v1/restricted-zones/" + yard).status, 404);
}

TEST_F(ZonesPeerTest, SwitchesByHandAndTheRestartEndsOpenIncidents) {
  auto made = Curl(account_, "POST", "/v1/restricted-zones", Zone("Shed", {"rtsp:shed", "rtsp:yard"}));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = made.body["id"];
  const std::string path = "/v1/restricted-zones/" + id + "/state";
  for (const char* word : {"open", "closed", "supervised"}) {
    auto r = Curl(account_, "PUT", path, std::string(R"({"state":")") + word + "\"}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body["status"]["state"], word);
    EXPECT_EQ(r.body["status"]["by"]["via"], "account_key");
  }
  EXPECT_EQ(Curl(account_, "PUT", path, R"({"state":"auto"})").body["status"]["source"], "schedule");
  const int64_t now = NowMs();
  EXPECT_EQ(Curl(account_, "PUT", path, R"({"state":"open","until_ms":)" + std::to_string(now) + "}").status, 422);
  auto week = Curl(account_, "PUT", path, R"({"state":"open","until_ms":)" + std::to_string(now + 604'800'000) + "}");
  EXPECT_EQ(week.status, 200) << week.body;
  EXPECT_EQ(week.body["status"]["until_ms"], now + 604'800'000);
  // Past the week by more than the request could take.
  auto past = Curl(account_, "PUT", path, R"({"state":"open","until_ms":)" + std::to_string(now + 604'860'000) + "}");
  EXPECT_EQ(past.status, 422);
  EXPECT_EQ(past.body["error"]["message"], "until_ms must be in the next 7 days");

  // "alerts" on every camera of the zone opens its switch, without end.
  auto shared = Curl(alerts_viewer_, "PUT", path, R"({"state":"open"})");
  ASSERT_EQ(shared.status, 200) << shared.body;
  EXPECT_EQ(shared.body["status"]["by"], json::Parse(R"({"role":"shared"})"));
  EXPECT_EQ(Sql("SELECT json_extract(runtime, '$.override.by.account_id') FROM restricted_zones"), "viewer-2");

  // An incident the hub was alerting when it stopped.
  ASSERT_EQ(hub_->Signal(SIGTERM, std::chrono::seconds(15)), 0) << hub_->Log();
  const std::string data =
      R"({"id":"inc_00000000000000a1","zone_id":")" + id +
      R"(","zone":"Shed","kind":"intrusion","state":"alerting","start_ms":1000,"end_ms":0,)"
      R"("people":1,"cameras":["rtsp:shed"],"tracks":[{"row_id":"evt_1","event_id":"evt_1",)"
      R"("did":"rtsp:shed","entered_ms":1000,"last_in_ms":4000}],"alerts":null,"next_alert_ms":9})";
  Sql("INSERT INTO incidents (id, subject_kind, zone_id, did, kind, state, opened_ms, closed_ms, data) VALUES "
      "('inc_00000000000000a1', 'zone', '" +
      id + "', 'rtsp:shed', 'intrusion', 'alerting', 1000, 0, '" + data + "')");
  Start();
  ASSERT_TRUE(testkit::WaitUntil(
      [&] { return Sql("SELECT state FROM incidents WHERE id = 'inc_00000000000000a1'") == "ended"; },
      std::chrono::seconds(10)));
  EXPECT_EQ(Sql("SELECT json_extract(data, '$.interrupted') || ' ' || json_extract(data, '$.end_ms') || ' ' || "
                "ifnull(json_extract(data, '$.next_alert_ms'), 'none') FROM incidents"),
            "1 4000 none");

  // One alerting now: an open alert until it is acknowledged.
  Sql("INSERT INTO incidents (id, subject_kind, zone_id, did, kind, state, opened_ms, closed_ms, data) VALUES "
      "('inc_00000000000000b2', 'zone', '" +
      id + "', 'rtsp:shed', 'intrusion', 'alerting', 2000, 0, '" + R"({"id":"inc_00000000000000b2","zone_id":")" + id +
      R"(","zone":"Shed","kind":"intrusion","state":"alerting","start_ms":2000,"cameras":["rtsp:shed"]})" + "')");
  auto alerts = Curl(account_, "GET", "/v1/alerts");
  ASSERT_EQ(alerts.status, 200) << alerts.body;
  ASSERT_EQ(alerts.body["items"].size(), 1u) << alerts.body;
  EXPECT_EQ(alerts.body["items"][0]["trigger"], "zone_intrusion");
  EXPECT_EQ(alerts.body["items"][0]["subject"], "Shed");
  EXPECT_EQ(Curl(account_, "POST", "/v1/alerts/inc_00000000000000b2/ack", "{}").status, 204);
  EXPECT_TRUE(Curl(account_, "GET", "/v1/alerts").body["items"].empty());
  EXPECT_EQ(Sql("SELECT state || ' ' || json_extract(data, '$.ack.by.via') FROM incidents WHERE id = "
                "'inc_00000000000000b2'"),
            "acknowledged account_key");
}

}  // namespace
}  // namespace tavrel::worker
