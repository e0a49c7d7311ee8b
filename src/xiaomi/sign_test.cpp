#include "xiaomi/sign.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

namespace tavrel::xiaomi {
namespace {

const base::Bytes kSecurity = {1, 2, 3, 4, 5, 6, 7, 8};

TEST(Sign, NonceEndsInTheMinutesSince1970) {
  const base::Bytes a = GenNonce(60'000LL * 0x01020304 + 59'999), b = GenNonce(60'000LL * 0x01020304);
  ASSERT_EQ(a.size(), 12u);
  EXPECT_EQ(base::Bytes(a.begin() + 8, a.end()), (base::Bytes{1, 2, 3, 4}));
  EXPECT_NE(base::Bytes(a.begin(), a.begin() + 8), base::Bytes(b.begin(), b.begin() + 8));
}

TEST(Sign, SignedNonceIsSha256OfSecretAndNonce) {
  const base::Bytes nonce = {9, 9};
  base::Bytes joined = kSecurity;
  joined.insert(joined.end(), nonce.begin(), nonce.end());
  base::Bytes want(32);
  SHA256(joined.data(), joined.size(), want.data());
  EXPECT_EQ(GenSignedNonce(kSecurity, nonce), want);
}

TEST(Sign, CryptIsItsOwnInverseAndDropsTheFirstKeyStream) {
  const base::Bytes key = GenSignedNonce(kSecurity, GenNonce(0));
  const base::Bytes plain(50, 0);
  const base::Bytes once = Crypt(key, plain);
  EXPECT_NE(once, plain);
  EXPECT_EQ(Crypt(key, once), plain);
  // RC4 of "Key" over zeros begins EB 9F 77 81 (the published test vector);
  // dropping 1024 bytes must give something else.
  const base::Bytes rc4_key = {'K', 'e', 'y'};
  const base::Bytes stream = Crypt(rc4_key, base::Bytes(4, 0));
  EXPECT_NE(stream, (base::Bytes{0xEB, 0x9F, 0x77, 0x81}));
}

TEST(Sign, SignatureTextWithAndWithoutRc4Hash) {
  const base::Bytes key = {0xAA};
  struct Case {
    std::map<std::string, std::string> values;
    std::string text;
  } cases[] = {
      {{{"data", "{}"}}, "POST&/a/b&data={}&qg=="},
      {{{"data", "{}"}, {"rc4_hash__", "H"}}, "POST&/a/b&data={}&rc4_hash__=H&qg=="},
  };
  for (const auto& c : cases) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(c.text.data()), c.text.size(), digest);
    EXPECT_EQ(GenSignature64("POST", "/a/b", c.values, key), base::Base64Encode({digest, sizeof digest})) << c.text;
  }
}

TEST(Sign, TheSameDataSignsDifferentlyEachTime) {
  const auto a = SignForm("/p", R"({"x":1})", kSecurity, GenNonce(1));
  const auto b = SignForm("/p", R"({"x":1})", kSecurity, GenNonce(1));
  for (const char* key : {"_nonce", "data", "rc4_hash__", "signature"}) EXPECT_NE(a.at(key), b.at(key)) << key;
  EXPECT_EQ(a.size(), 4u);
  // The data decrypts with the signed nonce of the call's own nonce.
  const base::Bytes sn = GenSignedNonce(kSecurity, *base::Base64Decode(a.at("_nonce")));
  EXPECT_EQ(base::AsText(Crypt(sn, *base::Base64Decode(a.at("data")))), R"({"x":1})");
}

}  // namespace
}  // namespace tavrel::xiaomi
