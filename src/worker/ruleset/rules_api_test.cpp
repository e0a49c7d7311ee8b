// The rules routes through the API table, for the owner and for shared
// viewers whose grant carries "rules".
#include <gtest/gtest.h>

#include <type_traits>

#include "actions/runs_cursor.h"
#include "analysis/engine.h"
#include "base/encoding.h"
#include "rules/secrets.h"
#include "store/events.h"
#include "worker/hub/api_testing.h"
#include "worker/ruleset/rule_service.h"

namespace tavrel::worker {
namespace {

constexpr char kPersonRule[] =
    R"({"name":"porch","trigger":{"kind":"person_any"},"cameras":["cam1"],"actions":[{"kind":"notify"}]})";

std::string PostRule(const std::string& camera, const std::string& actions) {
  return R"({"trigger":{"kind":"person_any"},"cameras":[")" + camera + R"("],"actions":)" + actions + "}";
}

class RulesApiTest : public CameraApiTest {
 public:
  void SetUp() override {
    CameraApiTest::SetUp();
    PutMiCamera("cam1", "192.168.1.5", true);
    PutMiCamera("cam2", "192.168.1.6", true);
    rules_mux_ = std::make_unique<httpserver::Mux>(
        httpserver::MuxOptions{.listener = "api",
                               .viewer_check =
                                   [this](httpserver::ResponseWriter&, httpserver::Request& r) {
                                     std::shared_ptr<const GrantView> view;
                                     if (!account_.empty()) {
                                       sharing::Grant g;
                                       g.account_id = account_;
                                       g.cameras = {"cam1"};
                                       g.perms = {"live", "rules"};
                                       view = std::make_shared<const GrantView>(
                                           ViewerContext{&worker_->store(), {}, &clock_}, g, "local", 0);
                                     }
                                     r.SetValue(Caller{account_.empty() ? Role::kOwner : Role::kViewer, {"cam1"},
                                                       Credential::kNone, view});
                                     return true;
                                   }},
        ApiRoutes(worker_->ApiBindings()));
  }

  // As the owner (no account) or as the viewer with that account.
  ApiReply As(const std::string& account, const std::string& method, const std::string& target,
              const std::string& body = "") {
    account_ = account;
    return ServeOn(*rules_mux_, method, target, body);
  }
  ApiReply Owner(const std::string& method, const std::string& target, const std::string& body = "") {
    return As("", method, target, body);
  }

  std::string Create(const std::string& body, const std::string& account = "") {
    const ApiReply r = As(account, "POST", "/v1/rules", body);
    EXPECT_EQ(r.status, 201) << r.text;
    return r.body.value("id", "");
  }

  std::unique_ptr<httpserver::Mux> rules_mux_;
  std::string account_;
};

TEST_F(RulesApiTest, CreateListReadReplaceDelete) {
  clock_.Set(1'700'000'000'999);
  const std::string id = Create(kPersonRule);
  EXPECT_TRUE(rules::ValidRuleID(id));
  const ApiReply got = Owner("GET", "/v1/rules/" + id);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body["created_at"], 1'700'000'000);  // whole seconds, rounded down
  EXPECT_EQ(got.body["last_fired"], 0);
  EXPECT_EQ(got.body["name"], "porch");
  const ApiReply list = Owner("GET", "/v1/rules");
  ASSERT_EQ(list.body["items"].size(), 1u);
  EXPECT_TRUE(list.body["next"].is_null());

  const ApiReply replaced = Owner(
      "PUT", "/v1/rules/" + id,
      R"({"trigger":{"kind":"vehicle"},"cameras":["cam1"],"actions":[{"kind":"notify","level":"critical"}]})");
  ASSERT_EQ(replaced.status, 200) << replaced.text;
  EXPECT_EQ(replaced.body["trigger"]["kind"], "vehicle");
  EXPECT_EQ(replaced.body["created_at"], 1'700'000'000);

  EXPECT_EQ(Owner("DELETE", "/v1/rules/" + id).status, 204);
  EXPECT_EQ(Owner("GET", "/v1/rules/" + id).status, 404);
  EXPECT_EQ(Owner("GET", "/v1/rules/rule_XYZ").body["error"]["message"], "no such rule");
}

TEST_F(RulesApiTest, SecretsAreMaskedSealedAndKeptOnReplace) {
  const std::string post =
      R"({"trigger":{"kind":"person_any"},"actions":[{"kind":"http_post","url":"http://192.168.1.9/hook",)"
      R"("headers":{"Authorization":"Bearer s3cret"}}]})";
  const std::string id = Create(post);
  const ApiReply got = Owner("GET", "/v1/rules/" + id);
  const std::string mask = got.body["actions"][0]["headers"]["Authorization"];
  EXPECT_EQ(got.text.find("s3cret"), std::string::npos);
  EXPECT_EQ(store::GetRule(worker_->store(), id).definition.find("s3cret"), std::string::npos);
  // Sent back as the mask, the stored secret stays.
  std::string again = post;
  again.replace(again.find("Bearer s3cret"), 13, mask);
  EXPECT_EQ(Owner("PUT", "/v1/rules/" + id, again).status, 200);
  const rules::Rule stored =
      rules::Unmarshal(store::GetRule(worker_->store(), id).definition, id,
                       std::make_unique<rules::Secrets>(worker_->store().ProvidersKey()).get());
  EXPECT_EQ(stored.actions[0].headers.at("Authorization"), "Bearer s3cret");
  // A new rule may not carry a mask.
  const ApiReply masked = Owner("POST", "/v1/rules", again);
  EXPECT_EQ(masked.status, 422);
  EXPECT_EQ(masked.body["error"]["message"], "a header value is a mask; send the secret itself");
}

TEST_F(RulesApiTest, AtMost64RulesAndValidationFirst) {
  for (int i = 0; i < 64; ++i) Create(kPersonRule);
  EXPECT_EQ(Owner("POST", "/v1/rules", kPersonRule).status, 409);
  EXPECT_EQ(Owner("POST", "/v1/rules", R"({"trigger":{"kind":"nothing"},"actions":[]})").status, 422);
  const ApiReply group = Owner(
      "POST", "/v1/rules",
      R"({"trigger":{"kind":"person_known","group_ids":["grp_0123456789abcdef"]},"actions":[{"kind":"notify"}]})");
  EXPECT_EQ(group.status, 422);
  EXPECT_EQ(group.body["error"]["code"], "unknown_group");
  EXPECT_EQ(group.body["error"]["field"], "trigger.group_ids");
}

TEST_F(RulesApiTest, ViewersSeeShareRulesAndChangeOnlyTheirOwn) {
  const std::string owners_share = Create(kPersonRule);
  const std::string owners_other = Create(PostRule("cam2", R"([{"kind":"notify"}])"));
  const std::string owners_post =
      Create(PostRule("cam1", R"([{"kind":"http_post","url":"http://192.168.1.9/"}])"));
  const std::string owners_nocam = Create(R"({"trigger":{"kind":"person_any"},"actions":[{"kind":"notify"}]})");
  const std::string mine = Create(kPersonRule, "acc_v");
  const std::string theirs = Create(kPersonRule, "acc_w");

  const ApiReply list = As("acc_v", "GET", "/v1/rules");
  std::set<std::string> seen;
  for (const auto& item : list.body["items"]) seen.insert(item["id"]);
  EXPECT_EQ(seen, (std::set<std::string>{owners_share, mine, theirs}));

  struct Case {
    std::string method, id;
    int status;
  };
  const Case cases[] = {
      {"GET", owners_other, 404},   {"GET", owners_post, 404},  {"GET", owners_nocam, 404},
      {"DELETE", owners_other, 404}, {"DELETE", owners_share, 403}, {"DELETE", theirs, 403},
      {"GET", theirs, 200},          {"GET", owners_share + "/runs", 200},
  };
  for (const auto& c : cases) EXPECT_EQ(As("acc_v", c.method, "/v1/rules/" + c.id).status, c.status) << c.id;
  EXPECT_EQ(As("acc_v", "PUT", "/v1/rules/" + owners_share, kPersonRule).status, 403);
  EXPECT_EQ(As("acc_v", "POST", "/v1/rules/" + theirs + "/test").status, 403);
  EXPECT_EQ(As("acc_v", "POST", "/v1/rules/" + mine + "/test").status, 200);
  EXPECT_EQ(As("acc_v", "PUT", "/v1/rules/" + mine, kPersonRule).status, 200);
  EXPECT_EQ(As("acc_v", "DELETE", "/v1/rules/" + mine).status, 204);

  // What a viewer may not make: other cameras, check-ins, posts, keep.
  const std::string refused[] = {
      PostRule("cam2", R"([{"kind":"notify"}])"),
      PostRule("cam1", R"([{"kind":"http_post","url":"http://192.168.1.9/"}])"),
      PostRule("cam1", R"([{"kind":"keep"}])"),
      PostRule("cam1",
               R"([{"kind":"notify","until_ack":true},{"kind":"escalate","after_minutes":5,"actions":[{"kind":"speaker","mode":"tone","tone":"chime"}]}])"),
      R"({"trigger":{"kind":"person_any"},"actions":[{"kind":"notify"}]})",
  };
  for (const auto& body : refused) {
    const ApiReply r = As("acc_v", "POST", "/v1/rules", body);
    EXPECT_EQ(r.status, 403) << body << " " << r.text;
  }
  EXPECT_EQ(As("acc_v", "POST", "/v1/actions/test", R"({"action":{"kind":"notify"}})").status, 403);
}

TEST_F(RulesApiTest, TestsRunTheActionsAsATestAndAreRateLimited) {
  const std::string id = Create(PostRule("cam1", R"([{"kind":"notify"},{"kind":"keep"}])"));
  const ApiReply tested = Owner("POST", "/v1/rules/" + id + "/test");
  ASSERT_EQ(tested.status, 200) << tested.text;
  ASSERT_EQ(tested.body["results"].size(), 2u);
  EXPECT_EQ(tested.body["results"][0]["error"], "not_linked");
  EXPECT_EQ(tested.body["results"][1]["error"], "no_picture");
  EXPECT_TRUE(store::RuleFirings(worker_->store(), id, 0, 10).empty());  // tests record nothing
  EXPECT_EQ(Owner("POST", "/v1/rules/" + id + "/test", R"({"x":1})").status, 422);

  const ApiReply action = Owner("POST", "/v1/actions/test", R"({"action":{"kind":"keep"}})");
  EXPECT_EQ(action.status, 200);
  EXPECT_EQ(action.body["error"], "no_picture");
  EXPECT_EQ(Owner("POST", "/v1/actions/test", R"({"trigger":"person_any"})").body["error"]["message"],
            "action is required");
  EXPECT_EQ(Owner("POST", "/v1/actions/test", R"({"action":{"kind":"notify"},"camera":"nope"})").status, 422);
  EXPECT_EQ(
      Owner("POST", "/v1/actions/test", R"({"action":{"kind":"notify"},"trigger":"checkin.missing"})").status,
      200);
  // Three tests came out of the bucket of five so far (refusals take none).
  EXPECT_EQ(Owner("POST", "/v1/rules/" + id + "/test").status, 200);
  EXPECT_EQ(Owner("POST", "/v1/rules/" + id + "/test").status, 200);
  const ApiReply limited = Owner("POST", "/v1/rules/" + id + "/test");
  EXPECT_EQ(limited.status, 429);
  EXPECT_GE(limited.body["error"]["retry_after"], 1);
  // Another caller has a bucket of its own.
  const std::string mine = Create(kPersonRule, "acc_v");
  EXPECT_EQ(As("acc_v", "POST", "/v1/rules/" + mine + "/test").status, 200);
  clock_.Advance(std::chrono::seconds(5));
  EXPECT_EQ(Owner("POST", "/v1/rules/" + id + "/test").status, 200);
}

TEST_F(RulesApiTest, RunHistoryPages) {
  const std::string id = Create(kPersonRule);
  auto& s = worker_->store();
  for (int e = 1; e <= 3; ++e) {
    for (const char* kind : {"notify", "http_post"}) {
      store::AddActionRun(s, {"evt_" + std::to_string(e), id, kind, "", e != 2, kind == std::string("http_post") ? 200 : 0,
                              e == 2 ? "timeout" : "", 5, 1'700'000'000'000 + e * 1000, ""});
    }
  }
  const ApiReply first = Owner("GET", "/v1/rules/" + id + "/runs?limit=2");
  ASSERT_EQ(first.status, 200) << first.text;
  ASSERT_EQ(first.body["items"].size(), 2u);
  EXPECT_EQ(first.body["items"][0]["event_id"], "evt_3");
  EXPECT_EQ(first.body["items"][1]["ok"], false);
  EXPECT_EQ(first.body["items"][0]["results"][1]["status"], 200);
  EXPECT_TRUE(first.body["items"][0]["results"][0]["status"].is_null());
  EXPECT_EQ(first.body["items"][0]["at"], 1'700'000'003);
  const std::string cursor = first.body["next"];
  const ApiReply second = Owner("GET", "/v1/rules/" + id + "/runs?limit=2&cursor=" + cursor);
  ASSERT_EQ(second.body["items"].size(), 1u);
  EXPECT_EQ(second.body["items"][0]["event_id"], "evt_1");
  EXPECT_TRUE(second.body["next"].is_null());

  auto b64 = [](std::string_view t) { return base::Base64UrlEncode(base::AsBytes(t)); };
  const std::string refused[] = {"limit=0", "limit=201", "limit=x", "cursor=" + b64("run.0"),
                                 "cursor=" + b64("run.-1"), "cursor=" + b64("job.1"), "cursor=" + std::string(65, 'A'),
                                 "cursor=" + b64("run.5") + "%3D", "limit=2&limit=3", "page=1",
                                 "cursor=" + b64("run.99999999999999999999")};
  for (const auto& q : refused) {
    EXPECT_EQ(Owner("GET", "/v1/rules/" + id + "/runs?" + q).status, 422) << q;
  }
}

TEST_F(RulesApiTest, ResealSealsPlainSecretsOnly) {
  auto& s = worker_->store();
  const std::string plain =
      R"({"id":"rule_00000000000000aa","enabled":true,"trigger":{"kind":"person_any"},"actions":[{"kind":"http_post",)"
      R"("url":"http://192.168.1.9/","headers":{"Authorization":"Bearer plain"}}]})";
  store::PutRule(s, {"rule_00000000000000aa", plain, 7, 8});
  worker_->Rules().ResealRules();
  const store::StoredRule row = store::GetRule(s, "rule_00000000000000aa");
  EXPECT_EQ(row.definition.find("Bearer plain"), std::string::npos);
  EXPECT_NE(row.definition.find("sealed.v1."), std::string::npos);
  EXPECT_EQ(row.last_fired_ms, 7);
  EXPECT_EQ(Owner("GET", "/v1/rules/rule_00000000000000aa").status, 200);
  const std::string sealed = row.definition;
  worker_->Rules().ResealRules();
  EXPECT_EQ(store::GetRule(s, "rule_00000000000000aa").definition, sealed);  // nothing left to seal
}

TEST_F(RulesApiTest, RuleZonesAreCachedForThreeSeconds) {
  int reads = 0;
  worker_->Rules().SetTrackingReader([&](const std::string&) {
    ++reads;
    return std::string(R"({"zones":[{"id":"door"},{"id":"drive"}]})");
  });
  auto& rules = worker_->Rules();
  EXPECT_EQ(rules.RuleZones("cam1").size(), 2u);
  clock_.Advance(std::chrono::seconds(3));
  rules.RuleZones("cam1");
  EXPECT_EQ(reads, 1);
  clock_.Advance(std::chrono::milliseconds(1));
  rules.RuleZones("cam1");
  EXPECT_EQ(reads, 2);
  clock_.Set(clock_.NowMs() - 1000);  // set back: read again
  rules.RuleZones("cam1");
  EXPECT_EQ(reads, 3);
  rules.RuleZones("cam2");
  EXPECT_EQ(reads, 4);
}

TEST_F(RulesApiTest, RuleZonesAreTheCompiledRegionsOfTheCameraZones) {
  worker_->Rules().SetTrackingReader([](const std::string&) {
    return std::string(R"({"zones":[{"id":"door","polygon":[[0.1,0.1],[0.5,0.1],[0.1,0.5]]},)"
                       R"({"id":"drive","include":[{"type":"rect","x":0.6,"y":0.6,"w":0.3,"h":0.3}]},{"id":"bare"}]})");
  });
  const zones::Regions got = worker_->Rules().RuleZones("cam1");
  ASSERT_EQ(got.size(), 3u);
  ASSERT_NE(got.at("door"), nullptr);
  EXPECT_TRUE(got.at("door")->Contains(0.2, 0.2));
  EXPECT_FALSE(got.at("door")->Contains(0.7, 0.7));
  ASSERT_NE(got.at("drive"), nullptr);
  EXPECT_TRUE(got.at("drive")->Contains(0.7, 0.7));
  EXPECT_EQ(got.at("bare"), nullptr);  // no shape: nothing lies in it
  // Handed to the event engine as its zones without a copy.
  static_assert(std::is_same_v<zones::Regions, analysis::CameraZones>);
}

}  // namespace
}  // namespace tavrel::worker
