#include "pairing/seal.h"

#include <gtest/gtest.h>

namespace tavrel::pairing {
namespace {

using base::AsBytes;

TEST(Seal, DeriveKeysDiffersPerDirectionAndIsStable) {
  base::Bytes secret(32, 9), salt(16, 1);
  PairingKeys k = DeriveKeys(secret, salt);
  EXPECT_NE(k.app, k.worker);
  PairingKeys again = DeriveKeys(secret, salt);
  EXPECT_EQ(k.app, again.app);
  EXPECT_EQ(k.worker, again.worker);
  base::Bytes other_salt(16, 2);
  EXPECT_NE(DeriveKeys(secret, other_salt).app, k.app);
}

TEST(Seal, RoundTripAndRefusals) {
  PairingKeys k = DeriveKeys(base::Bytes(32, 5), base::Bytes(16, 6));
  base::Bytes session(16, 6);
  base::Bytes sealed = Seal(k.app, session, AsBytes("{\"device_name\":\"phone\"}"));
  EXPECT_EQ(sealed.size(), 23u + kTagSize);
  EXPECT_EQ(base::AsText(Open(k.app, session, sealed)), "{\"device_name\":\"phone\"}");

  base::Bytes flipped = sealed;
  flipped[3] ^= 1;
  base::Bytes other_ad(16, 7);
  struct Case {
    const char* name;
    const Key& key;
    base::Bytes ad;
    base::Bytes box;
  } cases[] = {
      {"wrong key", k.worker, session, sealed},
      {"wrong additional data", k.app, other_ad, sealed},
      {"no additional data", k.app, {}, sealed},
      {"altered", k.app, session, flipped},
      {"short box", k.app, session, base::Bytes(sealed.begin(), sealed.begin() + 15)},
      {"empty", k.app, session, {}},
      {"truncated tag", k.app, session, base::Bytes(sealed.begin(), sealed.end() - 1)},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    try {
      Open(tc.key, tc.ad, tc.box);
      ADD_FAILURE() << "opened";
    } catch (const Error& e) {
      EXPECT_TRUE(e.Is(kBadBox)) << e.what();
    }
  }
}

TEST(Seal, EmptyPlaintextIsJustTheTag) {
  Key key{};
  key[0] = 1;
  base::Bytes ad = {1, 2, 3};
  base::Bytes sealed = Seal(key, ad, {});
  ASSERT_EQ(sealed.size(), kTagSize);
  EXPECT_TRUE(Open(key, ad, sealed).empty());
  EXPECT_THROW(Open(key, base::Bytes{1, 2}, sealed), Error);
}

}  // namespace
}  // namespace tavrel::pairing
