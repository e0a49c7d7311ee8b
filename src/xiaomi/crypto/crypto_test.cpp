#include "xiaomi/crypto/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <memory>
#include <string>

#include "base/encoding.h"
#include "base/error.h"

namespace tavrel::xiaomi::crypto {
namespace {

using base::Bytes;

Bytes Hex(std::string_view text) { return *base::HexDecode(text); }
std::string Hex(std::span<const uint8_t> b) { return base::HexEncode(b); }

// RFC 7748 section 6.1 and the NaCl box precomputation of the same pair
// (Alice's private key, Bob's public key).
constexpr std::string_view kAlicePrivate = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr std::string_view kAlicePublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr std::string_view kBobPrivate = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
constexpr std::string_view kBobPublic = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
constexpr std::string_view kX25519Shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
constexpr std::string_view kBoxFirstKey = "1b27556473e985d462cd51197a9a46c76009549eac6474f206c4ee0844f68389";

// OpenSSL's X25519, then HSalsa20 over an all-zero input: the same shared key
// composed by another library, so one misreading cannot pass on both sides.
Bytes OpenSslSharedKey(std::string_view private_hex, std::string_view public_hex) {
  const Bytes priv = Hex(private_hex);
  const Bytes pub = Hex(public_hex);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> mine(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> theirs(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(mine.get(), nullptr),
                                                                 EVP_PKEY_CTX_free);
  Bytes secret(32);
  size_t len = secret.size();
  EXPECT_EQ(EVP_PKEY_derive_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()), 1);
  EXPECT_EQ(EVP_PKEY_derive(ctx.get(), secret.data(), &len), 1);
  Bytes key(32);
  const uint8_t zero[16] = {};
  crypto_core_hsalsa20(key.data(), zero, secret.data(), nullptr);
  return key;
}

// OpenSSL's ChaCha20: its 16-byte IV is the 32-bit little-endian counter
// followed by the 12-byte nonce.
Bytes OpenSslChaCha(std::span<const uint8_t> in, std::span<const uint8_t> key, std::span<const uint8_t> nonce12,
                    uint32_t counter) {
  uint8_t iv[16] = {static_cast<uint8_t>(counter), static_cast<uint8_t>(counter >> 8),
                    static_cast<uint8_t>(counter >> 16), static_cast<uint8_t>(counter >> 24)};
  std::copy(nonce12.begin(), nonce12.end(), iv + 4);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_chacha20(), nullptr, key.data(), iv), 1);
  Bytes out(in.size());
  int len = 0;
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size())), 1);
  return out;
}

TEST(CalcSharedKey, MatchesTheNaClBoxVectorAndOpenSsl) {
  const SecretKey key = CalcSharedKey(kBobPublic, kAlicePrivate);
  EXPECT_EQ(Hex(key.bytes()), kBoxFirstKey);
  // The other side of the exchange derives the same key.
  EXPECT_EQ(Hex(CalcSharedKey(kAlicePublic, kBobPrivate).bytes()), kBoxFirstKey);
  EXPECT_EQ(Hex(OpenSslSharedKey(kAlicePrivate, kBobPublic)), kBoxFirstKey);
  // HSalsa20 over RFC 7748's X25519 result is the same key.
  Bytes from_rfc(32);
  const uint8_t zero[16] = {};
  crypto_core_hsalsa20(from_rfc.data(), zero, Hex(kX25519Shared).data(), nullptr);
  EXPECT_EQ(Hex(from_rfc), kBoxFirstKey);
}

TEST(CalcSharedKey, ReadsHexAsCamerasSendIt) {
  struct Case {
    std::string name;
    std::string priv;
    bool ok;
  };
  const std::string upper = [] {
    std::string s(kAlicePrivate);
    for (auto& c : s) c = static_cast<char>(std::toupper(c));
    return s;
  }();
  const Case cases[] = {
      {"upper case", upper, true},
      {"62 digits", std::string(kAlicePrivate.substr(0, 62)), true},
      {"odd length", std::string(kAlicePrivate.substr(0, 63)), false},
      {"non-hex digit", "zz" + std::string(kAlicePrivate.substr(2)), false},
      {"66 digits", std::string(kAlicePrivate) + "00", false},
      {"blank inside", " " + std::string(kAlicePrivate.substr(1)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.ok) {
      EXPECT_THROW(CalcSharedKey(kBobPublic, c.priv), Error);
      EXPECT_THROW(CalcSharedKey(c.priv, kAlicePrivate), Error);
      continue;
    }
    EXPECT_NO_THROW(CalcSharedKey(kBobPublic, c.priv));
  }
  // 62 digits are 31 bytes followed by one zero byte.
  const std::string padded = std::string(kAlicePrivate.substr(0, 62)) + "00";
  EXPECT_EQ(Hex(CalcSharedKey(kBobPublic, kAlicePrivate.substr(0, 62)).bytes()),
            Hex(CalcSharedKey(kBobPublic, padded).bytes()));
  EXPECT_EQ(Hex(CalcSharedKey(kBobPublic, upper).bytes()), kBoxFirstKey);
  // An all-zero public key has no shared key.
  EXPECT_THROW(CalcSharedKey(std::string(64, '0'), kAlicePrivate), Error);
}

TEST(GenerateKey, GivesAWorkingFreshPair) {
  const KeyPair a = GenerateKey();
  const KeyPair b = GenerateKey();
  EXPECT_NE(Hex(a.public_key), Hex(b.public_key));
  Key derived;
  crypto_scalarmult_base(derived.data(), a.private_key.bytes().data());
  EXPECT_EQ(Hex(derived), Hex(a.public_key));
  EXPECT_EQ(Hex(CalcSharedKey(Hex(b.public_key), Hex(a.private_key.bytes())).bytes()),
            Hex(CalcSharedKey(Hex(a.public_key), Hex(b.private_key.bytes())).bytes()));
}

// RFC 8439 section 2.4.2 runs from counter 1; with counter 0 the first block
// of key stream comes first, so 64 leading zero bytes decode to block 0
// (RFC 8439 A.1 vector 1 for the zero key) and the rest to the RFC's text.
TEST(DecodeNonce, MatchesRfc8439) {
  const Bytes key = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const Bytes nonce8 = Hex("0000004a00000000");
  const std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.";
  Bytes in(64, 0);
  in.insert(in.end(), plain.begin(), plain.end());
  const Bytes out = DecodeNonce(in, nonce8, key);
  EXPECT_EQ(Hex(std::span(out).subspan(64)),
            "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b357163"
            "9d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab77937365af90bb"
            "f74a35be6b40b8eedf2785e42874d");
  const Bytes zero_key(32, 0);
  EXPECT_EQ(Hex(DecodeNonce(Bytes(64, 0), Bytes(8, 0), zero_key)),
            "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d7724e03fb8d84a37"
            "6a43b8f41518a11cc387b669b2ee6586");
}

TEST(Encode, RoundTripsAndAgreesWithOpenSsl) {
  const SecretKey key = CalcSharedKey(kBobPublic, kAlicePrivate);
  for (size_t size : {0u, 1u, 63u, 64u, 65u, 1200u}) {
    SCOPED_TRACE(size);
    Bytes plain(size);
    for (size_t i = 0; i < size; ++i) plain[i] = static_cast<uint8_t>(i * 7);
    const Bytes sealed = Encode(plain, key.bytes());
    ASSERT_EQ(sealed.size(), size + kNonceSize);
    const auto nonce = std::span(sealed).first(kNonceSize);
    const auto body = std::span(sealed).subspan(kNonceSize);
    EXPECT_EQ(DecodeNonce(body, nonce, key.bytes()), plain);
    Bytes nonce12(4, 0);
    nonce12.insert(nonce12.end(), nonce.begin(), nonce.end());
    EXPECT_EQ(OpenSslChaCha(body, key.bytes(), nonce12, 0), plain);
  }
}

TEST(Encode, UsesAFreshNonceEveryTime) {
  const SecretKey key = CalcSharedKey(kBobPublic, kAlicePrivate);
  const Bytes plain(32, 0x55);
  const Bytes a = Encode(plain, key.bytes());
  const Bytes b = Encode(plain, key.bytes());
  EXPECT_NE(Bytes(a.begin(), a.begin() + 8), Bytes(b.begin(), b.begin() + 8));
  EXPECT_NE(Bytes(a.begin() + 8, a.end()), Bytes(b.begin() + 8, b.end()));
}

TEST(DecodeNonce, PadsAShortNonceWithZerosAndRestartsTheStream) {
  const SecretKey key = CalcSharedKey(kBobPublic, kAlicePrivate);
  const Bytes block(16, 0xA5);
  EXPECT_EQ(DecodeNonce(block, Hex("0102"), key.bytes()), DecodeNonce(block, Hex("0102000000000000"), key.bytes()));
  // Each call starts at counter 0: two separate blocks decode alike.
  EXPECT_EQ(DecodeNonce(block, Hex("0102"), key.bytes()), DecodeNonce(block, Hex("0102"), key.bytes()));
}

TEST(Cipher, RefusesKeysOfAnotherLength) {
  const Bytes short_key(31, 1);
  EXPECT_THROW(Encode(Bytes(4), short_key), Error);
  EXPECT_THROW(DecodeNonce(Bytes(4), Bytes(8), Bytes(33, 1)), Error);
}

}  // namespace
}  // namespace tavrel::xiaomi::crypto
