#include "checkin/sealer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "checkin/errors.h"
#include "checkin/labels.h"

namespace tavrel::checkin {
namespace {

const base::Bytes kKey(32, 0x42);

// The sentinel Open threw, or nullptr when it opened.
template <class S>
const Sentinel* OpenFault(S&& s, std::string_view field, std::string_view id, std::string_view sealed) {
  try {
    s.Open(field, id, sealed);
    return nullptr;
  } catch (const Error& e) {
    return e.sentinel();
  }
}

TEST(SealerTest, OpensWhatItSealedUnderTheSameFieldAndRecord) {
  Sealer s(kKey);
  // One opener in place over all of them: each text is whole whatever the
  // length of the one before.
  Sealer::Opener opener(s);
  for (const std::string& plain :
       std::vector<std::string>{"Anna Example", "", std::string(5000, 'x'), std::string("a\0b", 3)}) {
    const std::string sealed = s.Seal(kLabelMemberExternalID, "grp_family/per_0123456789abcdef", plain);
    ASSERT_TRUE(sealed.starts_with("v1.")) << sealed;
    EXPECT_EQ(sealed.find('='), std::string::npos) << "no padding";
    EXPECT_EQ(s.Open(kLabelMemberExternalID, "grp_family/per_0123456789abcdef", sealed), plain);
    EXPECT_EQ(opener.OpenInPlace(kLabelMemberExternalID, "grp_family/per_0123456789abcdef", sealed), plain);
  }
}

TEST(SealerTest, TwoSealsOfOneTextDiffer) {
  Sealer s(kKey);
  EXPECT_NE(s.Seal(kLabelCheckinName, "chk_1", "Anna"), s.Seal(kLabelCheckinName, "chk_1", "Anna"));
}

TEST(SealerTest, RefusesValuesThatDoNotBelong) {
  Sealer s(kKey);
  const std::string sealed = s.Seal(kLabelCheckinName, "chk_1", "Anna");
  std::string flipped = sealed;
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  const std::string body = sealed.substr(3);
  struct Case {
    const char* what;
    std::string field, id, text;
    const Sentinel* want;
  };
  const Case cases[] = {
      {"another record", kLabelCheckinName, "chk_2", sealed, &kErrDamaged},
      {"another field", kLabelPendingName, "chk_1", sealed, &kErrDamaged},
      {"field and id run together", "checkin.person_namec", "hk_1", sealed, &kErrDamaged},
      {"no v1.", kLabelCheckinName, "chk_1", body, &kErrNotSealed},
      {"plain text", kLabelCheckinName, "chk_1", "Anna", &kErrNotSealed},
      {"empty", kLabelCheckinName, "chk_1", "", &kErrNotSealed},
      {"v2.", kLabelCheckinName, "chk_1", "v2." + body, &kErrNotSealed},
      {"a changed byte", kLabelCheckinName, "chk_1", flipped, &kErrDamaged},
      {"cut short", kLabelCheckinName, "chk_1", sealed.substr(0, sealed.size() - 4), &kErrDamaged},
      {"shorter than a nonce", kLabelCheckinName, "chk_1", "v1.AAAA", &kErrDamaged},
      {"v1. alone", kLabelCheckinName, "chk_1", "v1.", &kErrDamaged},
      {"not base64", kLabelCheckinName, "chk_1", "v1.@@@@####", &kErrDamaged},
      {"padded", kLabelCheckinName, "chk_1", sealed + "==", &kErrDamaged},
  };
  for (const Case& c : cases) EXPECT_EQ(OpenFault(s, c.field, c.id, c.text), c.want) << c.what;
  // One opener over the same values in a row, each after a value that
  // opened: each is refused as alone, and a refusal leaves the next open.
  Sealer::Opener opener(s);
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      EXPECT_EQ(opener.Open(kLabelCheckinName, "chk_1", sealed), "Anna");
      EXPECT_EQ(OpenFault(opener, c.field, c.id, c.text), c.want) << c.what;
    }
  }
}

TEST(SealerTest, AnotherKeyDoesNotOpen) {
  const std::string sealed = Sealer(kKey).Seal(kLabelCheckinName, "chk_1", "Anna");
  EXPECT_EQ(OpenFault(Sealer(base::Bytes(32, 0x43)), kLabelCheckinName, "chk_1", sealed), &kErrDamaged);
}

TEST(SealerTest, RefusesKeysOfAnotherLength) {
  for (size_t n : {0, 16, 31, 33, 64}) {
    try {
      Sealer s(base::Bytes(n, 1));
      ADD_FAILURE() << n << " bytes accepted";
    } catch (const Error& e) {
      EXPECT_TRUE(e.Is(kErrKeySize)) << n;
      EXPECT_STREQ(e.what(), "checkin: gallery key must be 32 bytes");
    }
  }
}

TEST(SealerTest, MemberRecordIDJoinsGroupAndPerson) {
  EXPECT_EQ(MemberRecordID("grp_family", "per_0123456789abcdef"), "grp_family/per_0123456789abcdef");
}

}  // namespace
}  // namespace tavrel::checkin
