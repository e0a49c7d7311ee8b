// libjpeg-turbo's rdjpgcom reads the skeleton record of a guided capture
// from a JPEG that libturbojpeg encoded.
#include <gtest/gtest.h>

#include "base/process.h"
#include "vision/guided/coverage.h"
#include "vision/guided/coverage_testing.h"
#include "vision/img/jpeg_encode.h"
#include "vision/skeleton/carrier.h"

namespace tavrel::guided {
namespace {

using namespace testing;

TEST(GuidedPeerTest, RdjpgcomShowsTheSkeletonSegmentOfACapture) {
  Coverage c(kT0, Followed({.buckets = {"skeleton_front"}}));
  for (int i = 1; i <= 3; ++i) c.Observe(Person(kT0 + 400 * i, Face(0), Body(0)));
  const auto caps = c.Captures();
  ASSERT_FALSE(caps.empty());
  ASSERT_TRUE(caps[0].record);
  const auto jpeg = img::EncodeJpeg(img::RGB::Black(96, 64), 85);
  ASSERT_TRUE(jpeg);
  const std::vector<uint8_t> with = skeleton::Embed(*jpeg, *caps[0].record);

  const base::Bytes input(with.begin(), with.end());
  base::ProcessOptions opts;
  opts.input = &input;
  const base::ProcessResult r = base::RunProcess({"/usr/bin/rdjpgcom"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string text(r.out.begin(), r.out.end());
  // rdjpgcom prints the tag's zero byte as \000, then the JSON as it is.
  const std::string want = "TAVREL-SKELETON\\000" + skeleton::ToJson(*caps[0].record);
  EXPECT_EQ(text.rfind(want, 0), 0u) << text.substr(0, 120);
  EXPECT_NE(text.find("\"view\":\"front\""), std::string::npos);
  EXPECT_EQ(skeleton::Extract(with), *caps[0].record);
}

}  // namespace
}  // namespace tavrel::guided
