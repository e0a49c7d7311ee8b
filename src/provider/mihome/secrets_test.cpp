// No password, pass token, session secret, service token or private key
// reaches a log line, an error text or a file, through every sign-in path,
// a refresh, a refused token and a failing dial.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "base/files.h"
#include "base/log.h"
#include "provider/mihome/mihome_testing.h"
#include "provider/mihome/provider.h"

namespace tavrel::provider::mihome {
namespace {

namespace fs = std::filesystem;

class SecretsTest : public ::testing::Test, public MiHomeFixture {
 protected:
  SecretsTest() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      seen_.emplace_back(line);
    });
  }
  ~SecretsTest() override { log::SetSink({}); }

  std::unique_ptr<Provider> NewProvider() {
    mihome::Options o;
    o.session_path = dir_.path() / "data" / "session.json";
    o.protector = protector_;
    o.client = MiHomeFixture::Options();
    o.client.dial = [this](const std::string& url, const xiaomi::DialOptions&) -> std::shared_ptr<live::Producer> {
      const auto at = url.find("client_private=");
      std::lock_guard lock(mu_);
      if (at != std::string::npos) private_keys_.push_back(url.substr(at + 15, 64));
      // A careless protocol that quotes the whole URL.
      throw Error("miss: cannot reach " + url);
    };
    return std::make_unique<Provider>(std::move(o));
  }
  // Runs f and keeps the text of what it throws.
  void Try(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      std::lock_guard lock(mu_);
      seen_.emplace_back(e.what());
    }
  }

  std::mutex mu_;
  std::vector<std::string> seen_;
  std::vector<std::string> private_keys_;
};

TEST_F(SecretsTest, NoSecretLeavesInLogsErrorsOrFiles) {
  fake_.SetAccount("user@example.com", "Pa55-word-secret", "1001");
  testkit::FakeMiDevice cam;
  cam.did = "9";
  cam.model = "isa.camera.hlc7";
  cam.localip = "192.168.7.9";
  fake_.AddDevice(cam);
  fake_.RequireCaptcha("k3y");
  fake_.RequireCode(8, "31337");
  fake_.RotateTokens(true);

  auto p = NewProvider();
  Try([&] { p->SignIn({{"username", "user@example.com"}, {"password", "wrong-password-secret"}}); });
  Try([&] { p->SignIn({{"username", "user@example.com"}, {"password", "Pa55-word-secret"}}); });
  Try([&] { p->Answer("captcha", "bad"); });
  Try([&] { p->Answer("captcha", "k3y"); });
  Try([&] { p->Answer("email", "000"); });
  Try([&] { p->Answer("email", "31337"); });
  ASSERT_TRUE(p->Ready());
  fake_.Unauthorized(1);
  Try([&] { p->Cameras(); });
  auto q = NewProvider();
  Try([&] { q->Restore(); });
  ASSERT_TRUE(q->Ready());
  provider::Camera c;
  c.did = "9";
  c.name = "door";
  c.model = cam.model;
  c.ip = cam.localip;
  c.region = "cn";
  auto stream = q->Stream(c, {});
  Try([&] { dynamic_cast<Client&>(*q->backend()).Dial(c, {}, {}); });
  stream->Close();
  fake_.RefuseTokens(true);
  Try([&] { NewProvider()->Restore(); });
  Try([&] { NewProvider()->ImportSession({"1001", fake_.PassToken()}); });
  fake_.SetChain("bad_pragma");
  Try([&] { NewProvider()->SignIn({{"username", "user@example.com"}, {"password", "Pa55-word-secret"}}); });

  std::vector<std::string> everything;
  {
    std::lock_guard lock(mu_);
    everything = seen_;
    ASSERT_FALSE(private_keys_.empty());
  }
  for (const auto& e : fs::recursive_directory_iterator(dir_.path()))
    if (e.is_regular_file()) everything.push_back(*base::ReadFile(e.path()));
  ASSERT_GT(everything.size(), 10u);

  std::vector<std::string> secrets = fake_.Secrets();
  secrets.push_back("wrong-password-secret");
  secrets.push_back("Pa55-word-secret");
  for (const auto& k : private_keys_) secrets.push_back(k);
  for (const auto& secret : secrets) {
    ASSERT_GE(secret.size(), 8u);
    for (const auto& text : everything) EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in: " << text;
  }
}

}  // namespace
}  // namespace tavrel::provider::mihome
