#include "worker/people/tag_samples.h"

#include <gtest/gtest.h>

#include <array>

#include "store/test_fixture.h"
#include "vision/gallery/extractor_testing.h"
#include "vision/gallery/store.h"
#include "vision/pose/skeleton_testing.h"
#include "vision/skeleton/carrier.h"
#include "worker/events/crop_quality.h"
#include "worker/people/people_testing.h"

namespace tavrel::worker {
namespace {

using namespace worker::testing;
using Strings = std::vector<std::string>;

// A 512 x 512 picture: box fractions k / 512 are exact in both precisions,
// so the pixel rows tested at the thresholds are exactly those written.
constexpr int64_t kSide = 512;

// A grey crop too dark for the gallery.
base::Bytes DarkCrop() { return *img::EncodeJpeg(*img::RGB::FromPixels(112, 112, base::Bytes(3 * 112 * 112, 8)), 95); }

class TagSamplesTest : public store::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    const std::array<uint8_t, 32> key{};
    gallery_ = gallery::Store::Open(root_ / "gallery", key);
    person_ = gallery_->CreatePerson("Ann", true).id;
    row_.id = EventID(1);
    row_.kind = "person_unknown";
    row_.did = "cam1";
    row_.start_ms = 1'700'000'000'000;
    row_.end_ms = row_.start_ms + 10'000;
    row_.snapshot = analysis::SnapshotName(row_);
    analysis::WritePrivate(DataDir(), row_.snapshot, *img::EncodeJpeg(GradientPicture(kSide, kSide), 90));
  }
  // Writes the face crop beside the picture.
  void Face(const base::Bytes& crop) { analysis::WritePrivate(DataDir(), analysis::FacePathOf(row_.snapshot), crop); }
  // The track with its person in rows top to bottom (columns 192 to 320).
  PersonTrack Track(int64_t top, int64_t bottom) {
    PersonTrack t;
    t.track_id = row_.id;
    t.did = row_.did;
    t.start_ms = row_.start_ms;
    t.end_ms = row_.end_ms;
    t.row = row_;
    const double s = double(kSide);
    t.picture =
        PictureRef{.url = "",
                   .event_id = row_.id,
                   .ts_ms = row_.start_ms + 2'000,
                   .width = kSide,
                   .height = kSide,
                   .box = NormBox{.x = 192 / s, .y = double(top) / s, .w = 128 / s, .h = double(bottom - top) / s}};
    return t;
  }
  TagSampleDeps Deps() {
    return {.data_dir = DataDir(),
            .gallery = gallery_,
            .face_extractor = nullptr,
            .pose = pose_,
            .observe = [this](std::string_view did, const view::Estimate& e, bool learn, float px, float py) {
              observed_.push_back({std::string(did), e.valid, learn, px, py});
              return ViewReading{.view = "high", .elev = 40, .scene = 12};
            }};
  }
  TagSamplesResult Tag(const PersonTrack& t) { return TagSamples({}, Deps(), t, person_, row_); }
  static Strings Types(const TagSamplesResult& r) {
    Strings out;
    for (const auto& s : r.samples) out.push_back(s.type);
    return out;
  }

  struct Observed {
    std::string did;
    bool valid, learn;
    float px, py;
  };
  std::shared_ptr<gallery::Store> gallery_;
  std::string person_;
  store::Event row_;
  // A front-facing upright figure in the box the reader asks about.
  PoseEstimate pose_ = [](const img::RGB&, const img::Rect& box) {
    vision::pose::testing::Figure f;
    f.scale = box.H() / 1.7;
    f.cx = box.Center().x;
    f.cy = box.y0 + 0.75 * box.H() * 0.9;
    return vision::pose::testing::Project(f);
  };
  std::vector<Observed> observed_;
};

TEST_F(TagSamplesTest, SkippedReasonsAtEachThreshold) {
  Face(SharpCrop());
  const struct {
    const char* what;
    int64_t top, bottom;
    Strings types, skipped;
  } cases[] = {
      {"127 px high", 100, 227, {"face"}, {"body:too_small"}},
      {"128 px high", 100, 228, {"face", "body", "skeleton"}, {}},
      {"top at row 1", 1, 300, {"face"}, {"body:cropped_body"}},
      {"top at row 2", 2, 300, {"face", "body", "skeleton"}, {}},
      {"bottom at H - 1", 200, kSide - 1, {"face"}, {"body:cropped_body"}},
      {"bottom at H - 2", 200, kSide - 2, {"face", "body", "skeleton"}, {}},
  };
  for (const auto& c : cases) {
    const TagSamplesResult r = Tag(Track(c.top, c.bottom));
    EXPECT_EQ(Types(r), c.types) << c.what;
    EXPECT_EQ(r.skipped, c.skipped) << c.what;
  }
  // No box on the picture: no person.
  PersonTrack t = Track(100, 300);
  t.picture->box.reset();
  EXPECT_EQ(Tag(t).skipped, Strings{"body:no_person"});
}

TEST_F(TagSamplesTest, ATrackWithoutAFaceStillGivesItsBodyAndSkeleton) {
  const TagSamplesResult r = Tag(Track(100, 400));
  EXPECT_EQ(r.skipped, Strings{"face:no_face"});
  ASSERT_EQ(Types(r), (Strings{"body", "skeleton"}));
  for (const auto& s : r.samples) {
    EXPECT_EQ(s.source, "tag");
    EXPECT_EQ(s.origin, "user");
    EXPECT_EQ(s.status, "pending");
    ASSERT_TRUE(s.guided) << s.type;
    EXPECT_EQ(s.guided->session, "tag_" + EventID(1).substr(4));
    EXPECT_EQ(s.guided->step, 1);
    // No face crop on a body of at least 0.3 of the picture's height: the
    // face counts as hidden, so the figure facing the camera reads as its back.
    EXPECT_EQ(s.guided->label, "back");
    EXPECT_EQ(s.guided->view, "high");
  }
  // The skeleton sample is the body JPEG with the record inside.
  const skeleton::Record rec = skeleton::Extract(gallery_->Original(r.samples[1].id));
  EXPECT_EQ(rec.view, "back");
  EXPECT_EQ(rec.camera, "cam1");
  EXPECT_EQ(rec.captured_at_ms, row_.start_ms + 2'000);
  EXPECT_EQ(rec.frame, (skeleton::Size{kSide, kSide}));
  EXPECT_EQ(rec.box, (skeleton::Box{0.375f, 0.195f, 0.625f, 0.781f}));
  EXPECT_EQ(rec.view_angle, "high");
  EXPECT_EQ(rec.elevation, 40);
  EXPECT_EQ(rec.scene_elevation, 12);
  // The view is read once, learning, at the box centre.
  ASSERT_EQ(observed_.size(), 1u);
  EXPECT_EQ(observed_[0].did, "cam1");
  EXPECT_TRUE(observed_[0].learn);
  EXPECT_FLOAT_EQ(observed_[0].px, 0.5f);
  EXPECT_FLOAT_EQ(observed_[0].py, 250.0f / 512);

  // With the track's face item the hint is gone and the figure faces front.
  Face(SharpCrop());
  PersonTrack t = Track(100, 400);
  t.face = FaceItem{};
  const TagSamplesResult with_face = Tag(t);
  ASSERT_EQ(Types(with_face), (Strings{"face", "body", "skeleton"}));
  EXPECT_EQ(with_face.samples[1].guided->label, "front");
}

TEST_F(TagSamplesTest, WithoutAPoseModelTheBodyHasNoLabelAndNoSkeleton) {
  Face(SharpCrop());
  pose_ = nullptr;
  const TagSamplesResult r = Tag(Track(100, 400));
  EXPECT_EQ(Types(r), (Strings{"face", "body"}));
  EXPECT_EQ(r.skipped, Strings{"skeleton:no_keypoints"});
  EXPECT_FALSE(r.samples[1].guided);
  // The view is still read, with no valid estimate.
  ASSERT_EQ(observed_.size(), 1u);
  EXPECT_FALSE(observed_[0].valid);
  // A failing estimate reads as none.
  pose_ = [](const img::RGB&, const img::Rect&) -> vision::pose::Keypoints { throw Error("pose: failed"); };
  EXPECT_EQ(Tag(Track(100, 400)).skipped, Strings{"skeleton:no_keypoints"});
}

TEST_F(TagSamplesTest, GalleryErrorsBecomeTheKindOfEachSample) {
  Face(SharpCrop());
  const TagSamplesResult r = TagSamples({}, Deps(), Track(100, 400), "per_0000000000000000", row_);
  EXPECT_TRUE(r.samples.empty());
  ASSERT_EQ(r.skipped.size(), 3u);
  EXPECT_TRUE(r.skipped[0].starts_with("face:")) << r.skipped[0];
  EXPECT_TRUE(r.skipped[1].starts_with("body:")) << r.skipped[1];
  EXPECT_TRUE(r.skipped[2].starts_with("skeleton:")) << r.skipped[2];
  EXPECT_EQ(r.skipped[0].substr(5), r.skipped[1].substr(5));
  TagSampleDeps closed = Deps();
  closed.gallery = nullptr;
  EXPECT_EQ(TagSamples({}, closed, Track(100, 400), person_, row_).skipped.size(), 3u);
}

TEST_F(TagSamplesTest, TheFaceGateFallsBackToCropQualityWithoutAnExtractor) {
  const base::Bytes dark = DarkCrop();
  ASSERT_EQ(CropQuality(dark).reason, "too_dark");
  EXPECT_EQ(FaceGate({}, nullptr, dark), "too_dark");
  EXPECT_EQ(FaceGate({}, nullptr, SharpCrop()), "");
  Face(dark);
  EXPECT_EQ(Tag(Track(100, 400)).skipped.front(), "face:too_dark");

  // With an extractor its reason decides, the crop extracted as a tag's face.
  gallery::ScriptedExtractor x;
  const base::Bytes sharp = SharpCrop();
  x.SetScript(std::string(sharp.begin(), sharp.end()), {.reason = "no_face"});
  EXPECT_EQ(FaceGate({}, &x, sharp), "no_face");
  EXPECT_EQ(FaceGate({}, &x, dark), "");  // a dark crop the extractor takes
  ASSERT_EQ(x.calls().size(), 2u);
  EXPECT_EQ(x.calls()[0].source, "tag");
  EXPECT_EQ(x.calls()[0].modality, "face");
  x.SetScript(std::string(dark.begin(), dark.end()), {.fail = true});
  EXPECT_EQ(FaceGate({}, &x, dark), "unreadable");
  // The configured extractor wins over the vision's analyzer.
  EXPECT_EQ(FaceGateExtractor(&x, nullptr), &x);
  EXPECT_EQ(FaceGateExtractor(nullptr, nullptr), nullptr);
}

TEST(TagSession, DropsTheEventPrefix) {
  EXPECT_EQ(TagSession("evt_0123456789abcdef"), "tag_0123456789abcdef");
  EXPECT_EQ(TagSession("odd"), "tag_odd");
}

}  // namespace
}  // namespace tavrel::worker
