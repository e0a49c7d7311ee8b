#include "devpage.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "live/errors.h"
#include "mihome.h"
#include "scripted_mihome_testing.h"
#include "testkit/fake_provider.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"

namespace tavrel::cmd {
namespace {

struct Reply {
  int status = 0;
  std::string body;
};

class DevPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetMiHome([this](const worker::MiHomeDeps& deps) {
      auto p = std::make_shared<testkit::FakeProvider>();
      mi_ = p.get();
      provider::Camera cam;
      cam.did = "1001";
      cam.name = "Door";
      cam.ip = "10.0.0.5";
      cam.region = "de";
      p->SetCameras({cam});
      return NewScriptedMiHome(p, deps);
    });
    page_ = DevPage::Start(0, Data(), Data() / "session.json",
                           [this](std::shared_ptr<live::Stream> s, std::string_view offer) -> std::string {
                             if (offer.find("nocodec") != std::string_view::npos) {
                               throw Error(live::kErrCodecsNotMatched);
                             }
                             seen_.push_back(s.get());
                             return "v=0 answer";
                           });
  }
  void TearDown() override {
    page_.reset();
    SetMiHome({});
  }

  Reply Curl(const std::string& method, const std::string& path, const std::string& body = "",
             std::vector<std::string> headers = {}, bool token = true) {
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "10", "-X", method, "-w", "\n%{http_code}"};
    for (const auto& h : headers) argv.insert(argv.end(), {"-H", h});
    if (token) argv.insert(argv.end(), {"-H", "Authorization: Bearer " + page_->token()});
    if (!body.empty()) argv.insert(argv.end(), {"--data-binary", "@-"});
    argv.push_back("http://127.0.0.1:" + std::to_string(page_->port()) + path);
    auto r = testkit::Run(argv, body);
    auto nl = r.out.rfind('\n');
    return {std::atoi(r.out.c_str() + nl + 1), r.out.substr(0, nl)};
  }

  std::filesystem::path Data() const { return dir_ / "data"; }

  testkit::TempDir dir_;
  testkit::FakeProvider* mi_ = nullptr;
  std::unique_ptr<DevPage> page_;
  std::vector<live::Stream*> seen_;
};

TEST_F(DevPageTest, OnlyWithTheTokenAndOurOwnHost) {
  EXPECT_EQ(Curl("GET", "/", "", {}, false).status, 401);
  EXPECT_EQ(Curl("GET", "/", "", {"Authorization: Bearer " + std::string(32, '0')}, false).status, 401);
  EXPECT_EQ(Curl("GET", "/?token=" + page_->token(), "", {}, false).status, 200);
  auto page = Curl("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<video"), std::string::npos);
  // A rebinding site's name, even with the token.
  const std::string port = std::to_string(page_->port());
  EXPECT_EQ(Curl("GET", "/", "", {"Host: evil.example:" + port}).status, 403);
  EXPECT_EQ(Curl("GET", "/", "", {"Host: 127.0.0.1:1"}).status, 403);
  EXPECT_EQ(Curl("GET", "/", "", {"Host: localhost:" + port}).status, 200);
  EXPECT_EQ(Curl("GET", "/nosuch").status, 404);
}

TEST_F(DevPageTest, SignInRoutes) {
  const std::string json = "Content-Type: application/json";
  auto empty = Curl("POST", "/api/login", R"({"username":"ana","password":""})", {json});
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "username and password required\n");
  EXPECT_EQ(mi_->sign_ins(), 0);
  auto plain = Curl("POST", "/api/login", R"({"username":"a","password":"b"})", {"Content-Type: text/plain"});
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(plain.body, "Content-Type must be application/json\n");
  EXPECT_EQ(Curl("POST", "/api/login", std::string((1 << 20) + 1, ' '), {json}).status, 400);

  mi_->QueueSignIn(std::make_exception_ptr(provider::Challenge("email", {}, "a***@example.com")));
  auto challenge = Curl("POST", "/api/login", R"({"username":"a","password":"b"})", {json});
  EXPECT_EQ(challenge.status, 202);
  EXPECT_EQ(challenge.body, "{\"captcha\":null,\"challenge\":\"email\",\"target\":\"a***@example.com\"}\n");
  EXPECT_EQ(Curl("POST", "/api/login/challenge", R"({"kind":"email"})", {json}).status, 400);
  auto done = Curl("POST", "/api/login/challenge", R"({"kind":"email","code":"123"})", {json});
  EXPECT_EQ(done.status, 200);
  // The provider saved the session, its token sealed.
  const auto saved = base::ReadFile(Data() / "session.json");
  ASSERT_TRUE(saved.has_value());
  EXPECT_NE(saved->find("\"user_id\": \"1234567\""), std::string::npos) << *saved;
  EXPECT_EQ(saved->find("fake-token"), std::string::npos) << *saved;
  mi_->QueueAnswer(std::make_exception_ptr(Error(provider::kErrNoPendingChallenge)));
  EXPECT_EQ(Curl("POST", "/api/login/challenge", R"({"kind":"email","code":"1"})", {json}).status, 409);
}

TEST_F(DevPageTest, OffersShareAStreamPerCameraQualityAndChannel) {
  const std::string sdp = "Content-Type: application/sdp";
  auto unknown = Curl("POST", "/api/webrtc?did=1001", "v=0 offer", {sdp});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "unknown camera, list cameras first\n");

  EXPECT_EQ(Curl("GET", "/api/cameras").status, 401) << "not signed in";
  mi_->SetReady(true);
  auto list = Curl("GET", "/api/cameras");
  ASSERT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("\"did\":\"1001\""), std::string::npos);

  auto a = Curl("POST", "/api/webrtc?did=1001", "v=0 offer", {sdp});
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, "v=0 answer");
  EXPECT_EQ(Curl("POST", "/api/webrtc?did=1001&quality=hd", "v=0 offer", {sdp}).status, 201);
  EXPECT_EQ(Curl("POST", "/api/webrtc?did=1001&quality=sd", "v=0 offer", {sdp}).status, 201);
  ASSERT_EQ(seen_.size(), 3u);
  EXPECT_EQ(seen_[0], seen_[1]) << "an empty quality is hd";
  EXPECT_NE(seen_[0], seen_[2]);
  EXPECT_EQ(mi_->streams_made(), 2);
  EXPECT_EQ(Curl("POST", "/api/webrtc?did=1001", "nocodec", {sdp}).status, 415);
}

}  // namespace
}  // namespace tavrel::cmd
