// Owner devices, owner transfers and share documents against a running
// worker on loopback: the Python pairing client plays the owner's phones,
// curl and openssl s_client the owner's other clients.
#include <gtest/gtest.h>

#include <future>

#include "base/ids.h"
#include "base/ip.h"
#include "pairing/labels.h"
#include "sharing/test_signer.h"
#include "srp/srp.h"
#include "testkit/certs.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"
#include "worker/hub/serve_testing.h"
#include "worker/owner/owner_api_testing.h"
#include "worker/owner/owner_devices.h"
#include "worker/owner/owner_testing.h"

namespace tavrel::worker {
namespace {

using json::Json;
using std::chrono::seconds;

class TransferPeerTest : public ::testing::Test {
 protected:
  TransferPeerTest() {
    setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
    config_.data_dir = dir_ / "data";
    config_.pair_addr = "127.0.0.1:0";
    config_.api_addr = "127.0.0.1:0";
    config_.rtc.listen = ":0";
  }
  ~TransferPeerTest() override {
    if (!worker_) return;
    stop_.request_stop();
    EXPECT_EQ(run_.get(), RunEnd::kStopped);
  }

  void Run() {
    worker_ = Worker::New(config_);
    run_ = std::async(std::launch::async, [this] { return worker_->Run(stop_.get_token()); });
  }

  // The setup code a service would keep in the pairing row.
  void StoreSetupCode(const std::string& code) {
    auto s = store::Store::Open(config_.data_dir);
    store::UpdatePairing(*s, [&](store::Pairing& p) {
      p.salt = base::RandomBytes(32);
      p.verifier = srp::Group::Default().Verifier(pairing::kSrpUser, code, p.salt);
    });
  }

  Reply Curl(const testkit::Cert& cert, const std::string& method, const std::string& path,
             const std::string& body = "") {
    std::vector<std::string> argv = {"curl", "-sk", "--max-time", "10", "-X", method, "-w", "\n%{http_code}",
                                     "--cert", cert.cert_path, "--key", cert.key_path};
    if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    argv.push_back("https://" + worker_->ApiAddress() + path);
    return RunCurl(argv);
  }
  Json CurlJson(const testkit::Cert& cert, const std::string& method, const std::string& path,
                const std::string& body = "") {
    Reply r = Curl(cert, method, path, body);
    EXPECT_LT(r.status, 300) << method << " " << path << ": " << r.body;
    return r.body.empty() ? Json(nullptr) : json::Parse(r.body);
  }

  // A phone pairing with a code or link: its output, and its certificate.
  std::pair<Json, testkit::Cert> Phone(const std::string& code, const std::string& name, const std::string& account) {
    const auto workdir = dir_ / name;
    std::filesystem::create_directories(workdir);
    const auto pair = base::SplitHostPort(worker_->PairAddress());
    auto r = testkit::Run({"/usr/bin/python3", TAVREL_PAIR_CLIENT, pair->first, pair->second, code, workdir.string(),
                           account});
    EXPECT_EQ(r.exit_code, 0) << name << ": " << r.err;
    testkit::Cert cert{(workdir / "owner.crt").string(), (workdir / "owner.key").string(), "", ""};
    return {r.exit_code == 0 ? json::Parse(r.out) : Json(nullptr), cert};
  }

  // A kept-alive API connection that has been answered once.
  std::unique_ptr<testkit::Child> KeepAlive(const testkit::Cert& cert) {
    auto c = std::make_unique<testkit::Child>(std::vector<std::string>{
        "openssl", "s_client", "-quiet", "-connect", worker_->ApiAddress(), "-cert", cert.cert_path, "-key",
        cert.key_path});
    EXPECT_TRUE(c->Write("GET /v1/status HTTP/1.1\r\nHost: hub\r\n\r\n"));
    EXPECT_TRUE(c->ReadUntil("HTTP/1.1 200", seconds(20))) << c->out();
    return c;
  }
  // Whether the server ends the kept-alive connection at once (s_client's
  // output closes; its input stays open).
  static bool SeesEof(testkit::Child& c) {
    const auto start = std::chrono::steady_clock::now();
    const bool printed = c.ReadUntil("never printed", seconds(10));
    return !printed && std::chrono::steady_clock::now() - start < seconds(5);
  }

  // A grant of one camera to a viewer of its own.
  sharing::Grant ViewerGrant() {
    sharing::Grant g;
    g.id = "g1";
    g.version = 1;
    g.worker_id = worker_->WorkerId();
    g.account_id = "viewer-1";
    g.account_key = sharing::testing::TestKey().Public();
    g.cameras = {"rtsp:porch"};
    g.perms = {"live"};
    g.issued_at = 1'700'000'000;
    return g;
  }

  testkit::TempDir dir_;
  Config config_;
  std::unique_ptr<Worker> worker_;
  std::stop_source stop_;
  std::future<RunEnd> run_;
};

TEST_F(TransferPeerTest, ATransferHandsTheHubToTheNextPhone) {
  StoreSetupCode("40718263");
  Run();
  auto [first, current] = Phone("40718263", "phone0", "acct-a");
  ASSERT_EQ(first["api_status"], 200);
  // The first owner lists a tablet, whose key then signs a share.
  sharing::testing::TestKey tablet;
  CurlJson(current, "POST", "/v1/owner/devices",
           json::Dump(Json{{"name", "Tablet"},
                           {"public_key", base::Base64Encode(tablet.Public())},
                           {"account_email", "anna@example.org"}}));
  const sharing::Grant g = ViewerGrant();
  ASSERT_EQ(Curl(current, "POST", "/v1/grants", json::Dump(Json{{"blob", SignedDocument(g.Body(), tablet)}})).status,
            201);

  struct Hop {
    const char* account;
    bool keeps;  // the devices, the e-mail address and the grants
  } hops[] = {{"acct-a", true}, {"acct-b", false}};
  int n = 0;
  for (const auto& hop : hops) {
    SCOPED_TRACE(hop.account);
    auto kept_alive = KeepAlive(current);
    Json transfer = CurlJson(current, "POST", "/v1/owner/transfer");
    const std::string link = transfer["qr"];
    ASSERT_EQ(link.substr(link.size() - 4), "&t=1");
    auto [next, next_cert] = Phone(link, "phone" + std::to_string(++n), hop.account);
    ASSERT_EQ(next["api_status"], 200);
    // The former owner's kept-alive connection ends; its next handshake is refused.
    EXPECT_TRUE(SeesEof(*kept_alive)) << kept_alive->out();
    EXPECT_NE(Curl(current, "GET", "/v1/status").curl_exit, 0);
    current = next_cert;

    Json devices = CurlJson(current, "GET", "/v1/owner/devices");
    ASSERT_EQ(devices["items"].size(), hop.keeps ? 2u : 1u) << devices;
    EXPECT_EQ(devices["items"][0]["paired"], true);
    EXPECT_EQ(devices["account_id"], hop.account);
    EXPECT_EQ(devices["account_email"], hop.keeps ? Json("anna@example.org") : Json(nullptr));
    EXPECT_EQ(CurlJson(current, "GET", "/v1/grants")["items"].size(), hop.keeps ? 1u : 0u);
  }
}

TEST_F(TransferPeerTest, AListedDeviceIsAnOwnerUntilItIsRemoved) {
  auto owner = testkit::MakeCert(dir_.path(), "owner", "ec");
  auto tablet = testkit::MakeCert(dir_.path(), "tablet", "ec");
  PairOwner(config_.data_dir, owner);
  Run();
  EXPECT_NE(Curl(tablet, "GET", "/v1/status").curl_exit, 0);
  Json added = CurlJson(owner, "POST", "/v1/owner/devices",
                        json::Dump(Json{{"name", "Tablet"}, {"public_key", base::Base64Encode(CertPoint(tablet))}}));
  EXPECT_EQ(added, (Json{{"id", DeviceId(CertPoint(tablet))}, {"paired", false}}));
  // "registered": the owner's rights, account-key changes included.
  EXPECT_EQ(Curl(tablet, "DELETE", "/v1/owner/account-key").status, 204);
  auto kept_alive = KeepAlive(tablet);
  EXPECT_EQ(Curl(owner, "DELETE", "/v1/owner/devices/" + std::string(added["id"])).status, 204);
  EXPECT_TRUE(SeesEof(*kept_alive)) << kept_alive->out();
  EXPECT_NE(Curl(tablet, "GET", "/v1/status").curl_exit, 0);
  EXPECT_EQ(Curl(owner, "GET", "/v1/status").status, 200);
}

TEST_F(TransferPeerTest, ShareDocumentsSignedByTheOwnersKeys) {
  auto owner = testkit::MakeCert(dir_.path(), "owner", "ec");
  PairOwner(config_.data_dir, owner);
  Run();
  sharing::testing::TestKey account;
  sharing::testing::OpensslKey laptop;
  CurlJson(owner, "PUT", "/v1/owner/account-key",
           json::Dump(Json{{"account_key", base::Base64Encode(account.Public())}, {"account_id", "acct"}}));
  CurlJson(owner, "POST", "/v1/owner/devices",
           json::Dump(Json{{"name", "Laptop"}, {"public_key", base::Base64Encode(laptop.Public())}}));
  const sharing::Grant g = ViewerGrant();
  const std::string by_account = json::Dump(Json{{"blob", SignedDocument(g.Body(), account)}});
  Reply r = Curl(owner, "POST", "/v1/grants", by_account);
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(json::Parse(r.body)["cameras"], (Json{"rtsp:porch"}));
  EXPECT_EQ(Curl(owner, "POST", "/v1/grants", by_account).status, 200);
  sharing::Revocation v{"g1", 1, worker_->WorkerId(), 1'700'000'100};
  r = Curl(owner, "POST", "/v1/grants/revocations", json::Dump(Json{{"blob", SignedDocument(v.Body(), laptop)}}));
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(CurlJson(owner, "GET", "/v1/grants")["items"], Json::array());
  r = Curl(owner, "POST", "/v1/grants", by_account);
  EXPECT_EQ(r.status, 409);
  EXPECT_NE(r.body.find("the grant was not taken"), std::string::npos);
}

}  // namespace
}  // namespace tavrel::worker
