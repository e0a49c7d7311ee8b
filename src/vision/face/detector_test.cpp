#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "vision/face/align.h"
#include "vision/face/face_testing.h"
#include "vision/face/planes.h"
#include "vision/face/scrfd.h"
#include "vision/face/suppress.h"
#include "vision/face/yunet.h"

namespace tavrel::vision::face {
namespace {

using testing::ErrorOf;
using testing::ModelFile;
using testing::Models;
using testing::Noise;
using testing::Solid;
using testing::Texture;

// Detections of the echo models by their width in picture pixels: each
// stride's boxes are one cell wide, so this counts the lit canvas cells per
// stride.
std::map<float, int> CellsByWidth(const std::vector<Detection>& dets) {
  std::map<float, int> n;
  for (const Detection& d : dets) n[d.box.W()]++;
  return n;
}

float MaxY0(const std::vector<Detection>& dets) {
  float m = -1;
  for (const Detection& d : dets) m = std::max(m, d.box.y0);
  return m;
}

TEST(PlanesTest, EveryByteBecomesItsValueInItsPlane) {
  // Sixteen pixels at a time and the rest one by one, in both detectors'
  // formats, against the formula per value.
  for (const PlaneFormat& fmt : {PlaneFormat{{2, 1, 0}, 0.0f, 1.0f}, PlaneFormat{{0, 1, 2}, 127.5f, 0.0078125f}}) {
    for (const int64_t w : {1, 16, 37, 64}) {
      const img::RGB pic = Noise(w, 9, uint32_t(w));
      const int64_t size = 64;
      std::vector<float> out(size_t(3 * size * size), std::nanf(""));
      Paint(pic, size, fmt, out);
      for (int k = 0; k < 3; ++k) {
        for (int64_t y = 0; y < size; ++y) {
          for (int64_t x = 0; x < size; ++x) {
            const uint8_t b = x < w && y < 9 ? pic.pix()[size_t((y * w + x) * 3 + fmt.order[size_t(k)])] : 0;
            ASSERT_EQ(out[size_t((k * size + y) * size + x)], (float(b) - fmt.mean) * fmt.mul)
                << w << " " << x << "," << y;
          }
        }
      }
    }
  }
}

TEST(PlanesTest, AFittedPictureIsItsResizePainted) {
  // A third on both sides is painted straight from the picture: sixteen
  // pixels at a time and the rest, the largest box sums, and the other
  // scales and the unscaled picture, in both detectors' formats.
  struct Case {
    int64_t w, h, size;
    bool white;
  };
  const Case cases[] = {{1920, 1080, 640, false}, {1920, 1080, 640, true}, {57, 30, 19, false},   {9, 90, 30, false},
                        {150, 99, 50, true},      {400, 300, 320, false},  {100, 80, 640, false}, {64, 48, 64, false}};
  for (const PlaneFormat& fmt : {PlaneFormat{{2, 1, 0}, 0.0f, 1.0f}, PlaneFormat{{0, 1, 2}, 127.5f, 0.0078125f}}) {
    for (const Case& c : cases) {
      const img::RGB pic = c.white ? Solid(c.w, c.h, 255, 255, 255) : Noise(c.w, c.h, uint32_t(c.w + c.h));
      const Fit fit = FitInto(c.w, c.h, c.size);
      std::vector<float> got(size_t(3 * c.size * c.size), std::nanf("")), want = got;
      PaintFitted(pic, fit, c.size, fmt, got);
      Paint(pic.Resize(fit.w, fit.h), c.size, fmt, want);
      ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0) << c.w << "x" << c.h;
    }
  }
}

TEST(PlanesTest, AKeptCanvasIsPaintedAsAFreshOne) {
  // One canvas through pictures that cover more and less of it on either
  // side, on the row-of-thirds, resize and unscaled paths: each painting
  // must write what PaintFitted writes on planes of anything.
  const std::pair<int64_t, int64_t> sides[] = {{1920, 1080}, {60, 64}, {64, 20}, {1920, 1080}, {1920, 1080},
                                               {30, 64},     {40, 40}, {64, 64}, {7, 3},       {192, 108}};
  for (const PlaneFormat& fmt : {PlaneFormat{{2, 1, 0}, 0.0f, 1.0f}, PlaneFormat{{0, 1, 2}, 127.5f, 0.0078125f}}) {
    const int64_t size = 64;
    CanvasPlanes canvas(size, fmt);
    for (const auto& [w, h] : sides) {
      const img::RGB pic = Noise(w, h, uint32_t(w * h));
      const Fit fit = FitInto(w, h, size);
      std::vector<float> want(size_t(3 * size * size), std::nanf(""));
      PaintFitted(pic, fit, size, fmt, want);
      canvas.Paint(pic, fit);
      ASSERT_EQ(std::memcmp(canvas.planes().data(), want.data(), want.size() * sizeof(float)), 0) << w << "x" << h;
    }
  }
}

TEST(PlanesTest, APoolHandsOutOnlyCanvasesOfTheSizeAndFormatAsked) {
  const PlaneFormat yunet{{2, 1, 0}, 0.0f, 1.0f}, scrfd{{0, 1, 2}, 127.5f, 0.0078125f};
  CanvasPool pool;
  std::unique_ptr<CanvasPlanes> c = pool.Take(32, yunet);
  const CanvasPlanes* kept = c.get();
  pool.Give(std::move(c));
  EXPECT_NE(pool.Take(32, scrfd).get(), kept);
  EXPECT_NE(pool.Take(16, yunet).get(), kept);
  c = pool.Take(32, yunet);
  EXPECT_EQ(c.get(), kept);
  EXPECT_EQ(c->size(), 32);
  EXPECT_EQ(c->format(), yunet);
}

TEST(YuNetTest, PaintsTheCanvasTopLeftAtMostFourfold) {
  TAVREL_FACE_RUNTIME(rt);
  auto det = OpenDetector(rt, Models(), "yunet");
  // Blue and green light the echo model's anchors. 100 x 80 becomes
  // 400 x 320 (4x), so 50 x 40 cells of stride 8, 25 x 20 of 16 and
  // 13 x 10 of 32 are lit, each 1/4 of its stride wide in the picture.
  auto small = det->Detect(Solid(100, 80, 0, 1, 1));
  EXPECT_EQ(CellsByWidth(small), (std::map<float, int>{{2, 2000}, {4, 500}, {8, 130}}));
  // 1920 x 1080 at 1/3 is 640 x 360: canvas rows 360..639 stay 0.
  auto big = det->Detect(Solid(1920, 1080, 0, 1, 1));
  EXPECT_EQ(CellsByWidth(big), (std::map<float, int>{{24, 3600}, {48, 920}, {96, 240}}));
  EXPECT_LT(MaxY0(big), 1080);
  EXPECT_EQ(MaxY0(big), 352 * 3);
  // Plane 0 is blue: a red picture lights nothing.
  EXPECT_TRUE(det->Detect(Solid(100, 80, 1, 1, 0)).empty());
  EXPECT_TRUE(det->Detect(img::RGB()).empty());
  EXPECT_EQ(det->Model(), "yunet");
  EXPECT_EQ(det->StrongScore(), 0.7f);
  EXPECT_EQ(det->Provider(), "cpu");
}

TEST(ScrfdTest, SwitchesCanvasAbove400AndNormalisesRed) {
  TAVREL_FACE_RUNTIME(rt);
  auto det = OpenDetector(rt, Models(), "scrfd_2.5g");
  EXPECT_EQ(det->Model(), "scrfd_2.5g");
  EXPECT_EQ(det->StrongScore(), 0.6f);
  // White is (255 - 127.5) / 128 = 0.996 in every plane, black padding
  // -0.996. 400 x 300 runs on the 320 canvas at 0.8: 320 x 240.
  auto small = det->Detect(Solid(400, 300, 255, 255, 255));
  EXPECT_EQ(CellsByWidth(small), (std::map<float, int>{{10, 1200}, {20, 300}, {40, 80}}));
  // 401 x 300 runs on the 640 canvas at 640/401: 640 x 479.
  auto big = det->Detect(Solid(401, 300, 255, 255, 255));
  int total = 0;
  for (auto [w, n] : CellsByWidth(big)) total += n;
  EXPECT_EQ(total, 80 * 60 + 40 * 30 + 20 * 15);
  EXPECT_NEAR(big[0].box.W(), 8 * 401.0 / 640, 1e-4);
  // Plane 0 is red.
  EXPECT_TRUE(det->Detect(Solid(400, 300, 0, 255, 255)).empty());
  EXPECT_EQ(small[0].pose, &kScrfdPose);
}

TEST(ScrfdTest, EachPictureFindsWhatAFreshDetectorFinds) {
  // Its canvases are kept between calls: white that one picture left on
  // the 640 canvas must be black padding again for the next.
  TAVREL_FACE_RUNTIME(rt);
  auto kept = OpenDetector(rt, Models(), "scrfd_2.5g");
  for (const auto& [w, h] : {std::pair{401, 300}, {300, 401}, {500, 100}}) {
    auto fresh = OpenDetector(rt, Models(), "scrfd_2.5g");
    const img::RGB pic = Solid(w, h, 255, 255, 255);
    EXPECT_EQ(CellsByWidth(kept->Detect(pic)), CellsByWidth(fresh->Detect(pic))) << w << "x" << h;
  }
}

TEST(YuNetTest, DecodesChosenOutputsWithoutClipping) {
  TAVREL_FACE_RUNTIME(rt);
  auto det = NewDetector(rt, ModelFile("yunet_case_one.onnx"));
  // A 320 x 320 picture runs at scale 2. Stride 16, anchor 41 is row 1,
  // column 1: cx = (-3 + 1) x 16, cy = (0.5 + 1) x 16, half sizes 8 and 16.
  auto dets = det->Detect(img::RGB::Black(320, 320));
  ASSERT_EQ(dets.size(), 1u);
  EXPECT_FLOAT_EQ(dets[0].score, 0.8f);
  EXPECT_FLOAT_EQ(dets[0].box.x0, -20);
  EXPECT_FLOAT_EQ(dets[0].box.y0, 4);
  EXPECT_FLOAT_EQ(dets[0].box.x1, -12);
  EXPECT_NEAR(dets[0].box.y1, 20, 1e-5);
  EXPECT_FLOAT_EQ(dets[0].points.p[0].x, 8);
  EXPECT_FLOAT_EQ(dets[0].points.p[0].y, 8.8f);
  EXPECT_FLOAT_EQ(dets[0].points.p[4].x, (0.8f + 1) * 8);
  EXPECT_EQ(dets[0].pose, nullptr);
  // NaN in the class, objectness, box or landmarks, and an infinite box,
  // make no face; only anchor 7 does.
  auto nan = NewDetector(rt, ModelFile("yunet_case_nan.onnx"))->Detect(img::RGB::Black(640, 640));
  ASSERT_EQ(nan.size(), 1u);
  EXPECT_FLOAT_EQ(nan[0].box.x0, 52);
}

TEST(ScrfdTest, DecodesChosenOutputs) {
  TAVREL_FACE_RUNTIME(rt);
  auto det = NewSCRFD(rt, ModelFile("scrfd_case_one.onnx"), "scrfd_10g");
  // Anchor 3 is the second of cell 1 (row 0, column 1 at stride 8): corner
  // (8, 0), distances (1, 2, 3, 4) strides. Anchor 10 scores under 0.5.
  auto dets = det->Detect(img::RGB::Black(320, 320));
  ASSERT_EQ(dets.size(), 1u);
  EXPECT_FLOAT_EQ(dets[0].score, 0.9f);
  EXPECT_EQ(dets[0].box, (img::Rect{0, -16, 32, 32}));
  EXPECT_FLOAT_EQ(dets[0].points.p[0].x, 8);
  EXPECT_FLOAT_EQ(dets[0].points.p[0].y, 0.8f);
  EXPECT_FLOAT_EQ(dets[0].points.p[1].x, 0.2f * 8 + 8);
  auto nan = NewSCRFD(rt, ModelFile("scrfd_case_nan.onnx"), "scrfd_10g")->Detect(img::RGB::Black(320, 320));
  ASSERT_EQ(nan.size(), 1u);
  EXPECT_EQ(nan[0].box.x0, 24 - 8);
}

TEST(OpenDetectorTest, ResolvesNamesAndChecksContracts) {
  TAVREL_FACE_RUNTIME(rt);
  const size_t open = rt.OpenSessions();
  {
    auto def = OpenDetector(rt, Models(), "");
    EXPECT_EQ(def->Model(), "scrfd_10g");
    EXPECT_EQ(rt.OpenSessions(), open + 2);  // both canvases
    def->Close();
  }
  EXPECT_EQ(ErrorOf([&] { OpenDetector(rt, Models(), "yolox_s"); }), "face: unknown face detector \"yolox_s\"");
  EXPECT_EQ(ErrorOf([&] { OpenDetector(rt, Models(), "no_such_model"); }), "models: unknown asset \"no_such_model\"");
  struct Case {
    std::string file;
    bool yunet;
  };
  for (const Case& c : {Case{"yunet_11_outputs.onnx", true}, Case{"yunet_320.onnx", true},
                        Case{"scrfd_10g_bnkps.onnx", true}, Case{"scrfd_no_keypoints.onnx", false},
                        Case{"scrfd_rank3.onnx", false}, Case{"face_detection_yunet_2023mar.onnx", false}}) {
    const std::string path = ModelFile(c.file);
    if (c.yunet) {
      EXPECT_EQ(ErrorOf([&] { NewDetector(rt, path); }), "face: " + path + " is not the YuNet 2023mar model");
    } else {
      EXPECT_EQ(ErrorOf([&] { NewSCRFD(rt, path, "scrfd_10g"); }),
                "face: " + path + " is not an SCRFD model with keypoints");
    }
  }
  EXPECT_EQ(rt.OpenSessions(), open);
}

TEST(SuppressTest, KeepsOverlapEqualToTheThreshold) {
  // 7 wide, 4 overlapping: IoU 28 / 70 = 0.4 exactly.
  auto d = [](float x0, float score) { return Detection{{x0, 0, x0 + 7, 7}, score, {}, nullptr}; };
  auto kept = Suppress({d(3, 0.8f), d(0, 0.9f), d(2.9f, 0.7f), d(20, 0.1f)}, 0.4f);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].box.x0, 0);
  EXPECT_EQ(kept[1].box.x0, 3);
  EXPECT_EQ(kept[2].box.x0, 20);
}

TEST(AlignTest, TemplateLandmarksGiveTheTopLeftRegion) {
  img::RGB pic = Noise(200, 150);
  Landmarks lm;
  lm.p = kTemplate;
  img::RGB crop = Align(pic, lm);
  img::RGB want = pic.Crop({0, 0, 112, 112});
  ASSERT_EQ(crop.w(), 112);
  ASSERT_EQ(crop.h(), 112);
  EXPECT_TRUE(std::equal(crop.pix().begin(), crop.pix().end(), want.pix().begin()));
}

TEST(AlignTest, BrokenLandmarksGiveABlackCrop) {
  img::RGB pic = Solid(200, 150, 200, 200, 200);
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  for (double bad : {nan, inf, 1e9}) {
    Landmarks lm;
    lm.p = kTemplate;
    for (img::Point& p : lm.p) p.x += bad;
    img::RGB crop = Align(pic, lm);
    ASSERT_EQ(crop.w(), 112) << bad;
    EXPECT_TRUE(std::all_of(crop.pix().begin(), crop.pix().end(), [](uint8_t b) { return b == 0; })) << bad;
  }
}

}  // namespace
}  // namespace tavrel::vision::face
