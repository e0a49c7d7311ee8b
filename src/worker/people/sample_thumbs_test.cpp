#include "worker/people/sample_thumbs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "base/error.h"
#include "vision/gallery/gallery_testing.h"
#include "vision/img/picture_testing.h"
#include "vision/img/still.h"
#include "vision/img/still_testing.h"
#include "vision/skeleton/carrier.h"
#include "vision/skeleton/skeleton_testing.h"

namespace tavrel::worker {
namespace {

using vision::pose::Keypoints;

img::RGB Grey(int64_t w, int64_t h) {
  img::RGB pic = img::RGB::Black(w, h);
  for (uint8_t& b : pic.mutable_pix()) b = 90;
  return pic;
}

bool Is(const img::RGB& pic, int64_t x, int64_t y, Colour c) {
  const auto p = pic.pix().subspan(size_t(y * pic.w() + x) * 3, 3);
  return p[0] == c.r && p[1] == c.g && p[2] == c.b;
}

int64_t Count(const img::RGB& pic, Colour c) {
  int64_t n = 0;
  for (int64_t y = 0; y < pic.h(); ++y) {
    for (int64_t x = 0; x < pic.w(); ++x) n += Is(pic, x, y, c);
  }
  return n;
}

// Every joint at score 0 far from each other, then those the case sets.
Keypoints Joints(std::initializer_list<std::tuple<int, float, float, float>> set) {
  Keypoints k{};
  for (auto& j : k) j = {0, 0, 0};
  for (const auto& [i, x, y, s] : set) k[size_t(i)] = {x, y, s};
  return k;
}

TEST(DrawSkeletonTest, DiscsCountTheirPixelsAndStayInsideThePicture) {
  // u*u + v*v <= 9: 29 pixels around the centre; 11 in the quadrant left
  // at the picture's corner.
  img::RGB pic = Grey(40, 30);
  Dot(pic, 3, 20.4f, 10.6f, kJointColour);
  EXPECT_EQ(Count(pic, kJointColour), 29);
  EXPECT_TRUE(Is(pic, 20, 11, kJointColour));  // int(x + 0.5), int(y + 0.5)
  EXPECT_TRUE(Is(pic, 23, 11, kJointColour));
  EXPECT_FALSE(Is(pic, 24, 11, kJointColour));
  img::RGB corner = Grey(40, 30);
  Dot(corner, 3, 0, 0, kJointColour);
  EXPECT_EQ(Count(corner, kJointColour), 11);
  Dot(corner, 3, 39.2f, 29.2f, kBoneColour);
  EXPECT_EQ(Count(corner, kBoneColour), 11);
  Dot(corner, 3, -1e30f, 5, kBoneColour);  // far off and absurd: nothing
  Dot(corner, 3, std::nanf(""), 5, kBoneColour);
  EXPECT_EQ(Count(corner, kBoneColour), 11);
  // A line of width 2: discs of radius 1 (5 pixels) one pixel apart.
  img::RGB line = Grey(40, 30);
  Line(line, 2, 5, 5, 15, 5, kBoneColour);
  EXPECT_EQ(Count(line, kBoneColour), 11 * 3 + 2);  // rows 4..6 of columns 5..15, and the ends' tips
}

TEST(DrawSkeletonTest, BonesAndJointsFollowTheScoreThreshold) {
  const struct {
    std::string what;
    float a, b;  // scores of the left shoulder (5) and the right shoulder (6)
    bool bone, joint_a, joint_b;
  } cases[] = {
      {"both drawn", 0.5f, 0.3f, true, true, true},
      {"0.29 is below", 0.29f, 0.9f, false, false, true},
      {"a bone needs both", 0.5f, 0.2f, false, true, false},
      {"neither", 0.1f, 0.1f, false, false, false},
  };
  for (const auto& c : cases) {
    img::RGB pic = Grey(100, 60);
    // Scale 0.5: the joints land at (20, 30) and (80, 30).
    DrawSkeleton(pic, Joints({{5, 40, 60, c.a}, {6, 160, 60, c.b}}), 0.5f);
    EXPECT_EQ(Is(pic, 50, 30, kBoneColour), c.bone) << c.what;
    EXPECT_EQ(Is(pic, 20, 30, kJointColour), c.joint_a) << c.what;  // joints over the bone
    EXPECT_EQ(Is(pic, 80, 30, kJointColour), c.joint_b) << c.what;
    EXPECT_EQ(Count(pic, kJointColour), 29 * (c.joint_a + c.joint_b)) << c.what;
  }
}

img::RGB Noise(int64_t w, int64_t h) { return img::testing::NoiseRgb(w, h); }

TEST(RenderSampleThumbTest, ScalesToAtMost320OnTheLongerSide) {
  const struct {
    int64_t w, h, tw, th;
    bool png;
  } cases[] = {
      {640, 480, 320, 240, false}, {200, 100, 200, 100, false}, {10000, 20, 320, 1, true},
      {480, 640, 240, 320, true},  {321, 5, 320, 4, false},     {1, 1, 1, 1, false},
  };
  for (const auto& c : cases) {
    base::Bytes bytes;
    if (c.png) {
      img::testing::PngSpec s;
      s.w = int(c.w);
      s.h = int(c.h);
      s.color_type = PNG_COLOR_TYPE_GRAY;
      s.rows.assign(size_t(c.h), base::Bytes(size_t(c.w), 7));
      bytes = img::testing::MakePng(s);
    } else {
      bytes = img::testing::MakeJpeg(Noise(c.w, c.h), TJSAMP_420);
    }
    const auto thumb = RenderSampleThumb(bytes, {});
    ASSERT_TRUE(thumb) << c.w << "x" << c.h;
    const auto hd = img::ReadStillHeader(*thumb);
    ASSERT_TRUE(hd);
    EXPECT_EQ(hd->format, img::StillFormat::kJpeg);
    EXPECT_EQ(hd->w, c.tw) << c.w << "x" << c.h;
    EXPECT_EQ(hd->h, c.th) << c.w << "x" << c.h;
  }
  // Nothing decodes: no thumbnail, no pixels asked for.
  const base::Bytes jpeg = img::testing::MakeJpeg(Noise(64, 64), TJSAMP_420);
  EXPECT_FALSE(RenderSampleThumb(base::Bytes{'G', 'I', 'F', '8'}, {}));
  EXPECT_FALSE(RenderSampleThumb(base::Bytes(jpeg.begin(), jpeg.begin() + 20), {}));
}

TEST(RenderSampleThumbTest, DrawsTheEstimateFoundInTheInnerBoxOfTheFullPicture) {
  const base::Bytes jpeg = img::testing::MakeJpeg(Grey(640, 520), TJSAMP_444);
  img::Rect seen{};
  int64_t seen_w = 0;
  const PoseEstimate estimate = [&](const img::RGB& pic, const img::Rect& box) {
    seen = box;
    seen_w = pic.w();
    return Joints({{5, 200, 260, 0.9f}, {6, 440, 260, 0.9f}});
  };
  const auto thumb = RenderSampleThumb(jpeg, estimate);
  ASSERT_TRUE(thumb);
  EXPECT_EQ(seen_w, 640);
  EXPECT_FLOAT_EQ(seen.x0, 640 * 0.115384616f);
  EXPECT_FLOAT_EQ(seen.y1, 520 * 0.88461536f);
  const auto pic = img::FromImage(*thumb, 1 << 20);
  ASSERT_TRUE(pic);
  // The bone between (100, 130) and (220, 130), lossy JPEG: nearly white.
  const auto mid = pic->pix().subspan(size_t(130 * pic->w() + 160) * 3, 3);
  EXPECT_GT(mid[0], 200);
  EXPECT_GT(mid[1], 200);
  const auto joint = pic->pix().subspan(size_t(130 * pic->w() + 100) * 3, 3);
  EXPECT_LT(joint[0], 120);  // green, not white
  EXPECT_GT(joint[1], 170);
  // An estimate that fails leaves the thumbnail plain.
  const auto plain =
      RenderSampleThumb(jpeg, [](const img::RGB&, const img::Rect&) -> Keypoints { throw Error("pose: no person"); });
  ASSERT_TRUE(plain);
  const auto p = img::FromImage(*plain, 1 << 20);
  EXPECT_LT(p->pix()[size_t(130 * p->w() + 160) * 3], 120);
}

class SampleThumbsTest : public ::testing::Test, public gallery::GalleryTest {
 protected:
  void SetUp() override {
    g_ = std::shared_ptr<gallery::Store>(OpenStore());
    person_ = g_->CreatePerson("Ann", true).id;
  }
  gallery::Sample Add(const std::string& type, const base::Bytes& bytes, const std::string& person = "") {
    return g_->AddSample(person.empty() ? person_ : person, type, bytes, "camera", "user");
  }
  static base::Bytes WithRecord(const base::Bytes& jpeg) {
    const auto out = skeleton::Embed(jpeg, skeleton::testing::FullRecord(0));
    return base::Bytes(out.begin(), out.end());
  }

  std::shared_ptr<gallery::Store> g_;
  std::string person_;
  std::atomic<int> estimates_{0};
  bool with_pose_ = true;
  SampleThumbs thumbs_{[this] { return g_; },
                       [this]() -> PoseEstimate {
                         if (!with_pose_) return {};
                         return [this](const img::RGB&, const img::Rect&) {
                           ++estimates_;
                           return Joints({{5, 100, 100, 0.9f}, {6, 300, 100, 0.9f}});
                         };
                       }};
};

TEST_F(SampleThumbsTest, OnlyASkeletonSampleWithoutRecordIsEstimated) {
  const base::Bytes jpeg = img::testing::MakeJpeg(Grey(640, 480), TJSAMP_420);
  const struct {
    std::string type;
    bool record;
    bool pose;
    int estimates;
  } cases[] = {
      {"skeleton", false, true, 1},
      {"skeleton", true, true, 0},  // the app draws it from the record
      {"body", false, true, 0},
      {"skeleton", false, false, 0},  // no pose estimator: plain
  };
  for (const auto& c : cases) {
    estimates_ = 0;
    with_pose_ = c.pose;
    const gallery::Sample s = Add(c.type, c.record ? WithRecord(jpeg) : jpeg);
    const auto thumb = thumbs_.MadeSampleThumb(s);
    ASSERT_TRUE(thumb) << c.type;
    EXPECT_EQ(estimates_, c.estimates) << c.type << c.record << c.pose;
    EXPECT_EQ(img::ReadStillHeader(*thumb)->w, 320);
    // Cached: the second call renders nothing.
    EXPECT_EQ(thumbs_.MadeSampleThumb(s), thumb);
    EXPECT_EQ(estimates_, c.estimates);
  }
}

TEST_F(SampleThumbsTest, SkeletonRecordsOfSkeletonSamplesOnly) {
  const base::Bytes jpeg = img::testing::MakeJpeg(Grey(64, 48), TJSAMP_420);
  const gallery::Sample with = Add("skeleton", WithRecord(jpeg)), without = Add("skeleton", jpeg),
                        body = Add("body", WithRecord(jpeg));
  const auto rec = thumbs_.SkeletonOf(with);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->view, "side");
  EXPECT_FALSE(thumbs_.SkeletonOf(without));
  EXPECT_FALSE(thumbs_.SkeletonOf(body));
  EXPECT_EQ(thumbs_.records().size(), 2u) << "the record and the absence are kept; the body sample is not read";
  // A picture that cannot be read is not remembered.
  gallery::Sample gone = without;
  gone.id = "smp_00000000000000ff";
  EXPECT_FALSE(thumbs_.SkeletonOf(gone));
  EXPECT_EQ(thumbs_.records().size(), 2u);
}

TEST_F(SampleThumbsTest, CachesDropTheFirstStoredPastTheirBound) {
  SampleCache<int> thumbs(kThumbCacheSize), records(kRecordCacheSize);
  for (size_t i = 0; i < kThumbCacheSize; ++i) thumbs.Put("s" + std::to_string(i), "p", int(i));
  thumbs.Put("s0", "p", 100);  // replaced in place, not moved to the back
  EXPECT_EQ(thumbs.Get("s0"), 100);
  thumbs.Put("s64", "p", 64);  // the 65th
  EXPECT_FALSE(thumbs.Get("s0"));
  EXPECT_EQ(thumbs.Get("s1"), 1);
  EXPECT_EQ(thumbs.size(), kThumbCacheSize);
  for (size_t i = 0; i <= kRecordCacheSize; ++i) records.Put("r" + std::to_string(i), "p", int(i));  // 257
  EXPECT_FALSE(records.Get("r0"));
  EXPECT_EQ(records.Get("r256"), 256);
  EXPECT_EQ(records.size(), kRecordCacheSize);
}

TEST_F(SampleThumbsTest, ForgettingDropsASamplesOrAPersonsEntries) {
  const base::Bytes jpeg = img::testing::MakeJpeg(Grey(64, 48), TJSAMP_420);
  const std::string bob = g_->CreatePerson("Bob", true).id;
  const gallery::Sample a1 = Add("skeleton", jpeg), a2 = Add("skeleton", WithRecord(jpeg)),
                        b1 = Add("skeleton", jpeg, bob);
  for (const auto& s : {a1, a2, b1}) {
    ASSERT_TRUE(thumbs_.MadeSampleThumb(s));
    thumbs_.SkeletonOf(s);
  }
  EXPECT_EQ(thumbs_.thumbs().size(), 3u);
  thumbs_.Forget(a1.id);
  EXPECT_FALSE(thumbs_.thumbs().Get(a1.id));
  EXPECT_FALSE(thumbs_.records().Get(a1.id));
  EXPECT_TRUE(thumbs_.thumbs().Get(a2.id));
  thumbs_.ForgetPerson(person_);
  EXPECT_FALSE(thumbs_.thumbs().Get(a2.id));
  EXPECT_FALSE(thumbs_.records().Get(a2.id));
  EXPECT_TRUE(thumbs_.thumbs().Get(b1.id));
  EXPECT_TRUE(thumbs_.records().Get(b1.id));
}

}  // namespace
}  // namespace tavrel::worker
