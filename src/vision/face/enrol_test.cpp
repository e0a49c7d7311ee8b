// End to end: the face analyzer as the gallery's extractor, from sample
// pictures to an enrolled person, a camera decision, and a re-embedding
// once the embedder changes.
#include <gtest/gtest.h>

#include "vision/detect/detector.h"
#include "vision/face/analyzer.h"
#include "vision/face/face_testing.h"
#include "vision/face/quality.h"
#include "vision/gallery/gallery_testing.h"
#include "vision/identify/accumulator.h"
#include "vision/img/jpeg_encode.h"

namespace tavrel::vision::face {
namespace {

using testing::ModelFile;
using testing::Models;

// A 320 x 320 picture of 40-pixel blocks over fine texture. Each block's
// colour is the sum of a look (shared by every picture of one person) and
// the picture's own part, so that pictures of one look give alike but not
// duplicate vectors with either test embedder (sface's vectors are not
// centred, so its cosines all sit high). The blocks line up with the
// embedder's pooling cells on face A's aligned crop, and the fine texture
// keeps every face sharp.
img::RGB Picture(uint32_t look, uint32_t own, uint32_t texture) {
  auto random = [](uint32_t& s, int half) { return int((s = s * 1103515245 + 12345) >> 16) % (2 * half + 1) - half; };
  // Block colours: 110 plus up to 45 of the look and 60 of the picture's own.
  int blocks[10][10][3];
  uint32_t look_seed = look * 7919, own_seed = own * 104729 + 1;
  for (auto& row : blocks)
    for (auto& block : row)
      for (int& c : block) c = 110 + random(look_seed, 45) + random(own_seed, 60);
  img::RGB pic = img::RGB::Black(320, 320);
  auto px = pic.mutable_pix();
  for (int y = 0; y < 320; ++y)
    for (int x = 0; x < 320; ++x)
      for (int c = 0; c < 3; ++c) {
        // Face A's crop pools 40-pixel cells starting at about (49, 13).
        const int v = blocks[(y + 27) / 40][(x + 31) / 40][c] + random(texture, 20);
        px[size_t(y * 320 + x) * 3 + c] = uint8_t(std::clamp(v, 0, 255));
      }
  return pic;
}

// Three camera frames of one look and own part, each of its own texture.
std::vector<img::RGB> Frames(uint32_t look, uint32_t own) {
  std::vector<img::RGB> frames;
  for (uint32_t texture = 11; texture < 14; ++texture) frames.push_back(Picture(look, own, texture));
  return frames;
}

std::string Text(const gallery::ModelTag& tag) { return tag.name + "/" + tag.version; }

base::Bytes Jpeg(const img::RGB& pic) { return img::EncodeJpeg(pic, 95).value(); }

// The gallery opened with an analyzer of two faces (SCRFD chosen outputs:
// face A at x 128, face B at x 224) whose person finder is a YOLOX-contract
// model finding one person around face A only.
class EnrolTest : public testing::ModelsTest, public gallery::GalleryTest {
 protected:
  void SetUp() override {
    testing::ModelsTest::SetUp();
    if (HasFatalFailure()) return;
    people_ = detect::New(rt(), ModelFile("yolox_person.onnx"));
    faces_ = Scrfd("scrfd_faces_ab.onnx");
    sface_ = NewEmbedder(rt(), Models(), "cpu", "", false, false, SpecByName("sface"));
  }
  void TearDown() override {
    if (store_) store_->Close();
    if (people_) people_->Close();
  }

  // Closes the open gallery and opens it again with the analyzer of emb.
  void OpenWith(Embedder& emb) {
    if (store_) store_->Close();
    store_.reset();
    analyzer_ = NewAnalyzer(*faces_, emb);
    analyzer_->set_persons([this](const img::RGB& pic) { return people_->PersonBoxes({}, pic, 0.4f); });
    gallery::StoreOptions o;
    o.extractor = analyzer_.get();
    store_ = OpenStore(gallery::TestKey(), std::move(o));
  }

  // The track decision after camera frames, each analysed as the pipeline
  // does: the faces in a person's head region, with the analyzer's levels.
  identify::Result Decide(const std::vector<img::RGB>& frames) {
    const Thresholds& t = analyzer_->thresholds();
    identify::Config cfg;
    cfg.face_match = t.match;
    cfg.face_reject = t.reject;
    cfg.face_match_masked = t.match_masked;
    cfg.masked_variant = t.masked_variant;
    identify::Accumulator acc(cfg.WithDefaults(), 0);
    int64_t at_ms = 0;
    for (const img::RGB& frame : frames) {
      const std::vector<img::Rect> persons = people_->PersonBoxes({}, frame, 0.4f);
      std::vector<Face> faces =
          analyzer_->AnalyzeSelect(frame, [&](const Detection& d) { return InHeadRegion(persons, d.box); });
      EXPECT_EQ(faces.size(), 2u);  // face B is seen but never embedded
      for (Face& f : faces) {
        if (!f.embedding.empty()) acc.AddFace({at_ms, std::move(f.embedding), f.masked, f.quality.score});
      }
      at_ms += 500;
    }
    EXPECT_EQ(acc.faces().size(), frames.size());
    return acc.Decide(store_->Index().get(), at_ms);
  }

  std::unique_ptr<detect::Detector> people_;
  std::unique_ptr<FaceDetector> faces_;
  std::unique_ptr<Embedder> sface_;
  std::unique_ptr<Analyzer> analyzer_;
  std::unique_ptr<gallery::Store> store_;
};

TEST_F(EnrolTest, EnrolsDecidesAndReembedsAfterTheEmbedderChanges) {
  OpenWith(*sface_);
  const std::string ann = store_->CreatePerson("Ann", true).id;
  std::vector<std::string> samples;
  for (uint32_t own : {1, 2, 3}) {
    const base::Bytes jpeg = Jpeg(Picture(1, own, own));
    samples.push_back(store_->AddSample(ann, "face", jpeg, "camera", "").id);
  }
  const gallery::Job enrol = gallery::WaitJob(*store_, store_->StartEnrollment(ann, {}).id);
  EXPECT_EQ(enrol.state, "completed");
  EXPECT_EQ(enrol.accepted, 3);
  const std::string sface = "sface/2021dec-1";
  for (const std::string& id : samples) {
    const gallery::Sample s = store_->GetSample(id);
    EXPECT_EQ(s.status, "accepted") << s.reason;
    EXPECT_EQ(Text(s.model), sface);
    EXPECT_EQ(store_->SampleEmbedding(id).value_or(std::vector<float>{}).size(), 128u);
  }
  std::shared_ptr<const gallery::Index> index = store_->Index();
  EXPECT_EQ(Text(index->face_model), sface);
  ASSERT_EQ(index->people.size(), 1u);
  EXPECT_EQ(index->people[0].id, ann);
  EXPECT_NE(index->people[0].Face("plain"), nullptr);

  // Ann as the camera sees her, as on her first sample.
  const std::vector<img::RGB> camera = Frames(1, 1);
  identify::Result r = Decide(camera);
  EXPECT_EQ(r.kind, identify::Kind::kKnown);
  EXPECT_EQ(r.person_id, ann);

  // Another embedder: every sample is stale and nobody is known until the
  // re-embedding switches the models.
  OpenWith(emb());
  const std::string adaface = "adaface_ir101/ir101-wf12m-1";
  EXPECT_EQ(store_->StaleCount(), 3);
  ASSERT_EQ(store_->Index()->people.size(), 1u);
  EXPECT_EQ(store_->Index()->people[0].Face("plain"), nullptr);
  EXPECT_EQ(Decide(camera).kind, identify::Kind::kPending);
  const gallery::Job reembed = gallery::WaitJob(*store_, store_->StartReembed().id);
  EXPECT_EQ(reembed.state, "completed");
  EXPECT_EQ(reembed.total, 3);
  EXPECT_EQ(reembed.accepted, 3);
  EXPECT_EQ(store_->StaleCount(), 0);
  for (const std::string& id : samples) {
    EXPECT_EQ(Text(store_->GetSample(id).model), adaface);
    EXPECT_EQ(store_->SampleEmbedding(id).value_or(std::vector<float>{}).size(), 512u);
  }
  EXPECT_EQ(Text(store_->Index()->face_model), adaface);
  r = Decide(camera);
  EXPECT_EQ(r.kind, identify::Kind::kKnown);
  EXPECT_EQ(r.person_id, ann);
  // Someone else in the same place matches nobody.
  r = Decide(Frames(9, 9));
  EXPECT_EQ(r.kind, identify::Kind::kPending);
  EXPECT_LT(r.face, analyzer_->thresholds().match);
}

}  // namespace
}  // namespace tavrel::vision::face
