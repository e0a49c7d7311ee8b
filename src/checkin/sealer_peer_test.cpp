// An independent reader of the sealed layout: python3-cryptography opens a
// value from the key, the label and the layout documented in sealer.h.
#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "base/process.h"
#include "checkin/labels.h"
#include "checkin/sealer.h"

namespace tavrel::checkin {
namespace {

constexpr char kOpen[] = R"(
import base64, hashlib, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key, field, record, sealed = bytes.fromhex(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
assert sealed.startswith("v1.")
body = sealed[3:]
raw = base64.b64decode(body + "=" * (-len(body) % 4), validate=True)
cipher_key = hashlib.sha256(b"tavrel checkin seal v01\x00" + key).digest()
aad = field.encode() + b"\x00" + record.encode()
sys.stdout.write(AESGCM(cipher_key).decrypt(raw[:12], raw[12:], aad).decode())
)";

TEST(SealerPeerTest, Python3CryptographyOpensASealedField) {
  base::Bytes key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  const Sealer s(key);
  const std::string record = MemberRecordID("grp_0123456789abcdef", "per_fedcba9876543210");
  const std::string plain = "EMP-00042 \xc3\xa9";
  const std::string sealed = s.Seal(kLabelMemberExternalID, record, plain);
  const auto r = base::RunProcess(
      {"/usr/bin/python3", "-c", kOpen, base::HexEncode(key), kLabelMemberExternalID, record, sealed}, {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(base::AsText(r.out), plain);

  // The same reader refuses the value under another record id.
  const auto other = base::RunProcess({"/usr/bin/python3", "-c", kOpen, base::HexEncode(key), kLabelMemberExternalID,
                                       MemberRecordID("grp_0123456789abcdef", "per_0000000000000000"), sealed},
                                      {});
  EXPECT_NE(other.exit_code, 0);
}

}  // namespace
}  // namespace tavrel::checkin
