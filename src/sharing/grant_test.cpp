#include "sharing/grant.h"

#include <gtest/gtest.h>

#include <functional>

#include "sharing/signature.h"
#include "sharing/test_signer.h"

namespace tavrel::sharing {
namespace {

using base::Bytes;
using testing::OpensslKey;
using testing::TestKey;

const std::string kWorker = "0123456789abcdef0123456789abcdef";

Grant ValidGrant(const Bytes& account_key) {
  Grant g;
  g.id = "gr_1";
  g.version = 3;
  g.worker_id = kWorker;
  g.account_id = "acct-42";
  g.account_key = account_key;
  g.cameras = {"1034567", "rtsp:front_door"};
  g.groups = {"cg_00112233445566ff"};
  g.perms = {"live", "names", "people", "playback"};
  g.not_after = 1'800'000'000;
  g.schedule = "22:00-06:00/67";
  g.issued_at = 1'700'000'000;
  return g;
}

std::string Token(const Bytes& body, const Bytes& sig) {
  Bytes all = body;
  all.insert(all.end(), sig.begin(), sig.end());
  return base::Base64UrlEncode(all);
}

template <typename F>
void ExpectError(const Sentinel& want, F&& f, const std::string& what) {
  try {
    f();
    ADD_FAILURE() << what << ": accepted";
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(want)) << what << ": " << e.what();
  }
}

// A body written field by field with no checks, to build documents the
// hub's encoder would refuse.
class RawBody {
 public:
  explicit RawBody(std::string_view magic) { out.assign(magic.begin(), magic.end()); }
  RawBody& U16(uint16_t v) { return Be(v, 2); }
  RawBody& U32(uint32_t v) { return Be(v, 4); }
  RawBody& U64(uint64_t v) { return Be(v, 8); }
  RawBody& Str(std::string_view s) {
    U16(static_cast<uint16_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
    return *this;
  }
  RawBody& List(const std::vector<std::string>& l) {
    U16(static_cast<uint16_t>(l.size()));
    for (auto& s : l) Str(s);
    return *this;
  }
  Bytes out;

 private:
  RawBody& Be(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
};

// The grant's fields in wire order, with the number fields given raw.
Bytes RawGrant(const Grant& g, uint64_t not_after, uint64_t issued_at, std::optional<uint16_t> camera_count = {}) {
  RawBody b("tavrel-grant-v1\n");
  b.Str(g.id).U32(g.version).Str(g.worker_id).Str(g.account_id).Str(base::AsText(g.account_key));
  if (camera_count) {
    b.U16(*camera_count);
    for (int i = 0; i < *camera_count; ++i) b.Str("cam" + std::to_string(100 + i));
  } else {
    b.List(g.cameras);
  }
  b.List(g.groups).List(g.perms).U64(not_after).Str(g.schedule).U64(issued_at);
  return b.out;
}

TEST(Grant, OpensslSignaturesInBothForms) {
  OpensslKey key;
  Grant g = ValidGrant(key.Public());
  Bytes body = g.Body();
  Bytes der = key.SignDer(body);
  for (const Bytes& sig : {der, testing::DerToRaw(der)}) {
    SCOPED_TRACE(sig.size());
    Grant back = ParseGrant(Token(body, sig), key.Public());
    EXPECT_EQ(back.id, g.id);
    EXPECT_EQ(back.version, 3u);
    EXPECT_EQ(back.worker_id, kWorker);
    EXPECT_EQ(back.account_id, g.account_id);
    EXPECT_EQ(back.account_key, key.Public());
    EXPECT_EQ(back.cameras, g.cameras);
    EXPECT_EQ(back.groups, g.groups);
    EXPECT_EQ(back.perms, g.perms);
    EXPECT_EQ(back.not_after, g.not_after);
    EXPECT_EQ(back.schedule, g.schedule);
    EXPECT_EQ(back.issued_at, g.issued_at);
    EXPECT_EQ(back.Body(), body);
  }
  // Another owner key does not verify it.
  OpensslKey other;
  ExpectError(kBadSignature, [&] { ParseGrant(Token(body, der), other.Public()); }, "other key");
}

TEST(Grant, BodyLayout) {
  TestKey key;
  Grant g = ValidGrant(key.Public());
  g.cameras = {"7"};
  g.groups = {};
  g.perms = {"live"};
  g.schedule = "";
  Bytes expected = RawBody("tavrel-grant-v1\n")
                       .Str("gr_1")
                       .U32(3)
                       .Str(kWorker)
                       .Str("acct-42")
                       .Str(base::AsText(key.Public()))
                       .List({"7"})
                       .List({})
                       .List({"live"})
                       .U64(1'800'000'000)
                       .Str("")
                       .U64(1'700'000'000)
                       .out;
  EXPECT_EQ(g.Body(), expected);
}

TEST(Grant, RulesRefusedOnEncodeAndParse) {
  TestKey key;
  Bytes off_curve = key.Public();
  off_curve[64] ^= 1;
  Bytes compressed(key.Public().begin(), key.Public().begin() + 33);
  compressed[0] = 2;
  struct Case {
    const char* name;
    std::function<void(Grant&)> change;
  } cases[] = {
      {"cameras out of order", [](Grant& g) { g.cameras = {"rtsp:b", "rtsp:a"}; }},
      {"camera twice", [](Grant& g) { g.cameras = {"rtsp:a", "rtsp:a"}; }},
      {"bad camera id", [](Grant& g) { g.cameras = {"Bad:x"}; }},
      {"65 cameras",
       [](Grant& g) {
         g.cameras.clear();
         for (int i = 100; i < 165; ++i) g.cameras.push_back("cam" + std::to_string(i));
       }},
      {"bad group", [](Grant& g) { g.groups = {"cg_00112233"}; }},
      {"no camera or group",
       [](Grant& g) {
         g.cameras.clear();
         g.groups.clear();
       }},
      {"people without names", [](Grant& g) { g.perms = {"live", "people"}; }},
      {"without live", [](Grant& g) { g.perms = {"names", "playback"}; }},
      {"unknown permission", [](Grant& g) { g.perms = {"admin", "live"}; }},
      {"permissions out of order", [](Grant& g) { g.perms = {"playback", "live"}; }},
      {"version 0", [](Grant& g) { g.version = 0; }},
      {"empty id", [](Grant& g) { g.id = ""; }},
      {"id with dot", [](Grant& g) { g.id = "a.b"; }},
      {"id of 65", [](Grant& g) { g.id = std::string(65, 'a'); }},
      {"upper-case worker", [](Grant& g) { g.worker_id = "0123456789ABCDEF0123456789abcdef"; }},
      {"account id of 129", [](Grant& g) { g.account_id = std::string(129, 'a'); }},
      {"negative not_after", [](Grant& g) { g.not_after = -1; }},
      {"negative issued_at", [](Grant& g) { g.issued_at = -5; }},
      {"bad schedule", [](Grant& g) { g.schedule = "24:00-06:00/1"; }},
      {"key off the curve", [&](Grant& g) { g.account_key = off_curve; }},
      {"compressed key", [&](Grant& g) { g.account_key = compressed; }},
  };
  for (const Case& tc : cases) {
    Grant g = ValidGrant(key.Public());
    tc.change(g);
    ExpectError(kMalformed, [&] { g.Body(); }, tc.name);
    // Signed as written, the hub still refuses to read it.
    if (g.not_after >= 0 && g.issued_at >= 0) {
      Bytes raw = RawGrant(g, static_cast<uint64_t>(g.not_after), static_cast<uint64_t>(g.issued_at));
      ExpectError(kMalformed, [&] { ParseGrant(Token(raw, key.SignRaw(raw)), key.Public()); }, tc.name);
    }
  }
}

TEST(Grant, SixtyFourCamerasAndOnlyAGroup) {
  TestKey key;
  Grant g = ValidGrant(key.Public());
  g.cameras.clear();
  for (int i = 100; i < 164; ++i) g.cameras.push_back("cam" + std::to_string(i));
  Bytes body = g.Body();
  EXPECT_EQ(ParseGrant(Token(body, key.SignDer(body)), key.Public()).cameras.size(), 64u);

  g.cameras.clear();
  g.perms = {"live"};
  body = g.Body();
  EXPECT_TRUE(ParseGrant(Token(body, key.SignDer(body)), key.Public()).cameras.empty());
}

TEST(Grant, MiHomePrefixCollapses) {
  TestKey key;
  Grant g = ValidGrant(key.Public());
  g.cameras = {"123456789", "mihome:123456789", "rtsp:cam"};
  Bytes body = g.Body();
  Grant back = ParseGrant(Token(body, key.SignRaw(body)), key.Public());
  EXPECT_EQ(back.cameras, (std::vector<std::string>{"123456789", "rtsp:cam"}));
}

TEST(Grant, NumberAndSizeLimits) {
  TestKey key;
  Grant g = ValidGrant(key.Public());
  const uint64_t two62 = uint64_t{1} << 62;

  Bytes at_limit = RawGrant(g, two62, 0);
  Grant back = ParseGrant(Token(at_limit, key.SignRaw(at_limit)), key.Public());
  EXPECT_EQ(back.not_after, static_cast<int64_t>(two62));

  struct Case {
    const char* name;
    Bytes body;
  } cases[] = {
      {"not_after 2^62+1", RawGrant(g, two62 + 1, 0)},
      {"issued_at with top bit", RawGrant(g, 0, uint64_t{1} << 63)},
      {"65 cameras counted", RawGrant(g, 0, 0, 65)},
  };
  for (const Case& tc : cases) {
    ExpectError(kMalformed, [&] { ParseGrant(Token(tc.body, key.SignRaw(tc.body)), key.Public()); }, tc.name);
  }

  Bytes body = g.Body();
  Bytes sig = key.SignDer(body);
  std::string token = Token(body, sig);
  // Cut inside the last field, and cut to the magic alone.
  ExpectError(kMalformed, [&] { ParseGrant(Token(Bytes(body.begin(), body.end() - 3), {}), key.Public()); },
              "short");
  ExpectError(kMalformed, [&] { ParseGrant(Token(Bytes(body.begin(), body.begin() + 16), {}), key.Public()); },
              "magic only");
  ExpectError(kMalformed, [&] { ParseGrant(token + "=", key.Public()); }, "padding");
  ExpectError(kMalformed, [&] { ParseGrant(token.substr(0, token.size() - 1) + "+", key.Public()); }, "alphabet");
  ExpectError(kMalformed, [&] { ParseGrant("", key.Public()); }, "empty");
  ExpectError(kMalformed, [&] { ParseRevocation(token, key.Public()); }, "grant as revocation");
  // A token over 16384 bytes is refused before its signature is looked at.
  Bytes big = body;
  big.resize(kMaxTokenBytes + 1, 0x30);
  ExpectError(kMalformed, [&] { ParseGrant(base::Base64UrlEncode(big), key.Public()); }, "too long");
  Bytes fits = body;
  fits.resize(kMaxTokenBytes, 0x30);
  ExpectError(kBadSignature, [&] { ParseGrant(base::Base64UrlEncode(fits), key.Public()); }, "at the limit");
}

TEST(Grant, SignatureForms) {
  TestKey key;
  Grant g = ValidGrant(key.Public());
  Bytes body = g.Body();
  ExpectError(kBadSignature, [&] { ParseGrant(Token(body, {}), key.Public()); }, "no signature");
  Bytes der = key.SignDer(body);
  Bytes trailing = der;
  trailing.push_back(0);
  ExpectError(kBadSignature, [&] { ParseGrant(Token(body, trailing), key.Public()); }, "DER with trailing byte");
  Bytes not_der = der;
  not_der[0] = 0x31;
  ExpectError(kBadSignature, [&] { ParseGrant(Token(body, not_der), key.Public()); }, "not DER");
  ExpectError(kBadSignature, [&] { ParseGrant(Token(body, der), Bytes(65, 4)); }, "key not a point");

  // A 64-byte signature whose r starts with 0x30 is still read as r || s.
  for (;;) {
    Bytes raw = key.SignRaw(body);
    if (raw[0] != 0x30) continue;
    EXPECT_NO_THROW(ParseGrant(Token(body, raw), key.Public()));
    break;
  }
}

TEST(Revocation, RoundTripAndRules) {
  OpensslKey key;
  Revocation r{"gr_1", 4, kWorker, 1'700'000'100};
  Bytes body = r.Body();
  EXPECT_EQ(body, RawBody("tavrel-revoke-v1\n").Str("gr_1").U32(4).Str(kWorker).U64(1'700'000'100).out);
  Bytes der = key.SignDer(body);
  for (const Bytes& sig : {der, testing::DerToRaw(der)}) {
    Revocation back = ParseRevocation(Token(body, sig), key.Public());
    EXPECT_EQ(back.id, "gr_1");
    EXPECT_EQ(back.version, 4u);
    EXPECT_EQ(back.worker_id, kWorker);
    EXPECT_EQ(back.issued_at, 1'700'000'100);
  }
  ExpectError(kMalformed, [&] { Revocation{"gr_1", 0, kWorker, 1}.Body(); }, "version 0");
  ExpectError(kMalformed, [&] { Revocation{"gr_1", 1, "abc", 1}.Body(); }, "worker");
  Bytes zero_version = RawBody("tavrel-revoke-v1\n").Str("gr_1").U32(0).Str(kWorker).U64(1).out;
  ExpectError(kMalformed, [&] { ParseRevocation(Token(zero_version, der), key.Public()); }, "version 0 parse");
  ExpectError(kBadSignature, [&] { ParseRevocation(Token(body, {}), key.Public()); }, "unsigned");
}

TEST(Signature, KeyChecks) {
  TestKey key;
  EXPECT_TRUE(ValidPublicKey(key.Public()));
  Bytes off = key.Public();
  off[40] ^= 0x10;
  EXPECT_FALSE(ValidPublicKey(off));
  EXPECT_FALSE(ValidPublicKey(Bytes(65, 0)));
  EXPECT_FALSE(ValidPublicKey(Bytes(key.Public().begin(), key.Public().end() - 1)));
  EXPECT_FALSE(ValidPublicKey({}));
}

}  // namespace
}  // namespace tavrel::sharing
