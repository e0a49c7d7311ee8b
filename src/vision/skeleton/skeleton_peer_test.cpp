// libjpeg-turbo's own programs read a JPEG that carries a record: rdjpgcom
// finds the comment first, and djpeg decodes the same pixels as without it.
#include <gtest/gtest.h>

#include <string>

#include "base/process.h"
#include "vision/skeleton/carrier.h"
#include "vision/skeleton/skeleton_testing.h"

namespace tavrel::skeleton {
namespace {

base::Bytes RunTool(const std::vector<std::string>& argv, const base::Bytes& input) {
  base::ProcessOptions opts;
  opts.input = &input;
  base::ProcessResult r = base::RunProcess(argv, opts);
  EXPECT_EQ(r.exit_code, 0) << argv[0] << ": " << r.err;
  return r.out;
}

// A 64 x 48 gradient as a JPEG from cjpeg, with a comment of its own from
// wrjpgcom.
base::Bytes Picture() {
  std::string ppm = "P6\n64 48\n255\n";
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) ppm += {char(x * 4), char(y * 5), char((x + y) * 2)};
  const base::Bytes jpeg = RunTool({"/usr/bin/cjpeg", "-quality", "90"}, base::Bytes(ppm.begin(), ppm.end()));
  return RunTool({"/usr/bin/wrjpgcom", "-comment", "made by cjpeg"}, jpeg);
}

TEST(SkeletonPeerTest, RdjpgcomSeesTheRecordFirstAndDjpegDecodesTheSamePixels) {
  const base::Bytes plain = Picture();
  ASSERT_GT(plain.size(), 100u);
  const Record rec = testing::FullRecord();
  const std::vector<uint8_t> with = Embed(plain, rec);

  const base::Bytes comments = RunTool({"/usr/bin/rdjpgcom"}, with);
  const std::string text(comments.begin(), comments.end());
  // rdjpgcom prints the tag's zero byte as \000, then the JSON as it is.
  const std::string want = "TAVREL-SKELETON\\000" + ToJson(rec);
  EXPECT_EQ(text.rfind(want, 0), 0u) << text.substr(0, 80);
  EXPECT_NE(text.find("made by cjpeg"), std::string::npos);
  EXPECT_LT(text.find(want), text.find("made by cjpeg"));

  const base::Bytes pixels_plain = RunTool({"/usr/bin/djpeg", "-pnm"}, plain);
  const base::Bytes pixels_with = RunTool({"/usr/bin/djpeg", "-pnm"}, with);
  EXPECT_EQ(pixels_plain.size(), size_t(13 + 64 * 48 * 3));
  EXPECT_EQ(pixels_plain, pixels_with);
  EXPECT_EQ(Extract(with), rec);
}

}  // namespace
}  // namespace tavrel::skeleton
