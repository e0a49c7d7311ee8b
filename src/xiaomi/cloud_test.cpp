// The account sign-in steps and signed calls against the fake Xiaomi
// services on loopback.
#include "xiaomi/cloud.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/json.h"
#include "testkit/error_text.h"
#include "testkit/fake_mihome.h"
#include "testkit/tempdir.h"
#include "testkit/test_ca.h"

namespace tavrel::xiaomi {
namespace {

class CloudTest : public ::testing::Test {
 protected:
  CloudTest() {
    ca_file_ = testkit::WritePem(dir_.path(), "ca.pem", ca_.CertPem()).string();
    fake_.SetAccount("user@example.com", "right password", "1001");
  }
  std::unique_ptr<Cloud> New() {
    return std::make_unique<Cloud>(AccountOptions{.account_base = fake_.AccountBase(), .ca_file = ca_file_});
  }
  // A login step's LoginError, or a failed expectation.
  static LoginError Asked(const std::function<void()>& step) {
    try {
      step();
    } catch (const LoginError& e) {
      return e;
    }
    ADD_FAILURE() << "no challenge";
    return LoginError({}, "", "");
  }
  std::string Call(const Cloud& c, const std::string& path = "/v2/home/device_list_page") {
    return c.Request(fake_.ApiBases().at("cn"), path, R"({"limit":200,"start_did":""})");
  }
  int Posts(const std::string& step) {
    auto steps = fake_.AccountSteps();
    return int(std::count(steps.begin(), steps.end(), step));
  }

  testkit::TempDir dir_;
  testkit::TestCa ca_;
  testkit::FakeMiHome fake_{ca_};
  std::string ca_file_;
};

TEST_F(CloudTest, PasswordSignInThenSignedCalls) {
  auto c = New();
  c->Login("user@example.com", "right password");
  EXPECT_EQ(c->user_id(), "1001");
  EXPECT_EQ(c->pass_token(), fake_.PassToken());  // the first hop's, not a later one
  EXPECT_TRUE(c->signed_in());
  const json::Json page = json::Parse(Call(*c));
  EXPECT_TRUE(page.contains("list"));
  Call(*c);
  EXPECT_EQ(fake_.Calls().size(), 2u);
  EXPECT_EQ(fake_.BadCalls(), 0);
}

TEST_F(CloudTest, WrongPasswordKeepsOnlyCodeAndDescription) {
  auto c = New();
  const std::string text = testkit::ErrorText([&] { c->Login("user@example.com", "wrong"); });
  EXPECT_EQ(text, "xiaomi: the account service refused the step: code 70016: wrong password");
  EXPECT_FALSE(c->signed_in());
}

TEST_F(CloudTest, CaptchaIsAnsweredByRepostingThePassword) {
  fake_.RequireCaptcha("k3y");
  auto c = New();
  LoginError asked = Asked([&] { c->Login("user@example.com", "right password"); });
  EXPECT_EQ(base::AsText(asked.captcha()), "captcha-image");
  // A wrong reading gets a new captcha.
  asked = Asked([&] { c->LoginWithCaptcha("nope"); });
  EXPECT_FALSE(asked.captcha().empty());
  c->LoginWithCaptcha("k3y");
  EXPECT_TRUE(c->signed_in());
  EXPECT_EQ(Posts("POST /pass/serviceLoginAuth2"), 3);
}

TEST_F(CloudTest, CodesByEmailAndPhone) {
  struct Case {
    int flag;
    std::string email, phone;
  } cases[] = {{8, "u***@example.com", ""}, {4, "", "+1******42"}};
  for (const auto& k : cases) {
    fake_.RequireCode(k.flag, "123456");
    auto c = New();
    LoginError asked = Asked([&] { c->Login("user@example.com", "right password"); });
    EXPECT_TRUE(asked.captcha().empty());
    EXPECT_EQ(asked.verify_email(), k.email);
    EXPECT_EQ(asked.verify_phone(), k.phone);
    // A wrong code is refused and the challenge stays.
    EXPECT_EQ(testkit::ErrorText([&] { c->LoginWithVerify("000000"); }),
              "xiaomi: the account service refused the step: code 70014: wrong code");
    c->LoginWithVerify("123456");
    EXPECT_TRUE(c->signed_in());
    Call(*c);
  }
  EXPECT_EQ(fake_.BadCalls(), 0);
}

TEST_F(CloudTest, CaptchaDuringTheCodeRequestSendsTheCodeAgain) {
  fake_.RequireCode(8, "42");
  fake_.RequireCaptchaForCode("c4p");
  auto c = New();
  LoginError asked = Asked([&] { c->Login("user@example.com", "right password"); });
  EXPECT_FALSE(asked.captcha().empty());
  asked = Asked([&] { c->LoginWithCaptcha("c4p"); });
  EXPECT_EQ(asked.verify_email(), "u***@example.com");
  EXPECT_EQ(Posts("POST /pass/serviceLoginAuth2"), 1);  // not the password step again
  EXPECT_EQ(Posts("POST /identity/auth/sendEmailTicket"), 2);
  c->LoginWithVerify("42");
  EXPECT_TRUE(c->signed_in());
}

TEST_F(CloudTest, AnswersWithoutAQuestionAreTheWrongStep) {
  auto c = New();
  const Sentinel* s = nullptr;
  testkit::ErrorText([&] { c->LoginWithCaptcha("x"); }, &s);
  EXPECT_EQ(s, &kErrWrongLoginStep);
  testkit::ErrorText([&] { c->LoginWithVerify("1"); }, &s);
  EXPECT_EQ(s, &kErrWrongLoginStep);
}

TEST_F(CloudTest, TokenSignInKeepsOrRotatesTheToken) {
  const std::string first = fake_.PassToken();
  auto c = New();
  c->LoginWithToken("1001", first);
  EXPECT_EQ(c->pass_token(), first);
  Call(*c);

  fake_.RotateTokens(true);
  auto d = New();
  d->LoginWithToken("1001", first);
  EXPECT_NE(d->pass_token(), first);
  EXPECT_EQ(d->pass_token(), fake_.PassToken());
  Call(*d);

  EXPECT_EQ(testkit::ErrorText([&] { New()->LoginWithToken("1001", first); }),
            "xiaomi: the account service refused the step: code 70016: login again");
  EXPECT_EQ(fake_.BadCalls(), 0);
}

TEST_F(CloudTest, BadRedirectChainsFail) {
  struct Case {
    std::string chain, error;
  } cases[] = {
      {"loop", "xiaomi: too many sign-in redirects"},
      {"http", "xiaomi: sign-in redirect to an address that is not https"},
      {"bad_pragma", "xiaomi: malformed Extension-Pragma header"},
  };
  for (const auto& k : cases) {
    fake_.SetChain(k.chain);
    auto c = New();
    EXPECT_EQ(testkit::ErrorText([&] { c->Login("user@example.com", "right password"); }), k.error) << k.chain;
  }
  fake_.SetChain("no_tokens");
  auto c = New();
  c->Login("user@example.com", "right password");
  EXPECT_TRUE(c->pass_token().empty());
}

TEST_F(CloudTest, CallFailures) {
  auto c = New();
  c->Login("user@example.com", "right password");
  fake_.Unauthorized(1);
  try {
    Call(*c);
    FAIL();
  } catch (const StatusError& e) {
    EXPECT_EQ(e.status(), 401);
    EXPECT_TRUE(std::string(e.what()).starts_with("401")) << e.what();
  }
  EXPECT_EQ(testkit::ErrorText([&] { Call(*c, "/nowhere"); }), "xiaomi: unknown call");
  EXPECT_EQ(testkit::ErrorText([&] { New()->Request(fake_.ApiBases().at("cn"), "/x", "{}"); }),
            "xiaomi: not signed in");
}

}  // namespace
}  // namespace tavrel::xiaomi
