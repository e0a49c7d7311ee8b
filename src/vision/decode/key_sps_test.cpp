#include "vision/decode/key_sps.h"

#include <gtest/gtest.h>

#include "codec/hevc_reorder.h"

namespace tavrel::decode {
namespace {

// SPS units of x265 at 320x240: one declaring two reordered pictures, one
// declaring none.
const base::Bytes kReorderSps{0x00, 0x00, 0x00, 0x01, 0x42, 0x01, 0x01, 0x04, 0x08, 0x00, 0x00, 0x03,
                              0x00, 0x9e, 0x08, 0x00, 0x00, 0x03, 0x00, 0x00, 0x3c, 0x90, 0x01, 0x61,
                              0x00, 0x90, 0xb2, 0xca, 0xf2, 0x49, 0x95, 0xe0, 0x2d, 0xc0, 0x80, 0x80,
                              0x01, 0x00, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x03, 0x00, 0x0a, 0x08};
const base::Bytes kPlainSps{0x00, 0x00, 0x00, 0x01, 0x42, 0x01, 0x01, 0x04, 0x08, 0x00, 0x00, 0x03,
                            0x00, 0x9e, 0x08, 0x00, 0x00, 0x03, 0x00, 0x00, 0x3c, 0x90, 0x01, 0x61,
                            0x00, 0x90, 0xb2, 0xcb, 0xc9, 0x26, 0x57, 0x80, 0xb7, 0x02, 0x02, 0x00,
                            0x04, 0x00, 0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0x28, 0x20};

base::Bytes Join(std::initializer_list<base::Bytes> parts) {
  base::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const base::Bytes kVps{0, 0, 0, 1, 0x40, 0x01, 0x0c, 0x01};
const base::Bytes kCra{0, 0, 0, 1, 0x2a, 0x01, 0xaf, 0x09, 0x40};

// Whatever the shape, the result is NoReorderAu's and the note
// SpsOrderingOf's, again and again, and the second time in the same storage.
TEST(KeySpsTest, RewritesAsNoReorderAuDoesAndKeepsTheLastResult) {
  const base::Bytes& reorder = kReorderSps;
  const base::Bytes& plain = kPlainSps;
  const base::Bytes aus[] = {
      Join({kVps, reorder, kCra}),           // the usual key frame
      Join({kVps, reorder, kCra}),           // the same again: from the kept result
      Join({kVps, plain, kCra}),             // another SPS, already without reordering
      Join({kVps, reorder, kCra, reorder}),  // an SPS after the picture too
      Join({kCra}),                          // no SPS
      Join({kVps, reorder}),                 // no picture
  };
  KeySps k;
  for (const base::Bytes& au : aus) {
    base::Bytes buf = au;
    buf.reserve(au.size() + 64);
    const uint8_t* storage = buf.data();
    const base::Bytes want = codec::NoReorderAu(au);
    EXPECT_EQ(k.Rewrite(buf), want != au) << testing::PrintToString(au);
    EXPECT_EQ(buf, want);
    EXPECT_EQ(k.note(), codec::SpsOrderingOf(au));
    if (&au == &aus[1]) EXPECT_EQ(buf.data(), storage);  // nothing allocated
  }
}

}  // namespace
}  // namespace tavrel::decode
