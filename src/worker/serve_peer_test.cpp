// The built tavrel, run as a new user would run it, in a network namespace
// of its own with its configuration in a temporary folder; curl and
// openssl s_client as its clients.
#include <signal.h>

#include <gtest/gtest.h>

#include <regex>

#include "base/encoding.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"
#include "cloud/cloud_link.h"
#include "pairing/labels.h"
#include "srp/srp.h"
#include "store/cameras.h"
#include "testkit/certs.h"
#include "testkit/netns.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"
#include "worker/admin/journal.h"
#include "worker/hub/serve_testing.h"
#include "worker/owner/owner_testing.h"
#include "worker/shares/grant_testing.h"

namespace tavrel::worker {
namespace {

using std::chrono::seconds;

class ServePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    ns_ = std::make_unique<testkit::Netns>(testkit::UniqueName("wk"));
    peer_ = std::make_unique<testkit::Netns>(testkit::UniqueName("wkp"));
    // A home-network interface, so the media port has an address for UDP.
    testkit::Link(*ns_, "eth0", "10.231.0.1/24", *peer_, "eth0", "10.231.0.2/24");
  }

  std::filesystem::path DataDir() const { return dir_ / "config" / "tavrel"; }

  void Start(const std::vector<std::string>& flags = {}) {
    hub_ = StartServe(*ns_, dir_.path(), ++starts_, flags);
    ASSERT_TRUE(WaitListening(1)) << hub_->Log();
  }

  // Whether the log holds n "worker listening" lines within the limit.
  bool WaitListening(size_t n) {
    return testkit::WaitUntil([&] { return WorkerIds().size() >= n; }, seconds(20));
  }
  std::vector<std::string> WorkerIds() const { return ListeningWorkerIds(hub_->Log()); }

  testkit::Cert MakeKey(std::string_view name, std::string_view type) {
    return testkit::MakeCert(dir_.path(), name, type);
  }

  void Pair(const testkit::Cert& owner) { PairOwner(DataDir(), owner); }

  Reply Curl(const testkit::Cert* cert, const std::string& method, const std::string& path,
             const std::string& body = "") {
    std::vector<std::string> argv = {"ip", "netns", "exec", ns_->name(), "curl", "-sk", "--max-time", "10",
                                     "-X", method, "-w", "\n%{http_code}"};
    if (cert != nullptr) argv.insert(argv.end(), {"--cert", cert->cert_path, "--key", cert->key_path});
    if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    argv.push_back("https://127.0.0.1:8444" + path);
    return RunCurl(argv);
  }

  Reply PutAccountKey(const testkit::Cert& as, const std::string& key, const std::string& id) {
    return Curl(&as, "PUT", "/v1/owner/account-key", json::Dump(json::Json{{"account_key", key}, {"account_id", id}}));
  }

  std::string Listening() const { return ns_->Exec("ss -Hlntu"); }

  testkit::TempDir dir_;
  std::unique_ptr<testkit::Netns> ns_, peer_;
  std::unique_ptr<testkit::Process> hub_;
  int starts_ = 0;
};

TEST_F(ServePeerTest, StartsOnItsDefaultsAndEndsOnSigterm) {
  Start();
  const std::string bound = Listening();
  EXPECT_NE(bound.find(":8443 "), std::string::npos) << bound;
  EXPECT_NE(bound.find(":8444 "), std::string::npos) << bound;
  EXPECT_TRUE(std::regex_search(bound, std::regex("tcp .*:8555 "))) << bound;
  EXPECT_TRUE(std::regex_search(bound, std::regex("udp .*10\\.231\\.0\\.1:8555 "))) << bound;
  EXPECT_TRUE(std::filesystem::exists(DataDir() / "tavrel.db"));

  // The pairing listener: TLS 1.3 only, no client certificate asked.
  auto tls13 = testkit::Run({"ip", "netns", "exec", ns_->name(), "openssl", "s_client", "-connect",
                             "127.0.0.1:8443", "-tls1_3", "-brief"});
  EXPECT_EQ(tls13.exit_code, 0) << tls13.err;
  EXPECT_NE(tls13.err.find("TLSv1.3"), std::string::npos) << tls13.err;
  auto tls12 = testkit::Run({"ip", "netns", "exec", ns_->name(), "openssl", "s_client", "-connect",
                             "127.0.0.1:8443", "-tls1_2", "-brief"});
  EXPECT_NE(tls12.exit_code, 0);

  // Unpaired: the API listener refuses every client.
  auto key = MakeKey("someone", "ec");
  EXPECT_NE(Curl(&key, "GET", "/v1/status").curl_exit, 0);

  EXPECT_EQ(hub_->Signal(SIGTERM, seconds(15)), 0) << hub_->Log();
  EXPECT_EQ(Listening(), "");
}

// The analysis flags of the documented command line are accepted even while
// the hub does not analyse yet.
TEST_F(ServePeerTest, AcceptsTheAnalysisFlags) {
  Start({"-analysis=false", "-models", (dir_.path() / "models").string(), "-provider", "cpu", "-detector",
         "yolox_tiny", "-stats-every", "1m"});
  EXPECT_EQ(hub_->Signal(SIGTERM, seconds(15)), 0) << hub_->Log();
}

TEST_F(ServePeerTest, InATerminalItShowsItsSetupCode) {
  // script gives tavrel a terminal as its standard output.
  const std::string command = "env XDG_CONFIG_HOME=" + (dir_ / "config").string() +
                              " XDG_STATE_HOME=" + (dir_ / "state").string() + " " + TAVREL_BIN + " serve";
  hub_ = std::make_unique<testkit::Process>(*ns_, std::vector<std::string>{"script", "-qfec", command, "/dev/null"},
                                            (dir_ / "terminal.log").string());
  ASSERT_TRUE(WaitListening(1)) << hub_->Log();
  EXPECT_TRUE(
      testkit::WaitUntil([&] { return hub_->Log().find("    Setup code:  ") != std::string::npos; }, seconds(10)))
      << hub_->Log();
  EXPECT_NE(hub_->Log().find("    Address:     "), std::string::npos) << hub_->Log();
  EXPECT_EQ(hub_->Signal(SIGTERM, seconds(15)), 0) << hub_->Log();
}

TEST_F(ServePeerTest, OnlyTheOwnersEcKeyReachesTheApi) {
  auto owner = MakeKey("owner", "ec");
  Pair(owner);
  Start();
  auto ok = Curl(&owner, "GET", "/v1/status");
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto status = json::Parse(ok.body);
  EXPECT_EQ(status["worker_id"], WorkerIds().at(0));
  EXPECT_EQ(status["version"], "0.3.2");
  EXPECT_EQ(status["owner"]["name"], "Owner's phone");
  EXPECT_EQ(status["cloud"], json::Json({{"linked", false}, {"online", false}}));
  EXPECT_GT(status["memory"].get<int64_t>(), 0);
  EXPECT_GT(status["disk_free"].get<int64_t>(), 0);

  auto other_ec = MakeKey("other", "ec");
  auto rsa = MakeKey("rsa", "rsa");
  auto ed = MakeKey("ed", "ed25519");
  struct Case {
    const char* name;
    const testkit::Cert* cert;
  } refused[] = {{"another EC key", &other_ec}, {"RSA", &rsa}, {"Ed25519", &ed}, {"no certificate", nullptr}};
  for (const auto& c : refused) {
    auto r = Curl(c.cert, "GET", "/v1/status");
    EXPECT_NE(r.curl_exit, 0) << c.name;
    EXPECT_EQ(r.status, 0) << c.name;
  }

  // Routes whose feature is not built answer 501; unknown ones 404.
  EXPECT_EQ(Curl(&owner, "GET", "/v1/people").status, 501);
  EXPECT_EQ(Curl(&owner, "GET", "/v1/nothing").status, 404);
}

TEST_F(ServePeerTest, Rename) {
  auto owner = MakeKey("owner", "ec");
  Pair(owner);
  Start();
  const std::string long_name(64, 'x');
  std::string cyrillic;
  for (int i = 0; i < 64; ++i) cyrillic += "\xd0\xb4";  // 64 characters, 128 bytes
  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {R"({"name":"Kitchen hub"})", 200},
      {R"({"name":")" + cyrillic + R"("})", 200},
      {R"({"name":")" + cyrillic + "x" + R"("})", 422},
      {R"({"name":" lead"})", 422},
      {R"({"name":"trail "})", 422},
      {R"({"name":"line\nfeed"})", 422},
      {R"({"name":""})", 422},
      {R"({})", 422},
      {R"({"name":"x","extra":1})", 422},
      {R"({"name":)", 400},
      {"", 415},
  };
  for (const auto& c : cases) EXPECT_EQ(Curl(&owner, "PATCH", "/v1/worker", c.body).status, c.status) << c.body;
  EXPECT_EQ(json::Parse(Curl(&owner, "GET", "/v1/status").body)["name"], std::string(cyrillic));
}

TEST_F(ServePeerTest, ResetTwiceWipesOnceAndComesBackAsANewHub) {
  auto owner = MakeKey("owner", "ec");
  Pair(owner);
  Start();
  const std::string id = WorkerIds().at(0);
  EXPECT_EQ(Curl(&owner, "POST", "/v1/reset", R"({"confirm":")" + std::string(id.size(), 'A') + R"("})").status,
            422);
  // Two requests at once: every answer that comes is 202; the hub resets
  // once.
  const std::string body = R"({"confirm":")" + id + R"("})";
  std::vector<std::string> argv = {"ip", "netns", "exec", ns_->name(), "curl", "-Z", "--parallel-immediate"};
  for (int i = 0; i < 2; ++i) {
    if (i > 0) argv.push_back("--next");
    argv.insert(argv.end(), {"-sk", "--max-time", "10", "--cert", owner.cert_path, "--key", owner.key_path, "-H",
                             "Content-Type: application/json", "-d", body, "-w", "%{http_code}\n",
                             "https://127.0.0.1:8444/v1/reset"});
  }
  auto r = testkit::Run(argv);
  EXPECT_NE(r.out.find("{\"reset\":true}\n202"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("500"), std::string::npos) << r.out;

  ASSERT_TRUE(WaitListening(2)) << hub_->Log();
  const auto ids = WorkerIds();
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[1], id);
  EXPECT_NE(hub_->Log().find("reset done: starting over as a new, unpaired mini PC"), std::string::npos);
  auto lines = ReadJournal(DataDir());
  ASSERT_EQ(lines.size(), 1u);
  auto entry = json::Parse(lines[0]);
  EXPECT_EQ(entry["level"], "factory");
  EXPECT_EQ(entry["via"], "api");
  // The new hub is unpaired: the former owner is refused.
  EXPECT_NE(Curl(&owner, "GET", "/v1/status").curl_exit, 0);
  EXPECT_EQ(hub_->Signal(SIGTERM, seconds(15)), 0) << hub_->Log();
}


TEST_F(ServePeerTest, APythonPhonePairsThenCallsTheApiWithItsOwnCertificate) {
  // A hub running as a service keeps the code stored before it started.
  const std::string code = "40718263";
  {
    auto s = store::Store::Open(DataDir());
    store::UpdatePairing(*s, [&](store::Pairing& p) {
      p.salt = base::RandomBytes(32);
      p.verifier = srp::Group::Default().Verifier(pairing::kSrpUser, code, p.salt);
    });
  }
  Start();
  auto r = testkit::Run({"ip", "netns", "exec", ns_->name(), "/usr/bin/python3", TAVREL_PAIR_CLIENT, "127.0.0.1",
                         "8443", code, dir_.path().string()});
  ASSERT_EQ(r.exit_code, 0) << r.err << hub_->Log();
  auto out = json::Parse(r.out);
  EXPECT_EQ(out["worker_id"], WorkerIds().at(0));
  EXPECT_EQ(out["api_status"], 200);
  EXPECT_EQ(out["api_status_again"], 200);
  EXPECT_EQ(out["account"]["set"], false);

  // The phone's certificate is now the owner's; no other key gets in.
  auto stranger = MakeKey("stranger", "ec");
  EXPECT_NE(Curl(&stranger, "GET", "/v1/owner/account-key").curl_exit, 0);
  testkit::Cert phone{(dir_ / "owner.crt").string(), (dir_ / "owner.key").string(), "", ""};
  EXPECT_EQ(Curl(&phone, "GET", "/v1/status").status, 200);
  // The pairing listener now refuses another phone.
  auto again = testkit::Run({"ip", "netns", "exec", ns_->name(), "curl", "-sk", "--max-time", "10", "-X", "POST",
                             "-w", "\n%{http_code}", "https://127.0.0.1:8443/v1/pair/start"});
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
    return std::make_unique<testkit::Child>(std::vector<std::string>{
        "ip", "netns", "exec", ns_->name(), "openssl", "s_client", "-quiet", "-connect", "127.0.0.1:8444", "-cert",
        c.cert_path, "-key", c.key_path});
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

TEST_F(ServePeerTest, HandshakeAndRoutesByClientKey) {
  Start();
  const std::string worker_id = WorkerIds().at(0);
  ASSERT_EQ(hub_->Signal(SIGTERM, seconds(15)), 0) << hub_->Log();

  // The owner signs a share of one camera for the viewer's key.
  sharing::testing::TestKey owner;
  auto viewer = MakeKey("viewer", "ec");
  auto account = MakeKey("account", "ec");
  {
    auto s = store::Store::Open(DataDir());
    store::UpdatePairing(
        *s,
        [&](store::Pairing& p) {
          p.paired = true;
          p.owner_public_key = owner.Public();
        },
        {{"owner_account_key", base::Base64Encode(CertPoint(account))}, {"owner_account_id", "acct"}});
    sharing::Grant g;
    g.id = "g1";
    g.version = 1;
    g.worker_id = worker_id;
    g.account_id = "viewer-1";
    g.account_key = CertPoint(viewer);
    g.cameras = {"rtsp:porch"};
    g.perms = {"live"};
    g.issued_at = 1'700'000'000;
    store::PutGrant(*s, testing::SignedRow(g, owner, 1'700'000'000'000));
  }
  Start();
  auto stranger = MakeKey("stranger", "ec");
  auto rsa = MakeKey("rsa", "rsa");
  auto p384 = MakeKey("p384", "p384");
  struct Case {
    const char* name;
    const testkit::Cert* cert;
    int worker;   // GET /v1/worker: a viewer route
    int account;  // GET /v1/owner/account-key: owners only
  } cases[] = {
      {"account key", &account, 200, 200},
      {"grant key", &viewer, 200, 403},
      {"unknown P-256", &stranger, 0, 0},
      {"RSA", &rsa, 0, 0},
      {"P-384", &p384, 0, 0},
      {"no certificate", nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    auto worker = Curl(c.cert, "GET", "/v1/worker");
    auto key = Curl(c.cert, "GET", "/v1/owner/account-key");
    if (c.worker == 0) {
      // Refused at the handshake.
      EXPECT_NE(worker.curl_exit, 0) << c.name;
      EXPECT_NE(key.curl_exit, 0) << c.name;
      continue;
    }
    EXPECT_EQ(worker.status, c.worker) << c.name << worker.body;
    EXPECT_EQ(key.status, c.account) << c.name << key.body;
  }
  // A viewer naming a camera outside its share learns nothing of it.
  auto other = Curl(&viewer, "GET", "/v1/cameras/rtsp:garden/snapshot");
  EXPECT_EQ(other.status, 404) << other.body;
  EXPECT_NE(other.body.find("no such camera"), std::string::npos);
  EXPECT_EQ(hub_->Signal(SIGTERM, seconds(15)), 0) << hub_->Log();
}

}  // namespace
}  // namespace tavrel::worker
