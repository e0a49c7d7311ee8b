#include "worker/owner/ownerkey.h"

#include <gtest/gtest.h>

#include "sharing/test_signer.h"

namespace tavrel::worker {
namespace {

using base::Bytes;

TEST(OwnerKey, AnyBase64TakesBothAlphabetsPaddedOrNot) {
  const Bytes bytes = {0xfb, 0xff, 0xbf, 0x01};  // "+/+/AQ==" and "-_-_AQ"
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"+/+/AQ==", true}, {"+/+/AQ", true}, {"-_-_AQ", true}, {"-_-_AQ==", true},
      {"+_+/AQ", false},  // two alphabets at once
      {"+/+/A", false},   // stray bits
      {"+/+/AQ=x", false},
  };
  for (const auto& c : cases) {
    if (c.ok) {
      EXPECT_EQ(AnyBase64(c.text), bytes) << c.text;
    } else {
      EXPECT_THROW(AnyBase64(c.text), json::DecodeError) << c.text;
    }
  }
  EXPECT_THROW(AnyBase64(42), json::DecodeError);
  EXPECT_EQ(AnyBase64(std::string(4096, 'A')).size(), 3072u);
  EXPECT_THROW(AnyBase64(std::string(4097, 'A')), json::DecodeError);
}

TEST(OwnerKey, AccountKeyForm) {
  sharing::testing::TestKey key;
  Bytes off_curve = key.Public();
  off_curve[64] ^= 1;
  Bytes compressed(key.Public().begin(), key.Public().begin() + 33);
  compressed[0] = 2 + (key.Public()[64] & 1);
  Bytes third = key.Public();
  third[0] = 3;
  EXPECT_TRUE(ValidAccountKey(key.Public()));
  for (const Bytes& bad : {off_curve, compressed, third, Bytes(64, 4), Bytes{}}) EXPECT_FALSE(ValidAccountKey(bad));
  EXPECT_TRUE(ValidAccountId("A-z_09"));
  EXPECT_TRUE(ValidAccountId(std::string(128, 'a')));
  for (const char* bad : {"", "a b", "a/b", "é"}) EXPECT_FALSE(ValidAccountId(bad)) << bad;
  EXPECT_FALSE(ValidAccountId(std::string(129, 'a')));
}

TEST(OwnerKey, CredentialsCountOnlyWhileADeviceKeyIsPublished) {
  sharing::testing::TestKey device, account, other;
  OwnerKeys keys;
  keys.PublishAccount(std::make_shared<const OwnerAccount>(OwnerAccount{account.Public(), "acct"}));
  EXPECT_EQ(keys.Of(account.Public()), Credential::kNone);
  keys.PublishDevice(std::make_shared<const Bytes>(device.Public()));
  EXPECT_EQ(keys.Of(device.Public()), Credential::kDevice);
  EXPECT_EQ(keys.Of(account.Public()), Credential::kAccount);
  EXPECT_EQ(keys.Of(other.Public()), Credential::kNone);
  EXPECT_EQ(keys.Of(Bytes(device.Public().begin(), device.Public().end() - 1)), Credential::kNone);
  EXPECT_EQ(keys.Of({}), Credential::kNone);
}

}  // namespace
}  // namespace tavrel::worker
