// Who reaches the API of the built tavrel's serve: the owner's EC key and a
// share's key pass the handshake, every other key or none is refused there,
// and each route then admits its callers.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "base/encoding.h"
#include "base/json.h"
#include "sharing/grant.h"
#include "store/cameras.h"
#include "store/sharing.h"
#include "store/store.h"
#include "worker/hub/routes.h"
#include "worker/hub/served_hub_testing.h"
#include "worker/shares/grant_testing.h"

namespace tavrel::worker {
namespace {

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

  // Routes whose feature is not built answer 501 (one while any is left);
  // unknown ones 404.
  const auto rows = ApiRows();
  const auto unbuilt = std::find_if(rows.begin(), rows.end(), [](const ApiRow& row) {
    return !row.built && row.method == "GET" && row.path.find('{') == std::string_view::npos;
  });
  if (unbuilt != rows.end()) {
    EXPECT_EQ(Curl(&owner, "GET", std::string(unbuilt->path)).status, 501) << unbuilt->path;
  }
  EXPECT_EQ(Curl(&owner, "GET", "/v1/nothing").status, 404);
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
    store::UpdatePairing(*s,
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
