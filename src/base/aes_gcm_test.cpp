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
      {"changed text", kKey,
       [&] {
         Bytes b = sealed;
         b[kGcmNonceBytes] ^= 1;
         return b;
       }(),
       aad},
      {"changed tag", kKey,
       [&] {
         Bytes b = sealed;
         b.back() ^= 1;
         return b;
       }(),
       aad},
      {"too short", kKey, Bytes(sealed.begin(), sealed.begin() + kGcmNonceBytes + kGcmTagBytes - 1), aad},
      {"short key", Bytes(31, 3), sealed, aad},
  };
  for (const auto& c : refused) EXPECT_FALSE(OpenAesGcm(c.key, c.sealed, c.aad)) << c.what;
  EXPECT_THROW(SealAesGcm(Bytes(16, 1), plain, aad), Error);
}

// One opener over a run of values: each opens or is refused as OpenAesGcm
// decides, whatever came before it (a refused value, another length, data
// or none), also into one buffer reused over the run.
TEST(AesGcm, OneOpenerOpensARunAsEachAlone) {
  struct Value {
    Bytes plain, aad;
  } values[] = {{{1, 2, 3}, {7}}, {{}, {}}, {Bytes(100, 5), {}}, {{4}, {1, 2, 3, 4}}, {Bytes(17, 9), {0}}};
  AesGcmOpener opener(kKey);
  Bytes kept(64, 0xaa);
  for (int round = 0; round < 2; ++round) {
    for (const Value& v : values) {
      Bytes sealed = SealAesGcm(kKey, v.plain, v.aad);
      Bytes changed = sealed;
      changed[changed.size() / 2] ^= 0x40;
      Bytes other_aad = v.aad;
      other_aad.push_back(1);
      EXPECT_FALSE(opener.Open(changed, v.aad));
      EXPECT_FALSE(opener.Open(sealed, other_aad));
      EXPECT_FALSE(opener.Open(SealAesGcm(Bytes(32, 4), v.plain, v.aad), v.aad));
      EXPECT_EQ(opener.Open(sealed, v.aad), v.plain);
      EXPECT_FALSE(opener.Open({sealed.data(), kGcmNonceBytes + kGcmTagBytes - 1}, v.aad));
      EXPECT_TRUE(opener.OpenInto(sealed, v.aad, kept));
      EXPECT_EQ(kept, v.plain);
      EXPECT_FALSE(opener.OpenInto(changed, v.aad, kept));
      EXPECT_TRUE(kept.empty());
      EXPECT_TRUE(opener.OpenInto(sealed, v.aad, kept));
      EXPECT_FALSE(opener.OpenInto({sealed.data(), kGcmNonceBytes + kGcmTagBytes - 1}, v.aad, kept));
      EXPECT_TRUE(kept.empty());
    }
  }
  EXPECT_THROW(AesGcmOpener(Bytes(31, 3)), Error);
}

Bytes Hex(const char* text) { return *HexDecode(text); }

// McGrew and Viega, "The Galois/Counter Mode of Operation", test cases 13, 14
// and 16 (AES-256, 96-bit IV), laid out as nonce ‖ ciphertext ‖ tag.
TEST(AesGcm, OpensThePublishedVectors) {
  struct Case {
    const char *key, *nonce, *plain, *aad, *cipher, *tag;
  } cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "", "",
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de65"
       "7ba637b39",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0"
       "a"
       "bcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const Case& c : cases) {
    Bytes sealed = Hex(c.nonce);
    for (const char* part : {c.cipher, c.tag}) {
      Bytes b = Hex(part);
      sealed.insert(sealed.end(), b.begin(), b.end());
    }
    EXPECT_EQ(OpenAesGcm(Hex(c.key), sealed, Hex(c.aad)), Hex(c.plain)) << c.tag;
  }
}

}  // namespace
}  // namespace tavrel::base
