#include "vision/guided/faces.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vision/face/embedder.h"
#include "vision/face/scrfd.h"
#include "vision/guided/faces_testing.h"
#include "vision/runtime/runtime.h"
#include "vision/runtime/runtime_testing.h"

namespace tavrel::guided {
namespace {

using testing::FakeDetector;
using testing::Frontal;
using vision::face::Detection;

// Seeded bytes within 40..209: bright, sharp and unclipped, so faces in it
// are refused only for their size or pose.
img::RGB Texture(int64_t w, int64_t h) {
  img::RGB pic = img::RGB::Black(w, h);
  uint32_t s = 3;
  for (uint8_t& b : pic.mutable_pix()) b = uint8_t(40 + ((s = s * 1103515245 + 12345) >> 16) % 170);
  return pic;
}

// The face package's python3-onnx models on the real runtime: its test
// embedder, and SCRFD graphs that answer chosen faces.
class FacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVREL_REQUIRE_ORT(ort);
    rt_ = &vision::runtime::Load(ort);
    emb_ = vision::face::NewEmbedder(*rt_, Models(), "cpu", "", false, false, vision::face::SpecByName(""));
  }
  static std::string Models() { return vision::runtime::testing::ModelDir(TAVREL_FACE_MODELS).string(); }

  vision::runtime::Runtime* rt_ = nullptr;
  std::unique_ptr<vision::face::Embedder> emb_;
};

Detection At(float x, float score, float eye) {
  Detection d;
  d.box = {x - eye, 60, x + eye, 60 + 2.6f * eye};
  d.score = score;
  d.points = Frontal(x, 100, eye);
  return d;
}

TEST_F(FacesTest, FindKeepsStrongFacesInOrderWithTheGuidedLimits) {
  FakeDetector det;
  det.strong = 0.7f;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Weak, strong, NaN score, exactly strong, and one below the guided
  // eye distance of 28 (the sample limit of 40 would refuse the 30 too).
  det.dets = {At(60, 0.69f, 30), At(100, 0.9f, 30), At(140, nan, 30), At(180, 0.7f, 40), At(220, 0.95f, 26)};
  vision::face::Analyzer a(det, *emb_);
  AnalyzerFaces finder(a);
  const img::RGB pic = Texture(320, 240);
  const std::vector<uint8_t> before(pic.pix().begin(), pic.pix().end());
  const std::vector<Face> faces = finder.Find(pic);
  ASSERT_EQ(faces.size(), 3u);
  EXPECT_EQ(faces[0].box, det.dets[1].box);
  EXPECT_EQ(faces[1].box, det.dets[3].box);
  EXPECT_EQ(faces[2].box, det.dets[4].box);
  EXPECT_NEAR(faces[0].quality.eye_distance, 30, 1e-4);
  EXPECT_EQ(faces[0].quality.reason, "");
  EXPECT_EQ(faces[1].quality.reason, "");
  EXPECT_EQ(faces[2].quality.reason, "too_small");
  for (const Face& f : faces) {
    EXPECT_EQ(f.aligned.w(), 112);
    EXPECT_EQ(f.aligned.h(), 112);
  }
  EXPECT_TRUE(std::equal(before.begin(), before.end(), pic.pix().begin()));
}

TEST_F(FacesTest, FindPassesTheDetectorsFailureOn) {
  FakeDetector det;
  det.fail = "runtime: model run failed";
  vision::face::Analyzer a(det, *emb_);
  AnalyzerFaces finder(a);
  EXPECT_EQ(vision::runtime::testing::ErrorOf([&] { finder.Find(Texture(64, 64)); }), det.fail);
}

TEST_F(FacesTest, FindRunsTheRealDetector) {
  auto det = vision::face::NewSCRFD(*rt_, Models() + "/scrfd_faces_ab.onnx", "scrfd_10g");
  vision::face::Analyzer a(*det, *emb_);
  AnalyzerFaces finder(a);
  const std::vector<Face> faces = finder.Find(Texture(320, 320));
  ASSERT_EQ(faces.size(), 2u);
  EXPECT_NEAR(faces[0].box.Center().x, 128, 1);
  EXPECT_NEAR(faces[1].box.Center().x, 224, 1);
  EXPECT_NEAR(faces[0].quality.eye_distance, 50, 1e-3);
  EXPECT_EQ(faces[0].quality.reason, "");
  EXPECT_TRUE(finder.Find(img::RGB{}).empty());
}

TEST_F(FacesTest, EmbedOfEmbedsOneCropWithTheAnalysersEmbedder) {
  FakeDetector det;
  vision::face::Analyzer a(det, *emb_);
  const EmbedFn embed = EmbedOf(a);
  const img::RGB crop = Texture(112, 112);
  const std::vector<float> v = embed(crop);
  ASSERT_EQ(v.size(), 512u);
  EXPECT_EQ(v, a.EmbedAligned(crop).first);
  EXPECT_EQ(vision::runtime::testing::ErrorOf([&] { embed(Texture(100, 112)); }),
            "face: aligned crop is 100×112, want 112×112");
}

}  // namespace
}  // namespace tavrel::guided
