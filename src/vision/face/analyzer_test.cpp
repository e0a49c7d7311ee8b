#include "vision/face/analyzer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "vision/gallery/cosine/cosine.h"
#include "vision/face/face_testing.h"
#include "vision/face/scrfd.h"
#include "vision/face/yunet.h"

namespace tavrel::vision::face {
namespace {

using testing::ErrorOf;
using testing::ModelFile;
using testing::Models;
using testing::Noise;
using testing::Solid;
using testing::Texture;

TEST(ThresholdsTest, ByEmbedderAndDetector) {
  EXPECT_EQ(ThresholdsWith("scrfd_10g", SpecByName("adaface_ir101")),
            (Thresholds{0.28f, 0.15f, 0.25f, 0.863f, "plain"}));
  EXPECT_EQ(ThresholdsWith("yunet", SpecByName("sface")), (Thresholds{0.43f, 0.30f, 0.40f, 0.873f, "plain"}));
  EXPECT_EQ(ThresholdsWith("scrfd_2.5g", SpecByName("auraface")), (Thresholds{0.39f, 0.25f, 0.47f, 0.707f, "masked"}));
  // A detector missing from the table keeps the embedder's own value.
  EXPECT_EQ(ThresholdsWith("retina", SpecByName("adaface_ir101")).mask_invariance, 0.86f);
  EXPECT_EQ(ThresholdsWith("scrfd_2.5g", SpecByName("arcface_r50")).mask_invariance, 0.872f);
  EXPECT_EQ(ThresholdsFor(SpecByName("edgeface_base")), (Thresholds{0.30f, 0.17f, 0.29f, 0.753f, "plain"}));
  EXPECT_EQ(ThresholdsFor(SpecByName("arcface_r100")), (Thresholds{0.29f, 0.16f, 0.28f, 0.815f, "plain"}));
}

TEST(CosineTest, Edges) {
  const std::vector<float> a{1, 2, 3}, b{2, 4, 6}, zero{0, 0, 0};
  EXPECT_FLOAT_EQ(gallery::Cosine(a, b), 1);
  EXPECT_EQ(gallery::Cosine(a, zero), 0);
  EXPECT_EQ(gallery::Cosine(a, std::vector<float>{1, 2}), 0);
  EXPECT_EQ(gallery::Cosine({}, {}), 0);
}

using AnalyzerTest = testing::ModelsTest;

TEST_F(AnalyzerTest, TakesThePairsThresholds) {
  auto det = OpenDetector(rt(), Models(), "scrfd_10g");
  Analyzer a(*det, emb());
  EXPECT_EQ(a.thresholds(), (Thresholds{0.28f, 0.15f, 0.25f, 0.863f, "plain"}));
  auto yunet = OpenDetector(rt(), Models(), "yunet");
  EXPECT_EQ(NewAnalyzer(*yunet, emb())->thresholds().mask_invariance, 0.735f);
  EXPECT_EQ(a.limits().min_eye_distance, kDefaultLimits.min_eye_distance);
}

TEST_F(AnalyzerTest, EmbedsUsableAndBlurryFacesTwice) {
  auto det = Scrfd("scrfd_face_a.onnx");
  Analyzer a(*det, emb());
  int observed = 0;
  a.set_on_faces([&](const img::RGB& pic, const std::vector<Face>& faces) {
    observed += int(faces.size());
    EXPECT_EQ(pic.w(), 320);
  });
  const img::RGB pic = Texture(320, 320);
  std::vector<Face> faces = a.AnalyzeSelect(pic);
  ASSERT_EQ(faces.size(), 1u);
  const Face& f = faces[0];
  EXPECT_EQ(f.quality.reason, "");
  EXPECT_NEAR(f.quality.eye_distance, 50, 1e-4);
  EXPECT_EQ(f.aligned.w(), 112);
  ASSERT_EQ(f.embedding.size(), 512u);
  // The masked vector is the embedding of the masked crop.
  auto [plain, masked] = a.EmbedAligned(f.aligned);
  EXPECT_EQ(plain, f.embedding);
  EXPECT_FLOAT_EQ(f.mask_score, gallery::Cosine(plain, masked));
  EXPECT_EQ(f.masked, f.mask_score >= 0.863f);
  EXPECT_LT(f.mask_score, 1);
  EXPECT_EQ(observed, 1);
  // A smooth picture: "too_blurry", still embedded.
  faces = a.AnalyzeSelect(Solid(320, 320, 200, 150, 100));
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0].quality.reason, "too_blurry");
  EXPECT_EQ(faces[0].embedding.size(), 512u);
  EXPECT_NE(faces[0].mask_score, 0);
  // Refused by select: assessed, not embedded.
  faces = a.AnalyzeSelect(pic, [](const Detection&) { return false; });
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_TRUE(faces[0].embedding.empty());
  EXPECT_EQ(faces[0].mask_score, 0);
  EXPECT_FALSE(faces[0].masked);
  // Too dark is embedded; too small is not.
  faces = a.AnalyzeSelect(Solid(320, 320, 20, 10, 5));
  EXPECT_EQ(faces[0].quality.reason, "too_dark");
  EXPECT_FALSE(faces[0].embedding.empty());
}

TEST_F(AnalyzerTest, FailuresReturnNoFaces) {
  auto det = Scrfd("scrfd_face_a.onnx");
  Analyzer a(*det, emb());
  emb().Close();
  EXPECT_EQ(ErrorOf([&] { a.AnalyzeSelect(Texture(320, 320)); }), "runtime: batcher is closed");
  det->Close();
  EXPECT_EQ(ErrorOf([&] { a.AnalyzeSelect(Texture(320, 320)); }), "runtime: session is closed");
}

// Many tasks share one analyzer: each call takes its own canvas list and
// concurrent embeddings share batches, yet every task gets what a lone
// call gets.
TEST_F(AnalyzerTest, ConcurrentCallsMatchALoneCall) {
  auto det = Scrfd("scrfd_faces_ab.onnx");
  Analyzer a(*det, emb());
  const img::RGB pic = Texture(320, 320);
  const std::vector<Face> lone = a.AnalyzeSelect(pic);
  ASSERT_EQ(lone.size(), 2u);
  std::vector<std::vector<Face>> got(8);
  {
    std::vector<std::jthread> tasks;
    for (auto& g : got) tasks.emplace_back([&] { g = a.AnalyzeSelect(pic); });
  }
  for (const auto& g : got) {
    ASSERT_EQ(g.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(g[i].detection.box, lone[i].detection.box);
      ASSERT_EQ(g[i].embedding.size(), 512u);
      for (size_t k = 0; k < 512; ++k) ASSERT_NEAR(g[i].embedding[k], lone[i].embedding[k], 1e-6);
    }
  }
}

}  // namespace
}  // namespace tavrel::vision::face
