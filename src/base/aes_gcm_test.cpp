#include "base/aes_gcm.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace tavrel::base {
namespace {

const Bytes kKey(32, 3);

TEST(AesGcm, OpensOnlyWhatItSealedUnderTheSameKeyAndData) {
  const Bytes plain = {1, 2, 3, 4, 5};
  const Bytes aad = {9, 9};
  const Bytes sealed = SealAesGcm(kKey, plain, aad);
  ASSERT_EQ(sealed.size(), kGcmNonceBytes + plain.size() + kGcmTagBytes);
  EXPECT_NE(SealAesGcm(kKey, plain, aad), sealed);  // fresh nonces
  EXPECT_EQ(OpenAesGcm(kKey, sealed, aad), plain);
  EXPECT_EQ(OpenAesGcm(kKey, SealAesGcm(kKey, {}, {}), {}), Bytes{});

  struct Case {
    const char* what;
    Bytes key, sealed, aad;
  } refused[] = {
      {"other key", Bytes(32, 4), sealed, aad},
      {"other data", kKey, sealed, Bytes{9}},
      {"changed text", kKey, [&] { Bytes b = sealed; b[kGcmNonceBytes] ^= 1; return b; }(), aad},
      {"changed tag", kKey, [&] { Bytes b = sealed; b.back() ^= 1; return b; }(), aad},
      {"too short", kKey, Bytes(sealed.begin(), sealed.begin() + kGcmNonceBytes + kGcmTagBytes - 1), aad},
      {"short key", Bytes(31, 3), sealed, aad},
  };
  for (const auto& c : refused) EXPECT_FALSE(OpenAesGcm(c.key, c.sealed, c.aad)) << c.what;
  EXPECT_THROW(SealAesGcm(Bytes(16, 1), plain, aad), Error);
}

}  // namespace
}  // namespace tavrel::base
