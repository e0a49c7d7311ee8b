// The rules routes of the built tavrel under `tavrel serve`, called by curl
// with the owner's account certificate and a shared viewer's certificate.
#include <signal.h>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "sharing/test_signer.h"
#include "store/cameras.h"
#include "testkit/certs.h"
#include "testkit/netns.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"
#include "worker/hub/serve_testing.h"
#include "worker/owner/owner_testing.h"
#include "worker/shares/grant_testing.h"

namespace tavrel::worker {
namespace {

using std::chrono::seconds;

class RulesPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    ns_ = std::make_unique<testkit::Netns>(testkit::UniqueName("rl"));
    Start();
    const std::string worker_id = ListeningWorkerIds(hub_->Log()).at(0);
    ASSERT_EQ(hub_->Signal(SIGTERM, seconds(15)), 0) << hub_->Log();
    // The owner's account key, a share of the porch camera with "rules"
    // for the viewer, and the porch and garden cameras.
    auto s = store::Store::Open(dir_ / "config" / "tavrel");
    store::UpdatePairing(
        *s,
        [&](store::Pairing& p) {
          p.paired = true;
          p.owner_public_key = owner_.Public();
        },
        {{"owner_account_key", base::Base64Encode(CertPoint(account_))}, {"owner_account_id", "acct"}});
    for (const char* did : {"rtsp:porch", "rtsp:garden"}) {
      store::SyncCameras(*s, {store::Camera{.did = did, .name = did, .provider = "rtsp", .enabled = true}}, 1);
      store::UpdateCamera(*s, did, {.enabled = true}, 1);
    }
    sharing::Grant g;
    g.id = "g1";
    g.version = 1;
    g.worker_id = worker_id;
    g.account_id = "viewer-1";
    g.account_key = CertPoint(viewer_);
    g.cameras = {"rtsp:porch"};
    g.perms = {"live", "rules"};
    g.issued_at = 1'700'000'000;
    store::PutGrant(*s, testing::SignedRow(g, owner_, 1'700'000'000'000));
    s.reset();
    Start();
  }

  void TearDown() override {
    if (hub_) {
      EXPECT_EQ(hub_->Signal(SIGTERM, seconds(15)), 0) << hub_->Log();
    }
  }

  void Start() {
    hub_ = StartServe(*ns_, dir_.path(), ++starts_);
    ASSERT_TRUE(testkit::WaitUntil([&] { return ListeningWorkerIds(hub_->Log()).size() >= 1; }, seconds(20)))
        << hub_->Log();
  }

  struct Answer {
    int status = 0;
    json::Json body;
  };
  Answer Curl(const testkit::Cert& cert, const std::string& method, const std::string& path,
              const std::string& body = "") {
    std::vector<std::string> argv = {"ip",  "netns", "exec", ns_->name(), "curl", "-sk", "--max-time", "10", "-X",
                                     method, "-w",   "\n%{http_code}", "--cert", cert.cert_path, "--key",
                                     cert.key_path};
    if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    argv.push_back("https://127.0.0.1:8444" + path);
    const Reply r = RunCurl(argv);
    Answer a{r.status, nullptr};
    try {
      if (!r.body.empty()) a.body = json::Parse(r.body);
    } catch (const std::exception&) {
    }
    return a;
  }

  testkit::TempDir dir_;
  std::unique_ptr<testkit::Netns> ns_;
  std::unique_ptr<testkit::Process> hub_;
  int starts_ = 0;
  sharing::testing::TestKey owner_;
  testkit::Cert account_ = testkit::MakeCert(dir_.path(), "account", "ec");
  testkit::Cert viewer_ = testkit::MakeCert(dir_.path(), "viewer", "ec");
};

std::string RuleOn(const std::string& camera, const std::string& actions) {
  return R"({"trigger":{"kind":"person_any"},"cameras":[")" + camera + R"("],"actions":)" + actions + "}";
}

TEST_F(RulesPeerTest, OwnerAndViewerThroughCurl) {
  const std::string porch = RuleOn("rtsp:porch", R"([{"kind":"notify"}])");
  auto created = Curl(account_, "POST", "/v1/rules", porch);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.body["id"];
  auto garden = Curl(account_, "POST", "/v1/rules", RuleOn("rtsp:garden", R"([{"kind":"notify"}])"));
  ASSERT_EQ(garden.status, 201);

  EXPECT_EQ(Curl(account_, "GET", "/v1/rules").body["items"].size(), 2u);
  EXPECT_EQ(Curl(viewer_, "GET", "/v1/rules").body["items"].size(), 1u);  // the porch rule only
  EXPECT_EQ(Curl(viewer_, "GET", "/v1/rules/" + std::string(garden.body["id"])).status, 404);

  // The viewer's own rule; a post or another camera is refused.
  auto mine = Curl(viewer_, "POST", "/v1/rules", porch);
  ASSERT_EQ(mine.status, 201);
  EXPECT_EQ(Curl(viewer_, "POST", "/v1/rules",
                 RuleOn("rtsp:porch", R"([{"kind":"http_post","url":"http://192.168.1.9/"}])"))
                .status,
            403);
  EXPECT_EQ(Curl(viewer_, "POST", "/v1/rules", RuleOn("rtsp:garden", R"([{"kind":"notify"}])")).status, 403);
  EXPECT_EQ(Curl(viewer_, "DELETE", "/v1/rules/" + id).status, 403);  // the owner's
  EXPECT_EQ(Curl(viewer_, "POST", "/v1/actions/test", R"({"action":{"kind":"notify"}})").status, 403);

  auto replaced = Curl(account_, "PUT", "/v1/rules/" + id, RuleOn("rtsp:porch", R"([{"kind":"keep"}])"));
  EXPECT_EQ(replaced.status, 200);
  auto tested = Curl(account_, "POST", "/v1/rules/" + id + "/test");
  ASSERT_EQ(tested.status, 200);
  EXPECT_EQ(tested.body["results"][0]["error"], "no_picture");
  auto runs = Curl(account_, "GET", "/v1/rules/" + id + "/runs?limit=5");
  EXPECT_EQ(runs.status, 200);
  EXPECT_TRUE(runs.body["items"].empty());
  EXPECT_EQ(Curl(account_, "GET", "/v1/rules/" + id + "/runs?limit=0").status, 422);
  EXPECT_EQ(Curl(viewer_, "DELETE", "/v1/rules/" + std::string(mine.body["id"])).status, 204);
  EXPECT_EQ(Curl(account_, "DELETE", "/v1/rules/" + id).status, 204);
  EXPECT_EQ(Curl(account_, "GET", "/v1/rules/" + id).status, 404);
}

}  // namespace
}  // namespace tavrel::worker
