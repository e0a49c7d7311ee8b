// FromImage against libjpeg-turbo's own decoder program: JPEGs made by
// ffmpeg (and by cjpeg for the subsamplings and grey that ffmpeg's encoder
// lacks, by jpegtran for progressive ones) decoded by `djpeg -nosmooth`,
// which takes each pixel's own chroma sample as FromImage does. Its colour
// conversion is fixed-point, so channels may differ by 1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testkit/process.h"
#include "vision/img/still.h"

namespace tavrel::img {
namespace {

std::string Must(const std::vector<std::string>& argv, std::string_view input = {}) {
  const testkit::Result r = testkit::Run(argv, input, std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 0) << argv[0] << ": " << r.err;
  return r.out;
}

// One frame of ffmpeg's test pattern cut to w:h (odd sizes too: the cut is
// made on RGB, which has no chroma grid to round to).
std::vector<std::string> Ffmpeg(const std::string& size, std::vector<std::string> out) {
  std::vector<std::string> argv = testkit::FfmpegLavfi("testsrc2=s=656x368,format=rgb24,crop=" + size + ":7:5", 1);
  argv.insert(argv.end(), out.begin(), out.end());
  argv.push_back("-");
  return argv;
}

// The pixels of a P6 file, or of a P5 (grey, as djpeg writes grey JPEGs)
// as RGB.
base::Bytes PnmPixels(const std::string& pnm, int64_t* w, int64_t* h) {
  int maxval = 0, consumed = 0;
  long long pw = 0, ph = 0;
  char kind = 0;
  if (std::sscanf(pnm.c_str(), "P%c %lld %lld %d%n", &kind, &pw, &ph, &maxval, &consumed) != 4 || maxval != 255) {
    return {};
  }
  *w = pw;
  *h = ph;
  const base::Bytes body(pnm.begin() + consumed + 1, pnm.end());
  if (kind == '6') return body;
  base::Bytes rgb;
  for (uint8_t v : body) rgb.insert(rgb.end(), {v, v, v});
  return rgb;
}

struct Made {
  std::string name;
  std::string jpeg;
};

std::vector<Made> Pictures() {
  std::vector<Made> out;
  for (const std::string size : {"641:361", "64:48", "1:1", "17:3"}) {
    for (const std::string fmt : {"yuvj420p", "yuvj422p", "yuvj444p"}) {
      out.push_back(
          {fmt + " " + size, Must(Ffmpeg(size, {"-pix_fmt", fmt, "-c:v", "mjpeg", "-q:v", "3", "-f", "image2pipe"}))});
    }
    const std::string ppm = Must(Ffmpeg(size, {"-pix_fmt", "rgb24", "-c:v", "ppm", "-f", "image2pipe"}));
    out.push_back({"4:4:0 " + size, Must({"cjpeg", "-sample", "1x2", "-quality", "90"}, ppm)});
    out.push_back({"4:1:1 " + size, Must({"cjpeg", "-sample", "4x1", "-quality", "90"}, ppm)});
    out.push_back({"grey " + size, Must({"cjpeg", "-grayscale"}, ppm)});
    out.push_back({"progressive " + size, Must({"jpegtran", "-progressive"}, out[out.size() - 6].jpeg)});
  }
  return out;
}

TEST(StillPeerTest, JpegsDecodeAsDjpegDecodesThemWithoutSmoothing) {
  for (const Made& m : Pictures()) {
    const auto ours = FromImage(base::AsBytes(m.jpeg), 4'000'000);
    ASSERT_TRUE(ours) << m.name;
    int64_t w = 0, h = 0;
    const base::Bytes theirs = PnmPixels(Must({"djpeg", "-nosmooth", "-ppm"}, m.jpeg), &w, &h);
    ASSERT_EQ(w, ours->w()) << m.name;
    ASSERT_EQ(h, ours->h()) << m.name;
    ASSERT_EQ(theirs.size(), ours->pix().size()) << m.name;
    int worst = 0;
    for (size_t i = 0; i < theirs.size(); ++i) worst = std::max(worst, std::abs(int(theirs[i]) - int(ours->pix()[i])));
    EXPECT_LE(worst, 1) << m.name;
  }
}

}  // namespace
}  // namespace tavrel::img
