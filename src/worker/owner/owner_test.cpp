// The owner service on its own (owner_service_testing.h): no hub, its
// neighbours recorded.
#include "worker/owner/owner.h"

#include <gtest/gtest.h>

#include "sharing/test_signer.h"
#include "worker/owner/owner_service_testing.h"

namespace tavrel::worker {
namespace {

using json::Json;

TEST_F(OwnerServiceTest, ListedDevicesCountUntilRemovedAndTheirConnectionsCloseThen) {
  sharing::testing::TestKey phone, tablet;
  keys_.PublishDevice(std::make_shared<const base::Bytes>(phone.Public()));
  ApiReply r = Call("POST", "/v1/owner/devices",
                    json::Dump(Json{{"name", "Tablet"}, {"public_key", base::Base64Encode(tablet.Public())}}));
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["paired"], false);
  EXPECT_EQ(keys_.Of(tablet.Public()), Credential::kRegistered);

  connected_ = {phone.Public(), tablet.Public()};
  EXPECT_EQ(Call("DELETE", "/v1/owner/devices/" + r.body["id"].get<std::string>()).status, 204);
  EXPECT_EQ(closed_, std::vector<base::Bytes>{tablet.Public()});
  EXPECT_EQ(keys_.Of(tablet.Public()), Credential::kNone);
  EXPECT_EQ(journal_, (std::vector<std::string>{"owner.device_added api Tablet", "owner.device_removed api Tablet"}));
}

TEST_F(OwnerServiceTest, TheResetLeavesNoOwnerNoDeviceAndNoConnection) {
  sharing::testing::TestKey phone, tablet;
  store::UpdatePairing(Store(), [&](store::Pairing& p) {
    p.paired = true;
    p.owner_public_key = phone.Public();
  });
  keys_.PublishDevice(std::make_shared<const base::Bytes>(phone.Public()));
  ASSERT_EQ(Call("POST", "/v1/owner/devices",
                 json::Dump(Json{{"name", "Tablet"}, {"public_key", base::Base64Encode(tablet.Public())}}))
                .status,
            200);
  connected_ = {phone.Public(), tablet.Public()};
  owner_->Reset();
  EXPECT_FALSE(owner_->Paired());
  EXPECT_FALSE(store::GetPairing(Store()).paired);
  EXPECT_EQ(keys_.Of(phone.Public()), Credential::kNone);
  EXPECT_EQ(keys_.Of(tablet.Public()), Credential::kNone);
  // The device's connections once for the list, then everyone's.
  EXPECT_EQ(closed_, (std::vector<base::Bytes>{tablet.Public(), phone.Public(), tablet.Public()}));
  EXPECT_EQ(owner_->NewCode().size(), 8u);
}

}  // namespace
}  // namespace tavrel::worker
