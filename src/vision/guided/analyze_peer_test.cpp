// ffmpeg's own NV12 to rgb24 conversion is the oracle of the adapter's HD
// crops: the crop the adapter measures a person on, cut from a 1920 x 1080
// NV12 frame, matches ffmpeg's rgb24 picture of the whole frame at the
// crop's offset.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testkit/process.h"
#include "vision/guided/analyze.h"
#include "vision/guided/analyze_testing.h"

namespace tavrel::guided {
namespace {

// Keeps a copy of the picture it is asked about: the adapter's crop.
class CropCopy final : public PoseEstimator {
 public:
  img::RGB pic;
  img::Rect box;
  Keypoints Estimate(const img::RGB& p, const img::Rect& b) override {
    pic = p.Clone();
    box = b;
    return {};
  }
};

testkit::Result Ffmpeg(std::vector<std::string> argv, std::string_view input = {}) {
  argv.insert(argv.begin(), {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin"});
  return testkit::Run(argv, input);
}

TEST(AdapterPeerTest, HdCropsMatchFfmpegsRgb24) {
  // ffmpeg's test pattern as an NV12 frame: edges, gradients and colours.
  const testkit::Result nv12 = Ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=1920x1080,format=nv12", "-frames:v", "1", "-f",
                                       "rawvideo", "-pix_fmt", "nv12", "pipe:1"});
  ASSERT_EQ(nv12.exit_code, 0) << nv12.err;
  auto frame = img::NV12::FromBuffer(1920, 1080, base::Bytes(nv12.out.begin(), nv12.out.end()));
  ASSERT_TRUE(frame);
  // Chroma taken as it is (no interpolation) and exact rounding: the
  // conversion as the hub does it, but computed by swscale.
  const testkit::Result rgb = Ffmpeg({"-f", "rawvideo", "-pix_fmt", "nv12", "-s", "1920x1080", "-i", "pipe:0",
                                      "-sws_flags", "neighbor+full_chroma_int+full_chroma_inp+accurate_rnd+bitexact",
                                      "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"},
                                     nv12.out);
  ASSERT_EQ(rgb.exit_code, 0) << rgb.err;
  ASSERT_EQ(rgb.out.size(), size_t(1920 * 1080 * 3));

  auto pose = std::make_shared<CropCopy>();
  Vision v{nullptr, pose, {}};
  Shot s;
  s.sd = testing::Share(img::RGB::Black(640, 360));
  s.hd = testing::Share(std::move(*frame));
  s.persons = {{{101.3f, 33.7f, 230.9f, 341.1f}, 0.9f, 1, ""}};
  const FrameObs o = v.ObserveFor(v.People(s), s, 0, false, false, true);
  ASSERT_FALSE(pose->pic.empty());
  const img::RGB& crop = pose->pic;
  // The box x 303.9..692.7, y 101.1..1023.3 in HD, widened by 15 %: from
  // x 245.6, y 0 (clipped) to x 751.0, y 1080 (clipped).
  const int64_t x0 = int64_t(o.crop.x0 * 1920 + 0.5f), y0 = int64_t(o.crop.y0 * 1080 + 0.5f);
  EXPECT_EQ(x0, 245);
  EXPECT_EQ(y0, 0);
  EXPECT_EQ(crop.w(), 752 - 245);
  EXPECT_EQ(crop.h(), 1080);
  EXPECT_EQ(pose->box, o.box_in_crop);
  int worst = 0;
  int64_t off = 0;
  for (int64_t y = 0; y < crop.h(); ++y) {
    for (int64_t x = 0; x < crop.w() * 3; ++x) {
      const int a = crop.pix()[size_t(y * crop.w() * 3 + x)];
      const int b = uint8_t(rgb.out[size_t((y0 + y) * 1920 * 3 + x0 * 3 + x)]);
      worst = std::max(worst, std::abs(a - b));
      off += a != b;
    }
  }
  // The hub's 8-bit fixed-point coefficients round differently from
  // swscale's in a few per cent of the bytes, by one step at most; a crop
  // one pixel off would differ by far more at the pattern's edges.
  EXPECT_LE(worst, 1);
  EXPECT_LT(double(off) / double(crop.pix().size()), 0.1);
}

}  // namespace
}  // namespace tavrel::guided
