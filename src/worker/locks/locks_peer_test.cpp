// The locks routes of the built tavrel under `tavrel serve`, called by curl
// with the owner's account certificate and a shared viewer's certificate,
// with sqlite3 reading what the hub stored.
#include "worker/hub/curl_hub_testing.h"

namespace tavrel::worker {
namespace {

using std::chrono::seconds;

constexpr char kBox[] = R"({"box":{"x":0.1,"y":0.1,"w":0.2,"h":0.2}})";

std::string Lock(const std::string& name, const std::string& extra = "") {
  return R"({"name":")" + name + R"(","kind":"object","shape":)" + kBox + extra + "}";
}

class LocksPeerTest : public CurlHubTest {
 protected:
  void SetUp() override {
    Serve({.ns_prefix = "lk", .cameras = {"rtsp:porch"}, .perms = {"alerts", "live", "notify", "rules", "settings"}});
  }
  void OpenIncident(const std::string& id, const std::string& lock) {
    Sql("INSERT INTO incidents (id, subject_kind, lock_id, did, kind, severity, state, opened_ms, closed_ms, "
        "close_reason, acked_ms, event_id) VALUES ('" +
        id + "', 'lock', '" + lock + "', 'rtsp:porch', 'lock_moved', 3, 'open', 1, 0, '', 0, '')");
  }
};

TEST_F(LocksPeerTest, ANewUsersLocksThroughCurl) {
  const std::string secret =
      R"(,"actions":[{"kind":"http_post","url":"https://example.com/h","headers":{"Authorization":"Bearer t0ps3cret"}}])";
  auto one = Curl(account_, "POST", "/v1/cameras/rtsp:porch/locks", Lock("bike", secret));
  ASSERT_EQ(one.status, 201) << one.body << hub_->Log();
  const std::string a = one.body["id"];
  EXPECT_EQ(one.body["actions"][0]["headers"]["Authorization"], "Bearer \u2022\u2022\u2022\u2022");
  EXPECT_NE(Sql("SELECT definition FROM locks WHERE id = '" + a + "'").find("sealed.v1."), std::string::npos);
  EXPECT_EQ(Sql("SELECT count(*) FROM locks WHERE definition LIKE '%t0ps3cret%'"), "0");

  auto batch = Curl(account_, "POST", "/v1/cameras/rtsp:porch/locks/batch",
                    R"({"locks":[)" + Lock("car") + "," + Lock("gate") + "]}");
  ASSERT_EQ(batch.status, 201) << batch.body;
  const std::string b = batch.body["locks"][0]["id"];
  auto list = Curl(account_, "GET", "/v1/cameras/rtsp:porch/locks");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body["locks"].size(), 3u);
  EXPECT_EQ(Curl(account_, "GET", "/v1/locks").body["items"].size(), 3u);
  // A shared viewer, whatever its grant says, reaches no lock route.
  EXPECT_EQ(Curl(viewer_, "GET", "/v1/cameras/rtsp:porch/locks").status, 403);
  EXPECT_EQ(Curl(viewer_, "POST", "/v1/cameras/rtsp:porch/locks", Lock("x")).status, 403);

  auto patched = Curl(account_, "PATCH", "/v1/cameras/rtsp:porch/locks/" + a, R"({"sensitivity":"high"})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(patched.body["sensitivity"], "high");
  EXPECT_EQ(Curl(account_, "POST", "/v1/cameras/rtsp:porch/locks/" + a + "/arm").body["armed"], true);

  OpenIncident("inc_00000000000000a1", a);
  auto alerts = Curl(account_, "GET", "/v1/alerts");
  ASSERT_EQ(alerts.status, 200);
  ASSERT_EQ(alerts.body["items"].size(), 1u);
  EXPECT_EQ(alerts.body["items"][0]["subject"], "bike");
  auto disarmed = Curl(account_, "POST", "/v1/cameras/rtsp:porch/locks/" + a + "/disarm", "{}");
  EXPECT_EQ(disarmed.body["state"], "disarmed");
  EXPECT_EQ(Sql("SELECT state || ' ' || close_reason FROM incidents WHERE id = 'inc_00000000000000a1'"),
            "closed lock_disarmed");
  EXPECT_TRUE(Curl(account_, "GET", "/v1/alerts").body["items"].empty());

  auto reref = Curl(account_, "POST", "/v1/cameras/rtsp:porch/locks/" + a + "/rereference");
  ASSERT_EQ(reref.status, 200) << reref.body;
  EXPECT_EQ(reref.body["state"], "disarmed");  // still switched off
  EXPECT_EQ(Sql("SELECT state FROM locks WHERE id = '" + a + "'"), "unknown");

  // The only lock of an enabled rule: deleting it turns the rule off.
  auto rule = Curl(account_, "POST", "/v1/rules",
                   R"({"trigger":{"kind":"lock_moved","lock_ids":[")" + b +
                       R"("]},"cameras":["rtsp:porch"],"actions":[{"kind":"notify"}]})");
  ASSERT_EQ(rule.status, 201) << rule.body;
  OpenIncident("inc_00000000000000b1", b);
  EXPECT_EQ(Curl(account_, "DELETE", "/v1/cameras/rtsp:porch/locks/" + b).status, 204);
  EXPECT_EQ(Curl(account_, "DELETE", "/v1/cameras/rtsp:porch/locks/" + b).status, 404);
  EXPECT_EQ(Sql("SELECT (deleted_ms IS NOT NULL) || ' ' || armed FROM locks WHERE id = '" + b + "'"), "1 0");
  EXPECT_EQ(Sql("SELECT close_reason FROM incidents WHERE id = 'inc_00000000000000b1'"), "lock_deleted");
  EXPECT_EQ(Curl(account_, "GET", "/v1/rules/" + std::string(rule.body["id"])).body["enabled"], false);
  EXPECT_EQ(Curl(account_, "GET", "/v1/cameras/rtsp:porch/locks").body["locks"].size(), 2u);
  EXPECT_EQ(hub_->Log().find("t0ps3cret"), std::string::npos);
}

}  // namespace
}  // namespace tavrel::worker
