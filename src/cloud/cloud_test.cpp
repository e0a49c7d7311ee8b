#include "cloud/cloud.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/ip.h"
#include "base/json.h"
#include "cloud/cloud_link.h"
#include "cloud/identity.h"
#include "testkit/fake_cloud.h"
#include "testkit/tempdir.h"

namespace tavrel::cloud {
namespace {

class CloudTest : public ::testing::Test {
 protected:
  CloudTest() {
    fake_.SetWorkerKey(identity_->PublicKey());
    ca_file_ = testkit::WritePem(dir_.path(), "ca.pem", ca_.CertPem()).string();
  }

  std::unique_ptr<Cloud> Client(const std::string& base) {
    return std::make_unique<Cloud>(base, identity_, CloudOptions{false, ca_file_});
  }

  testkit::TempDir dir_;
  testkit::TestCa ca_;
  testkit::FakeCloud fake_{&ca_};
  std::shared_ptr<const Identity> identity_ = Identity::FromSeed(base::Bytes(32, 3));
  std::string ca_file_;
};

TEST_F(CloudTest, LinkSignsEveryRequestAndTrimsTheBase) {
  auto cloud = Client(fake_.BaseUrl() + "//");
  CloudLink link = cloud->Link("tok-1", "Living room");
  EXPECT_EQ(link.url, fake_.BaseUrl());
  EXPECT_EQ(link.worker_id, identity_->WorkerId());
  EXPECT_EQ(link.account_id, "acct_owner");
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].auth_ok);
  EXPECT_EQ(reqs[0].target, "/v1/workers/link");
  EXPECT_EQ(reqs[0].content_type, "application/json");
  auto body = json::Parse(reqs[0].body);
  EXPECT_EQ(body["link_token"], "tok-1");
  EXPECT_EQ(body["name"], "Living room");
  EXPECT_EQ(body["version"], "0.3.2");
  EXPECT_EQ(body["public_key"].get<std::string>().size(), 43u);
}

TEST_F(CloudTest, PathPrefixIsKeptAndSigned) {
  testkit::FakeCloud prefixed(&ca_, "/api");
  prefixed.SetWorkerKey(identity_->PublicKey());
  auto cloud = Client(prefixed.BaseUrl() + "/");
  cloud->Announce({});
  auto reqs = prefixed.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/v1/workers/announce");
  EXPECT_TRUE(reqs[0].auth_ok);
  EXPECT_EQ(cloud->EscapedPath("/snapshots/a b/../c"), "/api/v1/snapshots/c");
  EXPECT_EQ(cloud->EscapedPath("/snapshots/a b"), "/api/v1/snapshots/a%20b");
}

TEST_F(CloudTest, LinkOfAnotherWorkerIsRefused) {
  fake_.Respond("POST /v1/workers/link", 200, R"({"worker_id":"00000000000000000000000000000000","account_id":"a"})");
  auto cloud = Client(fake_.BaseUrl());
  try {
    cloud->Link("tok", "hub");
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(kDifferentWorker));
  }
}

TEST_F(CloudTest, ErrorReplies) {
  struct Case {
    int status;
    std::string body;
    std::string text;
    std::string code;
  } cases[] = {
      {302, "", "tavrel: cloud: http 302", ""},
      {500, "oops", "tavrel: cloud: http 500", ""},
      {409, R"({"error":{"code":"already_linked","message":"linked elsewhere"}})",
       "tavrel: cloud: already_linked: linked elsewhere", "already_linked"},
      {404, R"({"error":"flat"})", "tavrel: cloud: http 404", ""},
  };
  auto cloud = Client(fake_.BaseUrl());
  for (const auto& c : cases) {
    fake_.Respond("POST /v1/notify", c.status, c.body, "text/plain");
    try {
      cloud->Notify({});
      ADD_FAILURE() << c.status;
    } catch (const CloudError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.what(), c.text);
      EXPECT_EQ(e.code(), c.code);
    }
  }
}

TEST_F(CloudTest, IceServersAcceptBothUrlForms) {
  fake_.Respond("GET /v1/ice", 200, R"({"ice_servers":[
      {"urls":"stun:stun.example:3478"},
      {"urls":["turn:t.example:3478?transport=udp","turns:t.example:5349"],"username":"u","credential":"c"},
      {"urls":[]}],"ttl":-5})");
  auto [servers, ttl] = Client(fake_.BaseUrl())->Ice();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].urls, std::vector<std::string>{"stun:stun.example:3478"});
  EXPECT_EQ(servers[1].urls.size(), 2u);
  EXPECT_EQ(servers[1].username, "u");
  EXPECT_EQ(servers[1].credential, "c");
  EXPECT_EQ(ttl.count(), 0);
  EXPECT_EQ(fake_.Requests().back().content_type, std::nullopt);
}

TEST_F(CloudTest, AnnounceNotifyAndUnlinkBodies) {
  auto cloud = Client(fake_.BaseUrl());
  cloud->Announce({"Hub", "0.3.2", {}, true, ""});
  Notification n;
  n.category = "event";
  n.event_id = "evt_1";
  n.loc_key = "person";
  n.per_device["d1"] = DevicePush{"", "pic1", 3, false};
  cloud->Notify(n);
  cloud->Unlink();
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  auto announce = json::Parse(reqs[0].body);
  EXPECT_EQ(announce["local"], json::Json::array());
  EXPECT_FALSE(announce.contains("key_fingerprint"));
  EXPECT_EQ(announce["pairing"], true);
  EXPECT_EQ(reqs[1].body, R"({"category":"event","event_id":"evt_1","loc_key":"person","per_device":{"d1":{"badge":3,"pic":"pic1"}}})");
  EXPECT_EQ(reqs[2].target, "/v1/workers/unlink");
  EXPECT_EQ(reqs[2].content_type, std::nullopt);
  EXPECT_EQ(reqs[2].body, "");
  for (const auto& r : reqs) EXPECT_TRUE(r.auth_ok) << r.target;
}

TEST_F(CloudTest, RepliesAreReadUpToOneMebibyte) {
  std::string big = R"({"ice_servers":[],"ttl":1,"pad":")" + std::string(1 << 20, 'x') + "\"}";
  fake_.Respond("GET /v1/ice", 200, big);
  EXPECT_THROW(Client(fake_.BaseUrl())->Ice(), json::DecodeError);
}

TEST_F(CloudTest, TransportErrorsNameNoUrl) {
  auto cloud = Client("https://127.0.0.1:1");
  try {
    cloud->Unlink();
    FAIL();
  } catch (const CloudTransportError& e) {
    std::string redacted = RedactError(e);
    EXPECT_EQ(redacted.rfind("POST: ", 0), 0u) << redacted;
    EXPECT_EQ(redacted.find("/v1/"), std::string::npos) << redacted;
  }
}

TEST_F(CloudTest, UntrustedCertificateIsRefused) {
  Cloud cloud(fake_.BaseUrl(), identity_);  // system trust only
  EXPECT_THROW(cloud.Unlink(), CloudTransportError);
}

TEST(CloudUrl, Validation) {
  auto id = Identity::FromSeed(base::Bytes(32, 1));
  for (const char* bad : {"", "cloud.example", "ftp://cloud.example", "https://", "http://cloud.example",
                          "https:///path", "https://cloud.example?x=1"}) {
    EXPECT_THROW(Cloud(bad, id), Error) << bad;
  }
  EXPECT_NO_THROW(Cloud("http://cloud.example", id, CloudOptions{true, ""}));
  Cloud ok("https://cloud.example/api///", id);
  EXPECT_EQ(ok.BaseUrl(), "https://cloud.example/api");
  EXPECT_EQ(ok.EscapedPath("/workers/link"), "/api/v1/workers/link");
}

TEST(CloudLinkFile, RoundTripAndAbsence) {
  testkit::TempDir dir;
  auto path = dir / "data" / "cloud.json";
  EXPECT_FALSE(LoadCloudLink(path));
  SaveCloudLink(path, {"https://c.example", "w1", "a1"});
  EXPECT_EQ(base::ReadFile(path), "{\n  \"url\": \"https://c.example\",\n  \"worker_id\": \"w1\",\n  \"account_id\": \"a1\"\n}");
  auto link = LoadCloudLink(path);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->account_id, "a1");
  base::WriteFileAtomic(path, "{broken");
  EXPECT_THROW(LoadCloudLink(path), json::DecodeError);
}

TEST(Lan, PrivateRanges) {
  struct Case {
    const char* ip;
    bool is_private;
  } cases[] = {
      {"10.1.2.3", true},          {"172.16.0.1", true},   {"172.31.255.255", true}, {"172.32.0.1", false},
      {"192.168.1.1", true},       {"192.169.1.1", false}, {"169.254.1.1", false},   {"127.0.0.1", false},
      {"100.64.0.1", false},       {"8.8.8.8", false},     {"fd00::1", true},        {"fc00::1", true},
      {"fe80::1", false},          {"::1", false},         {"2001:db8::1", false},   {"::ffff:192.168.0.9", true},
      {"::ffff:8.8.8.8", false},
  };
  // The cloud is told only these ranges.
  for (const auto& c : cases) EXPECT_EQ(base::IsPrivate(*base::ParseIp(c.ip)), c.is_private) << c.ip;
  for (const auto& e : LanEndpoints(8443)) EXPECT_EQ(e.port, 8443);
  EXPECT_LE(LanEndpoints(1).size(), 8u);
}

}  // namespace
}  // namespace tavrel::cloud
