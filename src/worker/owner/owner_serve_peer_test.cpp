// The owner of the built tavrel's serve: a phone pairs over the pairing
// listener (the independent Python client) and calls the API with its own
// certificate, and the owner's account key comes, goes and is replaced.
#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/encoding.h"
#include "base/json.h"
#include "cloud/cloud_link.h"
#include "store/cameras.h"
#include "store/store.h"
#include "worker/hub/served_hub_testing.h"

namespace tavrel::worker {
namespace {

TEST_F(ServePeerTest, APythonPhonePairsThenCallsTheApiWithItsOwnCertificate) {
  // A hub running as a service keeps the code stored before it started.
  const std::string code = "40718263";
  StoreSetupCode(DataDir(), code);
  Start();
  auto out = PairPhone(ns_->name(), code, dir_.path());
  ASSERT_FALSE(out.is_null()) << hub_->Log();
  EXPECT_EQ(out["worker_id"], WorkerIds().at(0));
  EXPECT_EQ(out["api_status"], 200);
  EXPECT_EQ(out["api_status_again"], 200);
  EXPECT_EQ(out["account"]["set"], false);

  // The phone's certificate is now the owner's; no other key gets in.
  auto stranger = MakeKey("stranger", "ec");
  EXPECT_NE(Curl(&stranger, "GET", "/v1/owner/account-key").curl_exit, 0);
  testkit::Cert phone = PhoneCert(dir_.path());
  EXPECT_EQ(Curl(&phone, "GET", "/v1/status").status, 200);
  // The pairing listener now refuses another phone.
  auto again = testkit::Run({"ip", "netns", "exec", ns_->name(), "curl", "-sk", "--max-time", "10", "-X", "POST", "-w",
                             "\n%{http_code}", "https://127.0.0.1:8443/v1/pair/start"});
  EXPECT_NE(again.out.find("already_paired"), std::string::npos) << again.out;

  EXPECT_EQ(hub_->Signal(SIGTERM, seconds(15)), 0) << hub_->Log();
  const std::string log = hub_->Log();
  EXPECT_NE(log.find("paired with an owner device"), std::string::npos) << log;
  const std::string key_hex = out["owner_key"];
  for (const std::string& secret : {code, code.substr(0, 4) + "-" + code.substr(4), key_hex}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  auto point = base::HexDecode(key_hex);
  ASSERT_TRUE(point);
  EXPECT_EQ(log.find(base::Base64UrlEncode(*point)), std::string::npos);
  EXPECT_EQ(log.find(base::Base64Encode(*point)), std::string::npos);
  auto s = store::Store::Open(DataDir());
  EXPECT_EQ(store::GetPairing(*s).owner_public_key, *point);
}

TEST_F(ServePeerTest, APhoneOfferingOnlyH2PairsAndCallsTheApiOverH2) {
  const std::string code = "40718263";
  StoreSetupCode(DataDir(), code);
  Start();
  // Both listeners choose h2 for an app that offers nothing else.
  auto out = PairPhone(ns_->name(), code, dir_.path(), "", true);
  ASSERT_FALSE(out.is_null()) << hub_->Log();
  EXPECT_EQ(out["worker_id"], WorkerIds().at(0));
  EXPECT_EQ(out["api_status"], 200);
  EXPECT_EQ(out["api_status_again"], 200);
  testkit::Cert phone = PhoneCert(dir_.path());
  // The camera list, likewise.
  const Curled cameras = H2OnlyApi(ns_->name(), &phone, "GET", "/v1/cameras");
  EXPECT_EQ(cameras.status, 200) << cameras.text;
  EXPECT_EQ(cameras.body["items"], json::Json::array()) << cameras.text;
  EXPECT_EQ(hub_->Signal(SIGTERM, seconds(15)), 0) << hub_->Log();
}

TEST_F(ServePeerTest, AWrongCodeOverHttp11HoldsBackTheNextAttemptOverH2) {
  const std::string code = "40718263";
  StoreSetupCode(DataDir(), code);
  Start();
  auto phone = [&](const std::string& tried, bool h2_only) {
    return testkit::Run({"ip", "netns", "exec", ns_->name(), "env",
                         std::string("TAVREL_PAIR_H2=") + (h2_only ? "1" : "0"), "/usr/bin/python3", TAVREL_PAIR_CLIENT,
                         "127.0.0.1", "8443", tried, dir_.path().string()});
  };
  // The attempts are the hub's, whichever protocol brings them.
  auto wrong = phone("11111111", false);
  EXPECT_NE(wrong.exit_code, 0);
  EXPECT_NE(wrong.err.find("verify: 4"), std::string::npos) << wrong.err;
  auto soon = phone(code, true);
  EXPECT_NE(soon.exit_code, 0);
  EXPECT_NE(soon.err.find("too_soon"), std::string::npos) << soon.err;
  std::this_thread::sleep_for(seconds(4));
  auto paired = phone(code, true);
  EXPECT_EQ(paired.exit_code, 0) << paired.err;
  EXPECT_EQ(hub_->Signal(SIGTERM, seconds(15)), 0) << hub_->Log();
}

TEST_F(ServePeerTest, ReplacingTheAccountKeyClosesItsConnectionsOnly) {
  auto device = MakeKey("device", "ec");
  auto account = MakeKey("account", "ec");
  auto next = MakeKey("next", "ec");
  Pair(device);
  Start();
  auto put = [&](const testkit::Cert& as, const std::string& key, const std::string& id) {
    return PutAccountKey(as, key, id);
  };
  const base::Bytes account_point = CertPoint(account);
  // URL-safe without padding is read like standard base64 with it.
  auto r = put(device, base::Base64UrlEncode(account_point), "acct1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::Parse(r.body),
            json::Json({{"set", true}, {"account_id", "acct1"}, {"account_key", base::Base64Encode(account_point)}}));
  // 4097 characters do not fit the route's 4 KiB body.
  EXPECT_EQ(put(device, std::string(4097, 'A'), "acct1").status, 413);
  EXPECT_EQ(put(device, "BG==", "acct1").status, 422);
  r = put(device, base::Base64Encode(CertPoint(device)), "acct1");
  EXPECT_EQ(r.status, 422);
  EXPECT_NE(r.body.find("the account key cannot be the paired device's key"), std::string::npos) << r.body;

  // Two kept-alive clients, one per key.
  auto keep_alive = [&](const testkit::Cert& c) {
    return std::make_unique<testkit::Child>(std::vector<std::string>{"ip", "netns", "exec", ns_->name(), "openssl",
                                                                     "s_client", "-quiet", "-connect", "127.0.0.1:8444",
                                                                     "-cert", c.cert_path, "-key", c.key_path});
  };
  const std::string get = "GET /v1/owner/account-key HTTP/1.1\r\nHost: hub\r\n\r\n";
  auto by_account = keep_alive(account);
  auto by_device = keep_alive(device);
  ASSERT_TRUE(by_account->Write(get));
  ASSERT_TRUE(by_device->Write(get));
  ASSERT_TRUE(by_account->ReadUntil("\"acct1\"", seconds(10))) << by_account->out();
  ASSERT_TRUE(by_device->ReadUntil("\"acct1\"", seconds(10))) << by_device->out();

  ASSERT_EQ(put(device, base::Base64Encode(CertPoint(next)), "acct2").status, 200);
  // The old key's connection ends; the device's goes on.
  by_account->Write(get);
  EXPECT_FALSE(by_account->ReadUntil("\"acct2\"", seconds(5))) << by_account->out();
  ASSERT_TRUE(by_device->Write(get));
  EXPECT_TRUE(by_device->ReadUntil("\"acct2\"", seconds(10))) << by_device->out();
  EXPECT_NE(Curl(&account, "GET", "/v1/status").curl_exit, 0);
  EXPECT_EQ(Curl(&next, "GET", "/v1/status").status, 200);

  EXPECT_EQ(Curl(&device, "DELETE", "/v1/owner/account-key").status, 204);
  EXPECT_EQ(json::Parse(Curl(&device, "GET", "/v1/owner/account-key").body)["set"], false);
  EXPECT_NE(Curl(&next, "GET", "/v1/status").curl_exit, 0);
  EXPECT_EQ(hub_->Signal(SIGTERM, seconds(15)), 0) << hub_->Log();
}

TEST_F(ServePeerTest, TheAccountKeyRemovingItselfGetsItsReplyAndALinkedHubKeepsItsAccount) {
  auto device = MakeKey("device", "ec");
  auto account = MakeKey("account", "ec");
  Pair(device);
  Start();
  const std::string key = base::Base64Encode(CertPoint(account));
  // The connection ends after the reply, never before it.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(PutAccountKey(device, key, "acct1").status, 200);
    auto r = Curl(&account, "DELETE", "/v1/owner/account-key");
    EXPECT_EQ(r.curl_exit, 0) << "try " << i;
    EXPECT_EQ(r.status, 204) << "try " << i;
    EXPECT_EQ(json::Parse(Curl(&device, "GET", "/v1/owner/account-key").body)["set"], false);
  }

  // A linked hub takes only its linked account's key.
  const std::string worker_id = WorkerIds().at(0);
  ASSERT_EQ(hub_->Signal(SIGTERM, seconds(15)), 0) << hub_->Log();
  // Linked to a cloud that never answers: the relay link holds the link
  // while it waits to reach it.
  cloud::SaveCloudLink(DataDir() / "cloud.json", {"https://127.0.0.1:9", worker_id, "acct_linked"});
  Start();
  auto r = PutAccountKey(device, key, "acct_other");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_NE(r.body.find("\"account_mismatch\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("this mini PC is linked to another account"), std::string::npos) << r.body;
  EXPECT_EQ(json::Parse(Curl(&device, "GET", "/v1/owner/account-key").body)["set"], false);
  r = PutAccountKey(device, key, "acct_linked");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(hub_->Signal(SIGTERM, seconds(15)), 0) << hub_->Log();
}

}  // namespace
}  // namespace tavrel::worker
