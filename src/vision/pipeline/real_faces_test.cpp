// The face stage with the real analyser: an SCRFD detector whose test model
// answers one chosen face at (128, 105) of a 320 x 320 picture and the test
// embedder, behind WrapAnalyzer. The person's head crop is that picture, so
// the face the model finds must come back to the person's SD box through
// the selector and name them.
#include <gtest/gtest.h>

#include "vision/face/analyzer.h"
#include "vision/face/face_testing.h"
#include "vision/face/scrfd.h"
#include "vision/pipeline/camera_fixture.h"
#include "vision/pipeline/people_testing.h"

namespace tavrel::vision::pipeline {
namespace {

const std::string kFaceModels = TAVREL_FACE_MODELS;

class RealFacesTest : public CameraTest {
 protected:
  ~RealFacesTest() override {
    if (p) p->Close();
  }
};

// A box whose head region is 320 x 320 pixels of a 640 x 640 picture:
// 1.2 w wide and 0.05 h + h / 2 + 0.05 h tall.
const img::Rect kTall{100, 30, 100 + 800.0f / 3, 30 + 3200.0f / 5.5f};

TEST_F(RealFacesTest, TheModelsFaceNamesThePersonThroughTheSelector) {
  TAVREL_REQUIRE_ORT(ort);
  auto& rt = runtime::Load(ort);
  const std::string models = runtime::testing::ModelDir(kFaceModels).string();
  auto det = face::NewSCRFD(rt, models + "/scrfd_face_a.onnx", "scrfd_10g");
  auto emb = face::NewEmbedder(rt, models, "cpu", "", false, false, face::SpecByName(""));
  face::Analyzer analyzer(*det, *emb);

  const img::RGB pic = face::testing::Texture(640, 640);
  img::Rect crop = face::HeadRegion(kTall).Clip(640, 640);
  ASSERT_NEAR(crop.W(), 320, 0.01);
  ASSERT_NEAR(crop.H(), 320, 0.01);
  // The gallery knows the face the analyser makes of that crop.
  std::vector<face::Face> own = analyzer.AnalyzeSelect(pic.Crop(crop));
  ASSERT_EQ(own.size(), 1u);
  ASSERT_EQ(own[0].quality.reason, "");
  auto idx = std::make_shared<gallery::Index>(*TwoPeople());
  idx->people[0].face.clear();
  idx->people[0].face["plain"].Add(own[0].embedding);

  Config cfg;
  cfg.report_still_people = true;  // the person stands: no movement test
  cfg.faces = WrapAnalyzer(analyzer);
  cfg.index = [idx] { return idx; };
  Build(cfg);
  Awake();
  for (int i = 0; i < 12; ++i) {
    this->det->Script(DetectStep{0ms, {detect::Object{kTall, 0.9f, detect::Class::kPerson, "person"}}});
    clock.Advance(100ms);
    Step(pic.Clone(), true);
  }
  std::vector<Observation> id = Of(kind::kPersonIdentified);
  ASSERT_EQ(id.size(), 1u);
  EXPECT_EQ(id[0].identity->person_id, "p1");
  EXPECT_EQ(id[0].identity->by, "face");
  EXPECT_GT(id[0].identity->face, 0.99f);
  ASSERT_TRUE(id[0].face_crop);
  EXPECT_EQ(id[0].face_crop->w(), 112);
  CameraStats s = cam->Stats();
  EXPECT_EQ(s.face_runs, 2u);
  EXPECT_EQ(s.hd.sd_face_runs, 2u);
  EXPECT_NEAR(s.hd.eye_sd[1], 50, 1) << "eye distance in the 320-pixel crop";
  p->Close();
  det->Close();
}

}  // namespace
}  // namespace tavrel::vision::pipeline
