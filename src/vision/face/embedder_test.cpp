#include "vision/face/embedder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "vision/face/face_testing.h"

namespace tavrel::vision::face {
namespace {

using testing::ErrorOf;
using testing::Models;
using testing::Noise;
using testing::Solid;
using testing::Texture;

double Norm(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return std::sqrt(s);
}

std::vector<const img::RGB*> One(const img::RGB& crop) { return {&crop}; }

std::string FileOf(const Embedder& e) { return std::filesystem::path(e.path()).filename().string(); }

TEST(SpecTest, ByName) {
  EXPECT_EQ(SpecByName("").asset, "adaface_ir101");
  EXPECT_EQ(SpecByName("").asset_fp16, "adaface_ir101_fp16");
  EXPECT_EQ(SpecByName("").scale, 0.007843137718737125f);
  const EmbedderSpec sface = SpecByName("sface");
  EXPECT_EQ(sface.dim, 128);
  EXPECT_EQ(sface.mean, 0);
  EXPECT_EQ(sface.scale, 1);
  EXPECT_EQ(sface.version, "2021dec-1");
  EXPECT_EQ(ErrorOf([] { SpecByName("facenet"); }), "face: unknown embedding model \"facenet\"");
}

// An accelerator stood in through the two facts the embedder reads.
ProviderFacts Facts(bool accelerator, const std::string& in_use) {
  return {[=] { return accelerator; }, [=](const runtime::Session&) { return in_use; }};
}

TEST(NewEmbedderTest, ChoosesTheFloat16FileOnlyForAnAccelerator) {
  TAVREL_FACE_RUNTIME(rt);
  const EmbedderSpec ada = SpecByName("");
  const std::string fp32 = "adaface_ir101_webface12m.onnx", fp16 = "adaface_ir101_webface12m_fp16.onnx";
  // This machine has no accelerator: "auto" is the CPU.
  EXPECT_EQ(FileOf(*NewEmbedder(rt, Models(), "auto", "", false, false, ada)), fp32);
  const ProviderFacts dml = Facts(true, "directml");
  struct Case {
    runtime::Provider provider;
    bool full_precision_only;
    std::string file;
  };
  for (const Case& c :
       {Case{"auto", false, fp16}, Case{"directml", false, fp16}, Case{"cpu", false, fp32}, Case{"auto", true, fp32}}) {
    EXPECT_EQ(FileOf(*NewEmbedder(rt, Models(), c.provider, "", false, c.full_precision_only, ada, &dml)), c.file)
        << c.provider << c.full_precision_only;
  }
  // Only the float16 file: enough with an accelerator, missing without.
  const std::string only16 = ::testing::TempDir() + "/face_only_fp16";
  std::filesystem::create_directories(only16);
  std::filesystem::copy_file(Models() + "/" + fp16, only16 + "/" + fp16,
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(FileOf(*NewEmbedder(rt, only16, "auto", "", false, false, ada, &dml)), fp16);
  const ProviderFacts cpu = Facts(false, "cpu");
  EXPECT_EQ(ErrorOf([&] { NewEmbedder(rt, only16, "auto", "", false, false, ada, &cpu); }),
            "models: " + fp32 + " is not in " + only16 + " (run `tavrel models fetch`)");
}

TEST(NewEmbedderTest, BatchesPairsOnAnAcceleratorAndUpToEightOnTheCpu) {
  TAVREL_FACE_RUNTIME(rt);
  const EmbedderSpec ada = SpecByName("");
  const ProviderFacts dml = Facts(true, "directml");
  auto pairs = NewEmbedder(rt, Models(), "auto", "", false, true, ada, &dml);
  EXPECT_EQ(pairs->batcher().Options().sizes, std::vector<int>{2});
  EXPECT_TRUE(pairs->batcher().Options().no_wait);
  EXPECT_EQ(pairs->batcher().Mode(), 1);  // warmed: pairs run
  auto cpu = NewEmbedder(rt, Models(), "auto", "", false, false, ada);
  EXPECT_EQ(cpu->batcher().Options().max_batch, 8);
  EXPECT_TRUE(cpu->batcher().Options().sizes.empty());
  EXPECT_TRUE(cpu->batcher().Options().no_wait);
  // A lone crop padded to a pair gives the CPU's vector.
  const img::RGB crop = Noise(112, 112, 1);
  auto a = pairs->Embed(One(crop));
  auto b = cpu->Embed(One(crop));
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(a[0].size(), 512u);
  for (size_t i = 0; i < 512; ++i) EXPECT_NEAR(a[0][i], b[0][i], 1e-6);
  EXPECT_TRUE(NewEmbedder(rt, Models(), "auto", "", true, false, ada)->batcher().Options().single_only);
}

TEST(NewEmbedderTest, RefusesModelsBreakingTheContract) {
  TAVREL_FACE_RUNTIME(rt);
  const size_t open = rt.OpenSessions();
  const std::string narrow = Models() + "/auraface_glintr100.onnx";
  EXPECT_EQ(ErrorOf([&] { NewEmbedder(rt, Models(), "cpu", "", false, false, SpecByName("auraface")); }),
            "face: " + narrow + " has input [3 112 96], want 3×112×112");
  EXPECT_EQ(rt.OpenSessions(), open);
}

TEST(EmbedTest, UnitVectorsInCropOrder) {
  TAVREL_FACE_RUNTIME(rt);
  auto e = NewEmbedder(rt, Models(), "cpu", "", false, false, SpecByName("sface"));
  std::vector<img::RGB> crops;
  for (uint32_t s : {1u, 2u, 3u}) crops.push_back(Noise(112, 112, s));
  auto all = e->Embed(crops);
  ASSERT_EQ(all.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(all[i].size(), 128u);
    EXPECT_NEAR(Norm(all[i]), 1, 1e-6);
    EXPECT_EQ(e->Embed(One(crops[i]))[0], all[i]);
  }
  EXPECT_NE(all[0], all[1]);
  // Nothing runs for an empty list or a wrongly sized crop.
  const uint64_t runs = e->session().GetStats().calls;
  EXPECT_TRUE(e->Embed(std::vector<img::RGB>{}).empty());
  std::vector<img::RGB> bad;
  bad.push_back(Noise(112, 112, 4));
  bad.push_back(Noise(112, 113, 5));
  EXPECT_EQ(ErrorOf([&] { e->Embed(bad); }), "face: aligned crop is 112×113, want 112×112");
  EXPECT_EQ(e->session().GetStats().calls, runs);
}

TEST(EmbedTest, ZeroAndMalformedOutputs) {
  TAVREL_FACE_RUNTIME(rt);
  const img::RGB crop = Noise(112, 112, 9);
  auto zero = NewEmbedder(rt, Models(), "cpu", "", false, false, SpecByName("arcface_r50"));
  EXPECT_EQ(zero->Embed(One(crop))[0], std::vector<float>(512, 0.0f));
  for (const char* name : {"arcface_r100", "edgeface_base"}) {  // two outputs; 256 values
    auto e = NewEmbedder(rt, Models(), "cpu", "", false, false, SpecByName(name));
    EXPECT_EQ(ErrorOf([&] { e->Embed(One(crop)); }), "face: unexpected embedding output") << name;
  }
}

TEST(MaskTest, PaintsOnlyThePolygon) {
  const img::RGB crop = Noise(112, 112, 11);
  const img::RGB masked = CanonicalMask(crop);
  auto at = [](const img::RGB& p, int64_t x, int64_t y) { return &p.pix()[size_t(3 * (y * 112 + x))]; };
  for (int64_t y = 0; y < 112; ++y) {
    for (int64_t x = 0; x < 112; ++x) {
      if (y >= 56 && x >= 11 && x <= 101) continue;
      ASSERT_TRUE(std::equal(at(crop, x, y), at(crop, x, y) + 3, at(masked, x, y))) << x << "," << y;
    }
  }
  for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(at(masked, 56, 80)[ch], 128);
  // Partly covered edge pixels blend; the crop itself is untouched.
  EXPECT_NE(crop.pix()[3 * (80 * 112 + 56)], 128);
  int changed = 0;
  for (size_t i = 0; i < crop.pix().size(); ++i) changed += crop.pix()[i] != masked.pix()[i];
  EXPECT_GT(changed, 3000);
}

}  // namespace
}  // namespace tavrel::vision::face
