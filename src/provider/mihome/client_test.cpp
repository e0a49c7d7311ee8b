// The client's sign-in, refresh, listing and camera keys against the fake
// Xiaomi services.
#include "provider/mihome/client.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "live/connection.h"
#include "live/errors.h"
#include "provider/mihome/mihome_testing.h"
#include "testkit/error_text.h"
#include "testkit/log_capture.h"

namespace tavrel::provider::mihome {
namespace {

class ClientTest : public ::testing::Test, public MiHomeFixture {
 protected:
  // Kind and target of the challenge a step throws; "" when none.
  static std::string Challenged(const std::function<void()>& step) {
    try {
      step();
    } catch (const provider::Challenge& c) {
      return c.kind() + ":" + c.target();
    }
    return "";
  }
  static provider::Camera Cam(std::string did, std::string name, std::string model, std::string ip) {
    provider::Camera c;
    c.did = std::move(did);
    c.name = std::move(name);
    c.model = std::move(model);
    c.ip = std::move(ip);
    c.region = "cn";
    return c;
  }
  testkit::FakeMiDevice Device(std::string did, std::string model, std::string region = "cn") {
    testkit::FakeMiDevice d;
    d.did = std::move(did);
    d.name = "cam " + d.did;
    d.model = std::move(model);
    d.localip = "192.168.1.20";
    d.region = std::move(region);
    d.public_key = "ab12";
    d.sign = "s1gn";
    return d;
  }
};

TEST_F(ClientTest, SignInWithChallenges) {
  fake_.RequireCaptcha("k3y");
  fake_.RequireCode(8, "777");
  auto c = Client::New(Options());
  EXPECT_EQ(Challenged([&] { c->Login("user@example.com", "right password"); }), "captcha:");
  // An answer of the wrong kind is no answer, and the captcha still waits.
  EXPECT_EQ(testkit::ErrorText([&] { c->SubmitCode("1"); }), provider::kErrNoPendingChallenge.text);
  EXPECT_EQ(Challenged([&] { c->SubmitCaptcha("k3y"); }), "email:u***@example.com");
  EXPECT_NE(testkit::ErrorText([&] { c->SubmitCode("000"); }), "");
  EXPECT_FALSE(c->LoggedIn());
  c->SubmitCode("  777\n");
  EXPECT_TRUE(c->LoggedIn());
  EXPECT_EQ(c->GetSession(), (Session{"1001", fake_.PassToken()}));
  EXPECT_EQ(testkit::ErrorText([&] { c->SubmitCaptcha("k3y"); }), provider::kErrNoPendingChallenge.text);
}

TEST_F(ClientTest, FinishingWithoutTokensFails) {
  fake_.SetChain("no_tokens");
  auto c = Client::New(Options());
  EXPECT_EQ(testkit::ErrorText([&] { c->Login("user@example.com", "right password"); }),
            "mihome: login finished without tokens");
  EXPECT_FALSE(c->LoggedIn());
}

TEST_F(ClientTest, OneRefreshPerRefusedCallAndTheRotatedTokenIsHandedOn) {
  std::vector<Session> changed;
  ClientOptions o = Options();
  o.on_session_changed = [&](const Session& s) { changed.push_back(s); };
  auto c = SignedIn(o);
  const std::string first = fake_.PassToken();
  fake_.RotateTokens(true);
  fake_.Unauthorized(1);
  EXPECT_NO_THROW(c->Cameras("cn"));
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_NE(changed[0].pass_token, first);
  EXPECT_EQ(c->GetSession().pass_token, fake_.PassToken());
  // Refused twice: one refresh, then the second refusal is returned.
  fake_.Unauthorized(2);
  try {
    c->Cameras("cn");
    FAIL();
  } catch (const xiaomi::StatusError& e) {
    EXPECT_EQ(e.status(), 401);
  }
  EXPECT_EQ(changed.size(), 2u);
  EXPECT_EQ(fake_.BadCalls(), 0);
}

TEST_F(ClientTest, RestoreAndRefusedTokens) {
  auto c = Client::Restore({"1001", fake_.PassToken()}, Options());
  EXPECT_TRUE(c->LoggedIn());
  fake_.RefuseTokens(true);
  EXPECT_EQ(testkit::ErrorText([&] {
              Client::Restore({"1001", fake_.PassToken()}, Options());
            }),
            "mihome: session rejected, login again: xiaomi: the account service refused the step: code 70016: "
            "login again");
  EXPECT_TRUE(IsSentinel(Error(live::kErrNotLoggedIn), live::kErrNotLoggedIn));
  const Sentinel* s = nullptr;
  testkit::ErrorText([&] { Client::New(Options())->Request("cn", "/x", "{}"); }, &s);
  EXPECT_EQ(s, &live::kErrNotLoggedIn);
}

TEST_F(ClientTest, ListingPagesAndCameraModels) {
  for (int k = 0; k < 450; ++k) fake_.AddDevice(Device("c" + std::to_string(1000 + k), "isa.camera.hlc7"));
  fake_.AddDevice(Device("plug", "cuco.plug.v2"));
  fake_.AddDevice(Device("feeder", "mmgg.feeder.fi1"));
  fake_.AddDevice(Device("door", "loock.cateye.v01"));
  auto c = SignedIn();
  const auto list = c->Cameras("cn");
  EXPECT_EQ(list.size(), 452u);  // 450 cameras, the feeder and the cat-eye, not the plug
  EXPECT_EQ(fake_.Calls().size(), 3u);
  EXPECT_EQ(list[0].region, "cn");
  EXPECT_EQ(list[0].ip, "192.168.1.20");
  EXPECT_EQ(json::Parse(fake_.Calls()[0].data), json::Parse(R"({"limit":200,"start_did":""})"));

  struct Case {
    std::string paging;
    size_t calls;
  } cases[] = {{"repeat", 2}, {"endless", 20}};
  for (const auto& k : cases) {
    fake_.SetPaging(k.paging);
    const size_t before = fake_.Calls().size();
    c->Cameras("cn");
    EXPECT_EQ(fake_.Calls().size() - before, k.calls) << k.paging;
  }
}

TEST_F(ClientTest, DialUrls) {
  std::vector<std::string> urls;
  ClientOptions o = Options();
  o.dial = [&](const std::string& url, const xiaomi::DialOptions&) -> std::shared_ptr<live::Producer> {
    urls.push_back(url);
    throw Error("simulated");
  };
  auto c = SignedIn(o);
  auto cs2 = Device("1", "isa.camera.hlc7");
  auto tutk = Device("2", "chuangmi.camera.ipc009");
  tutk.vendor = 1;
  auto agora = Device("3", "isa.camera.x");
  agora.vendor = 3;
  auto fallback = Device("4", "isa.camera.y");
  fallback.vendor = 0;
  auto cateye = Device("5", "loock.cateye.v01");
  cateye.devicepass_signed = false;
  cateye.password = "pw";
  for (const auto& d : {cs2, tutk, agora, fallback, cateye}) fake_.AddDevice(d);

  struct Case {
    testkit::FakeMiDevice device;
    provider::StreamOptions options;
    std::vector<std::string> has, lacks;
  } cases[] = {
      {cs2,
       {.quality = "sd", .channel = 0, .no_audio = true},
       {"vendor=cs2", "audio=0", "subtype=sd", "device_public=ab12", "sign=s1gn", "client_private="},
       {"channel=", "uid="}},
      {tutk, {.quality = "", .channel = 2}, {"vendor=tutk", "uid=p2p-id", "channel=2"}, {"audio=", "subtype="}},
      {agora, {}, {"vendor=agora"}, {}},
      {fallback, {}, {"uid=p2p-id", "client_public=", "sign=s1gn"}, {"vendor="}},
      {cateye, {}, {"uid=p2p-id", "password=pw"}, {"vendor=", "sign=", "client_private="}},
  };
  for (const auto& k : cases) {
    urls.clear();
    const provider::Camera cam = Cam(k.device.did, k.device.name, k.device.model, k.device.localip);
    EXPECT_EQ(testkit::ErrorText([&] { c->Dial(cam, k.options, {}); }),
              "mihome: connect to " + cam.did + " at 192.168.1.20: simulated");
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_TRUE(urls[0].starts_with("xiaomi://192.168.1.20?"));
    EXPECT_NE(urls[0].find("did=" + cam.did), std::string::npos);
    for (const auto& h : k.has) EXPECT_NE(urls[0].find(h), std::string::npos) << h << " in " << urls[0];
    for (const auto& l : k.lacks) EXPECT_EQ(urls[0].find(l), std::string::npos) << l << " in " << urls[0];
  }
  // The cat-eye was woken first, and the keys of the fallback came from the
  // device pass.
  std::vector<std::string> paths;
  for (const auto& call : fake_.Calls()) paths.push_back(call.path);
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/home/rpc/5"), paths.end());
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/device/devicepass"), 2);
}

// MISS cameras over TUTK get the cameras' own login unless a setting
// replaces it.
TEST_F(ClientTest, DialCarriesTheTutkLogin) {
  auto tutk = Device("2", "chuangmi.camera.ipc009");
  tutk.vendor = 1;
  fake_.AddDevice(tutk);
  for (const std::optional<std::string> setting :
       {std::optional<std::string>(), std::optional<std::string>("qwerty")}) {
    std::string used = "none";
    ClientOptions o = Options();
    if (setting) o.tutk_password = *setting;
    o.dial = [&](const std::string&, const xiaomi::DialOptions& options) -> std::shared_ptr<live::Producer> {
      used = options.tutk_password;
      throw Error("simulated");
    };
    auto c = SignedIn(o);
    testkit::ErrorText([&] { c->Dial(Cam("2", "cam", tutk.model, tutk.localip), {}, {}); });
    EXPECT_EQ(used, setting.value_or(std::string(tutk::kMissPassword)));
  }
}

// What a successful dial hands back: a connection that says its protocol.
class ConnectedProducer final : public live::Producer, public live::ConnectionBase {
 public:
  ConnectedProducer() : ConnectionBase("test", {}) { protocol = "cs2+udp"; }
  std::vector<live::Media> Medias() override { return {}; }
  std::shared_ptr<live::Receiver> Track(const live::Media&, const live::Codec&) override { return nullptr; }
  void Start() override {}
  void Stop() override {}
};

// Each dial's outcome is one info record with the camera's id and no key,
// also when the protocol's error quotes the camera URL.
TEST_F(ClientTest, DialOutcomeIsLoggedOnceWithTheCameraId) {
  fake_.AddDevice(Device("1", "isa.camera.hlc7"));
  std::string private_key;
  bool fail = false;
  ClientOptions o = Options();
  o.dial = [&](const std::string& url, const xiaomi::DialOptions&) -> std::shared_ptr<live::Producer> {
    const auto at = url.find("client_private=");
    if (at != std::string::npos) private_key = url.substr(at + 15, 64);
    if (fail) throw Error("miss: cannot reach " + url);
    return std::make_shared<ConnectedProducer>();
  };
  auto c = SignedIn(o);
  const provider::Camera cam = Cam("1", "cam", "isa.camera.hlc7", "192.168.1.20");
  for (const bool failing : {false, true}) {
    fail = failing;
    testkit::LogCapture logs;
    testkit::ErrorText([&] { c->Dial(cam, {}, {}); });
    const auto connected = logs.With({"INFO Mi Home camera connected", "camera=1", "protocol=cs2+udp"});
    const auto refused = logs.With({"INFO Mi Home camera not connected", "camera=1", "miss: cannot reach"});
    EXPECT_EQ(connected.size(), failing ? 0u : 1u);
    EXPECT_EQ(refused.size(), failing ? 1u : 0u);
    ASSERT_EQ(private_key.size(), 64u);
    for (const auto& line : logs.Lines()) EXPECT_EQ(line.find(private_key), std::string::npos) << line;
  }
}

TEST_F(ClientTest, DialOnlyPrivateAddresses) {
  int dials = 0;
  ClientOptions o = Options();
  o.dial = [&](const std::string&, const xiaomi::DialOptions&) -> std::shared_ptr<live::Producer> {
    ++dials;
    throw Error("simulated");
  };
  auto c = SignedIn(o);
  struct Case {
    std::string ip, error;
  } cases[] = {
      {"", "mihome: camera 1 (cam) has no local IP, is it online?"},
      {"8.8.8.8", "mihome: camera 1 (cam) has no private local IP"},
      {"127.0.0.1", "mihome: camera 1 (cam) has no private local IP"},
      {"169.254.169.254", "mihome: camera 1 (cam) has no private local IP"},
      {"cam.example", "mihome: camera 1 (cam) has no private local IP"},
  };
  for (const auto& k : cases) {
    const provider::Camera cam = Cam("1", "cam", "isa.camera.hlc7", k.ip);
    EXPECT_EQ(testkit::ErrorText([&] { c->Dial(cam, {}, {}); }), k.error);
  }
  EXPECT_EQ(dials, 0);
  EXPECT_TRUE(fake_.Calls().empty());
}

TEST_F(ClientTest, PropertiesAndWake) {
  fake_.SetProps(json::Json::parse(R"([{"did":"1","siid":2,"piid":1,"value":true,"code":0},
                                       {"did":"1","siid":3,"piid":4,"code":-704}])"));
  auto c = SignedIn();
  const auto props = c->Props("de", "1", {{2, 1}, {3, 4}});
  ASSERT_EQ(props.size(), 2u);
  EXPECT_EQ(props[0].value, "true");
  EXPECT_EQ(props[1].code, -704);
  EXPECT_EQ(fake_.Calls().back().region, "de");
  EXPECT_EQ(json::Parse(fake_.Calls().back().data),
            json::Parse(R"({"params":[{"did":"1","siid":2,"piid":1},{"did":"1","siid":3,"piid":4}]})"));
  const Sentinel* s = nullptr;
  testkit::ErrorText([&] { c->Wake(Cam("1", "cam", "isa.camera.hlc7", "")); }, &s);
  EXPECT_EQ(s, &provider::kErrNotSupported);
}

TEST_F(ClientTest, RegionalEndpoints) {
  ClientOptions o;
  o.api_base = "https://api.example/app";
  auto c = Client::New(o);
  EXPECT_EQ(c->ApiBase("cn"), "https://api.example/app");
  EXPECT_EQ(c->ApiBase(""), "https://api.example/app");
  EXPECT_EQ(c->ApiBase("xx"), "https://api.example/app");
  EXPECT_EQ(c->ApiBase("de"), "https://de.api.example/app");
  EXPECT_EQ(c->ApiBase("us"), "https://us.api.example/app");
  // An empty setting keeps the public cloud.
  o.api_base = "";
  c = Client::New(o);
  EXPECT_EQ(c->ApiBase("cn"), "https://api.io.mi.com/app");
  EXPECT_EQ(c->ApiBase("sg"), "https://sg.api.io.mi.com/app");
}

}  // namespace
}  // namespace tavrel::provider::mihome
