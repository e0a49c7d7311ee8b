// An independent reader of the sealed layout (sealer_testing.h) opens a
// value from the key, the label and the layout documented in sealer.h.
#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "base/process.h"
#include "checkin/labels.h"
#include "checkin/sealer.h"
#include "checkin/sealer_testing.h"

namespace tavrel::checkin {
namespace {

using testing::kPythonOpen;

TEST(SealerPeerTest, Python3CryptographyOpensASealedField) {
  base::Bytes key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  const Sealer s(key);
  const std::string record = MemberRecordID("grp_0123456789abcdef", "per_fedcba9876543210");
  const std::string plain = "EMP-00042 \xc3\xa9";
  const std::string sealed = s.Seal(kLabelMemberExternalID, record, plain);
  const auto r = base::RunProcess(
      {"/usr/bin/python3", "-c", kPythonOpen, base::HexEncode(key), kLabelMemberExternalID, record, sealed}, {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(base::AsText(r.out), plain);

  // The same reader refuses the value under another record id.
  const auto other =
      base::RunProcess({"/usr/bin/python3", "-c", kPythonOpen, base::HexEncode(key), kLabelMemberExternalID,
                        MemberRecordID("grp_0123456789abcdef", "per_0000000000000000"), sealed},
                       {});
  EXPECT_NE(other.exit_code, 0);
}

}  // namespace
}  // namespace tavrel::checkin
