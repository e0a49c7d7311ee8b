#include "vision/gallery/names.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "vision/gallery/errors.h"
#include "vision/gallery/keyset.h"
#include "vision/gallery/labels.h"

namespace tavrel::gallery {
namespace {

TEST(CleanName, TrimsAndRefusesBadNames) {
  EXPECT_EQ(CleanName("  Ann \t"), "Ann");
  EXPECT_EQ(CleanName("\u00a0\u3000Zoë\u2003"), "Zoë");  // Unicode spaces
  EXPECT_EQ(CleanName(std::string(200, 'a')), std::string(200, 'a'));
  // 100 two-byte letters are 200 bytes; one more is refused, never cut.
  std::string two_byte;
  for (int i = 0; i < 100; ++i) two_byte += "é";
  EXPECT_EQ(CleanName(two_byte), two_byte);
  struct Case {
    const char* what;
    std::string name;
  } bad[] = {{"empty", ""},
             {"spaces only", " \t\u3000 "},
             {"201 bytes", std::string(201, 'a')},
             {"201 bytes of two-byte letters", two_byte + "a"},
             {"NUL", std::string("a\0b", 3)},
             {"invalid UTF-8", "a\xff"},
             {"cut sequence", "a\xc3"}};
  for (const auto& c : bad) {
    try {
      CleanName(c.name);
      ADD_FAILURE() << c.what;
    } catch (const Error& e) {
      EXPECT_TRUE(e.Is(kErrInvalid)) << c.what;
      EXPECT_STREQ(e.what(), "gallery: invalid argument: name") << c.what;
    }
  }
}

TEST(CaseMapping, LowersAndFoldsByCodePoint) {
  EXPECT_EQ(LowerSimple("İ"), "i");  // simple mapping: one code point
  EXPECT_EQ(LowerSimple("ÄÖÜ"), "äöü");
  EXPECT_EQ(LowerSimple("ΣΑΣ"), "σασ");  // simple mapping: no final sigma
  EXPECT_EQ(FoldSimple("ΣΑς"), "σασ");
  EXPECT_EQ(FoldSimple("Straße"), "straße");  // simple folding keeps ß
  EXPECT_EQ(FoldSimple("FAMILY"), FoldSimple("family"));
}

// The MACs of non-ASCII group names under a fixed key: stored MACs must not
// change when the Unicode library does. The first three were computed
// independently with python3-cryptography (HKDF, HMAC) over the lower-cased
// bytes.
TEST(CaseMapping, GroupNameMacsArePinned) {
  Sealer check;
  auto keys = Keyset::Derive(base::Bytes(32, 1), base::Bytes(32, 2), check);
  auto mac = [&](std::string_view name) {
    std::string lower = LowerSimple(name);
    return base::HexEncode(
        keys->MacOf(labels::kGroupNameMac, {reinterpret_cast<const uint8_t*>(lower.data()), lower.size()}));
  };
  struct Case {
    const char* name;
    const char* mac;
  } cases[] = {
      {"Familie Müller", "afe0c9380a92223fa5a8f325b6c601f29107f52348461ff723b481d97df2f311"},
      {"ΟΙΚΟΓΈΝΕΙΑ", "d9440e01ffc2f5be4b8243dd377770f1b9a75c7d357b8f6216f5166d72feb90f"},
      {"İstanbul", "a7e9d16188c9944595570c17a5b5c420d471889d11f8ba3d4b4ea8604a4f28d4"},
      {"Ǆemal", "e2593e03822af76eb48475fca077c031a6e8c528a634a0638291d3afb6782e77"},
  };
  for (const auto& c : cases) EXPECT_EQ(mac(c.name), c.mac) << c.name;
}

}  // namespace
}  // namespace tavrel::gallery
