#include "codec/repeated_headers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel::codec {
namespace {

// Each unit behind a 4-byte start code.
base::Bytes Au(std::initializer_list<std::vector<int>> units) {
  base::Bytes out;
  for (const auto& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

const std::vector<int> kSps264{0x67, 0x42, 0xc0, 0x1e};
const std::vector<int> kPps264{0x68, 0xce, 0x3c, 0x80};
const std::vector<int> kOtherSps264{0x67, 0x64, 0x00, 0x1f};
const std::vector<int> kAud264{0x09, 0xf0};
const std::vector<int> kSei264{0x06, 0x05, 0x01, 0x80};
const std::vector<int> kOtherSei264{0x06, 0x06, 0x01, 0x80};
const std::vector<int> kIdr264{0x65, 0x88, 0x84};
const std::vector<int> kIdr264Next{0x65, 0x08, 0x41};  // first_mb_in_slice > 0
const std::vector<int> kSlice264{0x41, 0x9a, 0x02};

const std::vector<int> kVps265{0x40, 0x01, 0x0c};
const std::vector<int> kSps265{0x42, 0x01, 0x01};
const std::vector<int> kPps265{0x44, 0x01, 0xc1};
const std::vector<int> kAud265{0x46, 0x01, 0x50};
const std::vector<int> kPrefixSei265{0x4e, 0x01, 0x05};
const std::vector<int> kOtherPrefixSei265{0x4e, 0x01, 0x06};
const std::vector<int> kSuffixSei265{0x50, 0x01, 0x84};
const std::vector<int> kCra265{0x2a, 0x01, 0xaf};
const std::vector<int> kCra265Next{0x2a, 0x01, 0x20};

TEST(RepeatedHeadersTest, DropsRepeatsAfterTheFirstPictureUnit) {
  struct Case {
    std::string name;
    Codec codec;
    base::Bytes in;
    base::Bytes want;
    size_t dropped;
  } cases[] = {
      {"H.264 sets before every slice", Codec::kH264,
       Au({kSps264, kPps264, kIdr264, kSps264, kPps264, kIdr264Next, kSps264, kPps264, kIdr264Next}),
       Au({kSps264, kPps264, kIdr264, kIdr264Next, kIdr264Next}), 4},
      {"H.264 delimiter after the slice", Codec::kH264, Au({kAud264, kSps264, kPps264, kSlice264, kAud264}),
       Au({kAud264, kSps264, kPps264, kSlice264}), 1},
      {"H.264 new SPS after a slice stays", Codec::kH264, Au({kSps264, kPps264, kIdr264, kOtherSps264, kIdr264Next}),
       Au({kSps264, kPps264, kIdr264, kOtherSps264, kIdr264Next}), 0},
      {"H.264 repeats before the picture stay", Codec::kH264, Au({kSps264, kSps264, kPps264, kIdr264}),
       Au({kSps264, kSps264, kPps264, kIdr264}), 0},
      {"H.264 new SEI after a slice stays", Codec::kH264, Au({kSps264, kPps264, kIdr264, kSei264, kIdr264Next}),
       Au({kSps264, kPps264, kIdr264, kSei264, kIdr264Next}), 0},
      {"H.264 SEI before every slice", Codec::kH264,
       Au({kSps264, kPps264, kSei264, kIdr264, kSei264, kIdr264Next, kSps264, kPps264, kSei264, kIdr264Next}),
       Au({kSps264, kPps264, kSei264, kIdr264, kIdr264Next, kIdr264Next}), 4},
      {"H.264 another SEI after a slice stays", Codec::kH264, Au({kSei264, kIdr264, kOtherSei264, kIdr264Next}),
       Au({kSei264, kIdr264, kOtherSei264, kIdr264Next}), 0},
      {"H.264 SEI repeated before the picture stays", Codec::kH264, Au({kSei264, kSei264, kIdr264}),
       Au({kSei264, kSei264, kIdr264}), 0},
      {"H.265 sets before every slice", Codec::kH265,
       Au({kAud265, kVps265, kSps265, kPps265, kCra265, kAud265, kVps265, kSps265, kPps265, kCra265Next}),
       Au({kAud265, kVps265, kSps265, kPps265, kCra265, kCra265Next}), 4},
      {"H.265 new prefix SEI between slices stays", Codec::kH265,
       Au({kVps265, kCra265, kPrefixSei265, kCra265Next}), Au({kVps265, kCra265, kPrefixSei265, kCra265Next}), 0},
      {"H.265 prefix SEI before every slice", Codec::kH265,
       Au({kVps265, kPrefixSei265, kCra265, kPrefixSei265, kCra265Next, kOtherPrefixSei265, kPrefixSei265,
           kCra265Next}),
       Au({kVps265, kPrefixSei265, kCra265, kCra265Next, kOtherPrefixSei265, kCra265Next}), 2},
      {"H.265 suffix SEI repeated stays", Codec::kH265,
       Au({kCra265, kSuffixSei265, kCra265Next, kSuffixSei265}),
       Au({kCra265, kSuffixSei265, kCra265Next, kSuffixSei265}), 0},
      // The two codecs number their units differently: an H.264 SPS header
      // byte is an H.265 slice's.
      {"codec decides the types", Codec::kH265, Au({kSps264, kPps264, kIdr264, kSps264}),
       Au({kSps264, kPps264, kIdr264, kSps264}), 0},
  };
  for (const Case& c : cases) {
    base::Bytes out{7};  // appended to, never cleared
    EXPECT_EQ(AppendWithoutRepeatedHeaders(c.codec, c.in, out), c.dropped) << c.name;
    base::Bytes want{7};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(out, want) << c.name;
  }
}

TEST(RepeatedHeadersTest, CopiesStartCodesAndPaddingAsTheyCame) {
  // A 3-byte start code, padding zeros after a set, bytes before the first
  // start code: the repeat that differs only in padding still goes.
  const base::Bytes in{0xaa, 0, 0, 1,    0x67, 0x42, 0, 0, 0, 0, 1, 0x65, 0x88,
                       0,    0, 1, 0x67, 0x42, 0,    0, 0, 0, 0, 1, 0x65, 0x08};
  const base::Bytes want{0xaa, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 0, 1, 0x65, 0x88, 0, 0, 0, 1, 0x65, 0x08};
  base::Bytes out;
  EXPECT_EQ(AppendWithoutRepeatedHeaders(Codec::kH264, in, out), 1u);
  EXPECT_EQ(out, want);
}

TEST(RepeatedHeadersTest, BrokenInputsComeBackWhole) {
  for (const base::Bytes& in : {base::Bytes{}, base::Bytes{0, 0, 1}, base::Bytes{0, 0, 0, 1}, base::Bytes{1, 2, 3},
                                base::Bytes{0, 0, 1, 0, 0, 1}, base::Bytes(4096, 0)}) {
    base::Bytes out;
    EXPECT_EQ(AppendWithoutRepeatedHeaders(Codec::kH264, in, out), 0u);
    EXPECT_EQ(out, in);
  }
}

}  // namespace
}  // namespace tavrel::codec
