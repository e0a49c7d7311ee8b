#include "worker/hub/identity.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "store/cameras.h"
#include "testkit/tempdir.h"
#include "worker/shares/grant_testing.h"

namespace tavrel::worker {
namespace {

// The identity alone on a store: no listener, no service of the hub.
class HubIdentityTest : public ::testing::Test {
 protected:
  HubIdentityTest() { setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1); }

  std::unique_ptr<HubIdentity> Make() { return std::make_unique<HubIdentity>(*store_, clock_, dir_ / "data", ""); }
  void Pair() {
    store::UpdatePairing(*store_, [&](store::Pairing& p) {
      p.paired = true;
      p.owner_public_key = owner_.Public();
    });
  }
  // A share for the viewer's key, signed by the owner, for the hub named.
  void Share(const base::Bytes& viewer, const std::string& worker_id, const std::string& id) {
    sharing::Grant g;
    g.id = id;
    g.version = 1;
    g.worker_id = worker_id;
    g.account_id = "viewer-1";
    g.account_key = viewer;
    g.cameras = {"101"};
    g.perms = {"live"};
    g.issued_at = clock_.NowMs() / 1000;
    store::PutGrant(*store_, testing::SignedRow(g, owner_, clock_.NowMs()));
  }

  testkit::TempDir dir_;
  base::FakeClock clock_;
  std::unique_ptr<store::Store> store_ = store::Store::Open(dir_ / "data");
  sharing::testing::TestKey owner_;
};

TEST_F(HubIdentityTest, OnlyTheOwnerOrAUsableShareOfThisHubPassesAndOnlyWhilePaired) {
  const sharing::testing::TestKey viewer, stranger, elsewhere;
  {
    auto id = Make();
    Share(viewer.Public(), id->WorkerId(), "g1");
    Share(elsewhere.Public(), "fedcba9876543210fedcba9876543210", "g2");
    EXPECT_FALSE(id->Paired());
    EXPECT_FALSE(id->VerifyClient({{}, owner_.Public()}));  // unpaired refuses all
    EXPECT_FALSE(id->VerifyClient({{}, viewer.Public()}));
  }
  Pair();
  auto id = Make();
  EXPECT_TRUE(id->Paired());
  EXPECT_TRUE(id->VerifyClient({{}, owner_.Public()}));
  EXPECT_TRUE(id->VerifyClient({{}, viewer.Public()}));
  EXPECT_FALSE(id->VerifyClient({{}, elsewhere.Public()}));  // a share of another hub
  EXPECT_FALSE(id->VerifyClient({{}, stranger.Public()}));
  EXPECT_FALSE(id->VerifyClient({{}, {}}));  // RSA and Ed25519 keys give no point
  const base::Bytes& key = owner_.Public();
  EXPECT_FALSE(id->VerifyClient({{}, base::Bytes(key.begin(), key.end() - 1)}));
}

TEST_F(HubIdentityTest, KeepsItsIdAndCertificateFromOneStartToTheNext) {
  const auto first = Make();
  const auto second = Make();
  EXPECT_EQ(second->WorkerId(), first->WorkerId());
  EXPECT_EQ(second->Certificate().cert_der, first->Certificate().cert_der);
  EXPECT_EQ(first->Certificate().common_name, first->WorkerId());
  EXPECT_EQ(first->CertificateHash().size(), 32u);
  EXPECT_EQ(second->CertificateHash(), first->CertificateHash());
}

TEST_F(HubIdentityTest, TheStoredNameComesBeforeTheHostName) {
  store_->SetMeta("name", "Attic");
  EXPECT_EQ(Make()->Name(), "Attic");
}

}  // namespace
}  // namespace tavrel::worker
