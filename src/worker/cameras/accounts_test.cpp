// The provider list and the sign-in routes against a scripted provider.
#include <gtest/gtest.h>

#include "live/stream.h"
#include "provider/errors.h"
#include "worker/cameras/cameras.h"
#include "worker/hub/api_testing.h"

namespace tavrel::worker {
namespace {

using std::chrono::seconds;

class AccountsTest : public CameraApiTest {};

TEST_F(AccountsTest, ProvidersAndAccountsOfAFreshWorker) {
  auto p = Call("GET", "/v1/providers");
  ASSERT_EQ(p.status, 200) << p.text;
  ASSERT_EQ(p.body["items"].size(), 2u);
  EXPECT_EQ(p.body["items"][0]["id"], "mihome");
  EXPECT_EQ(p.body["items"][0]["status"], "signed_out");
  EXPECT_EQ(p.body["items"][0]["cameras"], 0);
  EXPECT_EQ(p.body["items"][1]["id"], "rtsp");
  EXPECT_EQ(p.body["items"][1]["kind"], "manual");
  EXPECT_EQ(p.body["items"][1]["status"], "ready");
  EXPECT_EQ(p.body["items"][1]["capabilities"], json::Json({"manual_cameras", "onvif", "sd_stream"}));

  auto a = Call("GET", "/v1/accounts");
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(a.body["items"].size(), 1u);
  EXPECT_EQ(a.body["items"][0]["provider"], "mihome");
  EXPECT_EQ(a.body["items"][0]["signed_in"], false);
  EXPECT_EQ(a.body["items"][0]["logged_in"], false);
  EXPECT_EQ(a.body["items"][0]["region"], nullptr);
  EXPECT_EQ(a.body["items"][0]["regions"], json::Json::array());

  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/v1/accounts/rtsp"}, {"POST", "/v1/accounts/rtsp/login"}, {"GET", "/v1/accounts/nope"}}) {
    auto r = Call(method, path, method == "POST" ? R"({"username":"u","password":"p"})" : "");
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body["error"]["message"], "no such provider with accounts") << path;
  }
}

TEST_F(AccountsTest, RegionsOfTheAccountsCamerasSortedWithoutDuplicates) {
  PutMiCamera("101", "192.168.1.5", false, "sg");
  store::Camera c2{.did = "102", .name = "b", .region = "cn", .provider = "mihome"};
  store::Camera c3{.did = "103", .name = "c", .region = "sg", .provider = "mihome"};
  store::SyncProviderCameras(worker_->store(), "mihome", {c2, c3}, true, 1);
  auto a = Call("GET", "/v1/accounts/mihome");
  EXPECT_EQ(a.body["regions"], json::Json({"cn", "sg"}));
}

std::exception_ptr Err(const Sentinel& s) { return std::make_exception_ptr(Error(s)); }

TEST_F(AccountsTest, SignInOutcomes) {
  const base::Bytes captcha = {0xfb, 0xff, 0x01};
  struct Case {
    const char* name;
    std::string path;
    std::exception_ptr outcome;
    int status;
    std::string code;
  } cases[] = {
      {"success", "/v1/accounts/mihome/login", nullptr, 200, ""},
      {"captcha", "/v1/accounts/mihome/login",
       std::make_exception_ptr(provider::Challenge("captcha", captcha, "")), 202, ""},
      {"email", "/v1/xiaomi/login", std::make_exception_ptr(provider::Challenge("email", {}, "a***@b.c")), 202, ""},
      {"wrong credentials", "/v1/accounts/mihome/login", Err(provider::kErrAccountOrPassword), 401,
       "wrong_credentials"},
      {"no account", "/v1/accounts/mihome/login", Err(provider::kErrNoAccount), 404, "not_found"},
      {"invalid", "/v1/accounts/mihome/login", std::make_exception_ptr(provider::Invalid("region is one of cn")),
       422, "invalid_request"},
      {"other via accounts", "/v1/accounts/mihome/login",
       std::make_exception_ptr(Error("xiaomi: host api.example answered secret-token")), 502, "provider_error"},
      {"other via xiaomi", "/v1/xiaomi/login",
       std::make_exception_ptr(Error("xiaomi: host api.example answered secret-token")), 502, "xiaomi_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mi_->SetReady(false);
    mi_->QueueSignIn(c.outcome);
    auto r = Call("POST", c.path, R"({"username":"me@example.com","password":"pw","region":"sg"})");
    EXPECT_EQ(r.status, c.status) << r.text;
    EXPECT_EQ(r.text.find("secret-token"), std::string::npos);
    EXPECT_EQ(r.text.find("\"pw\""), std::string::npos);
    if (!c.code.empty()) {
      EXPECT_EQ(r.body["error"]["code"], c.code);
    }
    if (c.status == 502) {
      EXPECT_EQ(r.body["error"]["provider"], "mihome");
    }
    if (c.status == 401) {
      EXPECT_EQ(r.body["error"]["message"], "Mi Home did not accept the account or password");
    }
    if (c.status == 200) {
      EXPECT_EQ(r.body["user_id"], "1234567");
    }
  }
  EXPECT_EQ(mi_->last_credentials().at("region"), "sg");
  EXPECT_EQ(Call("GET", "/v1/status").body["xiaomi"]["logged_in"], false);
  ASSERT_EQ(Call("POST", "/v1/xiaomi/login", R"({"username":"u","password":"p"})").status, 200);
  auto status = Call("GET", "/v1/status");
  EXPECT_EQ(status.body["xiaomi"], json::Json({{"logged_in", true}, {"user_id", "1234567"}}));

  mi_->QueueSignIn(std::make_exception_ptr(provider::Challenge("captcha", captcha, "")));
  auto r = Call("POST", "/v1/accounts/mihome/login", R"({"username":"u","password":"p","region":null})");
  EXPECT_EQ(r.body["challenge"], json::Json({{"kind", "captcha"}, {"captcha", "-_8B"}}));
  EXPECT_EQ(mi_->last_credentials().count("region"), 0u);
}

TEST_F(AccountsTest, ChallengeAnswers) {
  struct Case {
    const char* name;
    std::string body;
    std::exception_ptr outcome;
    int status;
    std::string code;
  } cases[] = {
      {"no challenge", R"({"kind":"email","code":"123456"})", Err(provider::kErrNoPendingChallenge), 409,
       "no_challenge"},
      {"wrong code", R"({"kind":"phone","code":"123456"})", Err(provider::kErrCodeNotAccepted), 401, "wrong_code"},
      {"another challenge", R"({"kind":"captcha","code":"abcd"})",
       std::make_exception_ptr(provider::Challenge("phone", {}, "+1***")), 202, ""},
      {"accepted 64 bytes", R"({"kind":"email","code":")" + std::string(64, '7') + R"("})", nullptr, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mi_->QueueAnswer(c.outcome);
    auto r = Call("POST", "/v1/xiaomi/challenge", c.body);
    EXPECT_EQ(r.status, c.status) << r.text;
    if (!c.code.empty()) {
      EXPECT_EQ(r.body["error"]["code"], c.code);
    }
    if (c.status == 401) {
      EXPECT_EQ(r.body["error"]["message"], "Mi Home did not accept the code");
    }
  }
}

TEST_F(AccountsTest, BadBodiesAreRefusedBeforeTheLimiter) {
  mi_->SetValidateError(std::make_exception_ptr(provider::Invalid("username and password are required")));
  for (int i = 0; i < 15; ++i) {
    auto r = Call("POST", "/v1/xiaomi/login", R"({"username":"u"})");
    ASSERT_EQ(r.status, 422);
    EXPECT_EQ(r.body["error"]["message"], "username and password are required");
  }
  mi_->SetValidateError(nullptr);
  const std::string bad[] = {
      R"({"kind":"sms","code":"1"})",
      R"({"kind":"email","code":""})",
      R"({"kind":"email","code":")" + std::string(65, '1') + R"("})",
      R"({"kind":"email"})",
      R"({"kind":"email","code":"1","extra":true})",
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& body : bad) EXPECT_EQ(Call("POST", "/v1/xiaomi/challenge", body).status, 422) << body;
  }
  EXPECT_EQ(Call("POST", "/v1/xiaomi/login", R"({"username":"u","password":"p","x":1})").status, 422);
  EXPECT_EQ(mi_->sign_ins(), 0);
  EXPECT_EQ(mi_->answers(), 0);
  // The whole budget is still there.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Call("POST", "/v1/xiaomi/login", R"({"username":"u","password":"p"})").status, 200);
}

TEST_F(AccountsTest, TheEleventhAttemptWaits) {
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(Call("POST", "/v1/accounts/mihome/login", R"({"username":"u","password":"p"})").status, 200);
  }
  clock_.Advance(std::chrono::milliseconds(500));
  auto r = Call("POST", "/v1/accounts/mihome/challenge", R"({"kind":"email","code":"1"})");
  ASSERT_EQ(r.status, 429) << r.text;
  EXPECT_EQ(r.body["error"]["code"], "rate_limited");
  const int64_t retry = r.body["error"]["retry_after"];
  EXPECT_GE(retry, 1);
  EXPECT_LE(retry, 6);
  EXPECT_EQ(mi_->answers(), 0);
  clock_.Advance(seconds(6));
  EXPECT_EQ(Call("POST", "/v1/accounts/mihome/login", R"({"username":"u","password":"p"})").status, 200);
}

TEST_F(AccountsTest, SignOutForgetsOnlyThatProvidersCameras) {
  mi_->SetReady(true);
  PutMiCamera("101", "192.168.1.5", true);
  const std::string manual = AddRtspCamera();
  ASSERT_NE(worker_->cameras().Source("101", "hd"), nullptr);
  store::UpdateCamera(worker_->store(), manual, {.enabled = true}, 1);
  ASSERT_NE(worker_->cameras().Source(manual, "hd"), nullptr);
  EXPECT_EQ(worker_->cameras().StreamCount(), 2u);

  auto r = Call("DELETE", "/v1/xiaomi");
  EXPECT_EQ(r.status, 204) << r.text;
  EXPECT_EQ(mi_->sign_outs(), 1);
  auto rows = store::Cameras(worker_->store());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].did, manual);
  EXPECT_EQ(worker_->cameras().StreamCount(), 1u);
  // Signed out already: still 204.
  EXPECT_EQ(Call("DELETE", "/v1/accounts/mihome").status, 204);
  EXPECT_EQ(Call("DELETE", "/v1/accounts/rtsp").status, 404);
}

TEST_F(AccountsTest, TheAccountsResetSignsOutOfMiHome) {
  mi_->SetReady(true);
  PutMiCamera("101", "192.168.1.5", true);
  const std::string manual = AddRtspCamera();
  auto r = worker_->Reset({.level = "accounts", .confirm = worker_->WorkerId(), .cloud = false}, "cli");
  EXPECT_EQ(r.erased, (std::vector<std::string>{"xiaomi", "cameras"}));
  EXPECT_EQ(mi_->sign_outs(), 1);
  ASSERT_EQ(store::Cameras(worker_->store()).size(), 1u);
  EXPECT_EQ(store::Cameras(worker_->store())[0].did, manual);

  r = worker_->Reset({.level = "accounts", .confirm = worker_->WorkerId(), .xiaomi = false, .cloud = false}, "cli");
  EXPECT_EQ(mi_->sign_outs(), 1);
}

}  // namespace
}  // namespace tavrel::worker
