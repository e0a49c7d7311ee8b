#include "vision/guided/skeleton.h"

#include <gtest/gtest.h>

#include "vision/guided/coverage.h"
#include "vision/guided/coverage_testing.h"
#include "vision/img/jpeg_encode.h"
#include "vision/skeleton/carrier.h"
#include "vision/skeleton/geometry.h"

namespace tavrel::guided {
namespace {

using namespace testing;
using namespace vision::pose;

constexpr img::Rect kBox{0.3f, 0.05f, 0.7f, 0.95f};

TEST(SkeletonTest, CheckRows) {
  struct Case {
    std::string what;
    std::optional<Keypoints> kps;
    img::Rect box;
    std::string_view bucket;
    float lean;
    SkeletonCheck want;
  };
  const Keypoints body = Body(0);
  auto with = [&](std::initializer_list<std::pair<size_t, float>> scores, Keypoints k) {
    for (auto [i, s] : scores) k[i].score = s;
    return k;
  };
  Keypoints seven = body, eight = body;
  for (size_t i : {kLeftShoulder, kRightShoulder, kLeftElbow, kRightElbow, kLeftWrist}) seven[i].score = 0.2f;
  for (size_t i = kLeftShoulder; i <= kRightAnkle; ++i) eight[i].score = 0.45f;
  for (size_t i : {kLeftElbow, kRightElbow, kLeftWrist, kRightWrist}) eight[i].score = 0.2f;
  const float mean = 0.75f;  // the figure's limbs face sideways: 0.75 each
  const Case cases[] = {
      {"no keypoints", std::nullopt, kBox, "skeleton_front", 0, {0, "body_hidden", 0}},
      {"whole body", body, kBox, "skeleton_front", 3, {12, "", mean}},
      {"feet cut off", body, {0.3f, 0.05f, 0.7f, 0.995f}, "skeleton_side", 3, {0, "full_body", 0}},
      {"head at the top edge", body, {0.3f, 0.01f, 0.7f, 0.9f}, "skeleton_side", 3, {0, "full_body", 0}},
      {"at the left edge", body, {0.005f, 0.05f, 0.4f, 0.9f}, "skeleton_side", 3, {0, "full_body", 0}},
      {"an unsure ankle", with({{kLeftAnkle, 0.39f}}, body), kBox, "skeleton_side", 3, {0, "full_body", 0}},
      {"seven joints", seven, kBox, "skeleton_side", 3, {7, "body_hidden", 0}},
      {"eight joints at 0.45", eight, kBox, "skeleton_side", 3, {8, "hold_still", 0}},
      {"front with unknown lean", body, kBox, "skeleton_front", -1, {12, "full_body", 0}},
      {"front leaning 16", body, kBox, "skeleton_front", 16, {12, "full_body", 0}},
      {"front at 15", body, kBox, "skeleton_front", 15, {12, "", mean}},
      {"side with unknown lean", body, kBox, "skeleton_side", -1, {12, "", mean}},
      {"back with unknown lean", body, kBox, "skeleton_back", -1, {12, "", mean}},
  };
  for (const Case& c : cases) {
    const SkeletonCheck got = CheckSkeleton(c.kps ? &*c.kps : nullptr, c.box, c.bucket, c.lean);
    EXPECT_EQ(got.joints, c.want.joints) << c.what;
    EXPECT_EQ(got.why, c.want.why) << c.what;
    EXPECT_FLOAT_EQ(got.mean, c.want.mean) << c.what;
  }
}

TEST(SkeletonTest, SequenceTimesAndFps) {
  skeleton::Record rec;
  rec.view = "side";
  SeqBuf buf;
  for (int64_t at : {-400, 0, 400}) buf.frames.push_back(TrailFrame{.at = kT0 + at, .box = kBox, .yaw = 90.0f});
  buf.frames[1].yaw.reset();
  const skeleton::Record got = WithSequence(rec, kT0 + 400 - 400, &buf);
  ASSERT_TRUE(got.sequence.frames);
  ASSERT_EQ(got.sequence.frames->size(), 3u);
  EXPECT_EQ((*got.sequence.frames)[0].t_ms, -400);
  EXPECT_EQ((*got.sequence.frames)[1].t_ms, 0);
  EXPECT_EQ((*got.sequence.frames)[2].t_ms, 400);
  EXPECT_EQ((*got.sequence.frames)[0].body_yaw, 90.0f);
  EXPECT_FALSE((*got.sequence.frames)[1].body_yaw);
  EXPECT_EQ(got.sequence.fps, 2.5f);  // three frames over 0.8 s
  // One frame, or none: fps 0 and a list that is empty, not absent.
  buf.frames.resize(1);
  EXPECT_EQ(WithSequence(rec, kT0, &buf).sequence.fps, 0);
  const skeleton::Record none = WithSequence(rec, kT0, nullptr);
  ASSERT_TRUE(none.sequence.frames);
  EXPECT_TRUE(none.sequence.frames->empty());
}

TEST(SkeletonTest, BodyBoxFallsBackToTheSeenKeypointsThenTheUnitBox) {
  Keypoints k{};
  EXPECT_EQ(BodyBox(k, {10, 20, 30, 40}), (img::Rect{10, 20, 30, 40}));
  EXPECT_EQ(BodyBox(k, {}), (img::Rect{0, 0, 1, 1}));
  k[kNose] = {5, 6, 0.9f};
  k[kLeftAnkle] = {9, 30, 0.3f};
  k[kRightAnkle] = {100, 100, 0.29f};  // not seen
  EXPECT_EQ(BodyBox(k, {}), (img::Rect{5, 6, 9, 30}));
  k[kLeftAnkle].x = 5;  // flat
  EXPECT_EQ(BodyBox(k, {}), (img::Rect{0, 0, 1, 1}));
}

// A verified person turns sideways; frames arrive at 0, 400, 400 again and
// 800 ms after the capture, then one after the sequence's end.
TEST(SkeletonTest, CaptureCarriesItsPoseSequence) {
  Coverage c(kT0, Followed({.buckets = {"skeleton_side"}}));
  c.Observe(Person(kT0 + 500, Face(0), Body(0)));  // the face verifies the track
  const int64_t t1 = kT0 + 1000;
  EXPECT_EQ(c.Observe(Person(t1, std::nullopt, Body(90))).took, "skeleton_side");
  c.Observe(Person(t1 + 400, std::nullopt, Body(90)));
  c.Observe(Person(t1 + 400, std::nullopt, Body(90)));
  c.Observe(Person(t1 + 800, std::nullopt, Body(90)));
  c.Observe(Person(t1 + 1200, std::nullopt, Body(90)));
  const auto caps = c.Captures();
  ASSERT_EQ(caps.size(), 2u);
  ASSERT_TRUE(caps[0].record);
  const skeleton::Record& r = *caps[0].record;
  EXPECT_EQ(caps[0].at_ms, t1);
  ASSERT_TRUE(r.sequence.frames);
  std::vector<int64_t> times;
  for (const auto& f : *r.sequence.frames) times.push_back(f.t_ms);
  EXPECT_EQ(times, (std::vector<int64_t>{0, 400, 800}));
  EXPECT_EQ(r.sequence.fps, 2.5f);
  EXPECT_EQ(r.format, "tavrel.skeleton/1");
  EXPECT_EQ(r.layout, "coco17");
  EXPECT_EQ(r.view, "side");
  EXPECT_EQ(r.facing, "left");
  EXPECT_EQ(r.captured_at_ms, t1);
  EXPECT_EQ(r.frame, (skeleton::Size{1920, 1080}));
  EXPECT_EQ(r.box, (skeleton::Box{0.3f, 0.05f, 0.7f, 0.95f}));
  EXPECT_EQ(r.crop, (skeleton::Box{0.2f, 0.0f, 0.8f, 1.0f}));
  EXPECT_EQ(r.lighting, "day");
  EXPECT_FALSE(r.infrared);
  EXPECT_EQ(r.luma, 120.0f);
  EXPECT_EQ(r.body_yaw, 90.0f);
  EXPECT_EQ(r.lean, 0.0f);
  EXPECT_EQ(r.joints_seen, 12);
  EXPECT_TRUE(r.camera.empty() && r.session.empty() && r.view_angle.empty());
  ASSERT_TRUE(r.keypoints);
  ASSERT_EQ(r.keypoints->size(), 17u);
  // Normalised to the box in the crop (500, 40)-(780, 700), 3 decimals.
  const Keypoint nose = Body(90)[kNose];
  EXPECT_EQ((*r.keypoints)[kNose].x, skeleton::Round3((nose.x - 500) / 280));
  EXPECT_EQ((*r.keypoints)[kNose].y, skeleton::Round3((nose.y - 40) / 660));
  // The second capture's sequence reaches back 1.2 s: t1 - 400 ... t1 + 800.
  std::vector<int64_t> second;
  for (const auto& f : *caps[1].record->sequence.frames) second.push_back(f.t_ms);
  EXPECT_EQ(second, (std::vector<int64_t>{-400, 0, 400, 800}));
}

// Frames far faster than the pacing (1 ms apart) fill neither the trail
// nor a sequence without bound.
TEST(SkeletonTest, SequencesStayBoundedForFastFrames) {
  Coverage c(kT0, Followed({.buckets = {"skeleton_side"}}));
  c.Observe(Person(kT0 + 500, Face(0), Body(0)));
  for (int64_t at = 1; at <= 1500; ++at) c.Observe(Person(kT0 + 1000 + at, std::nullopt, Body(90)));
  const auto caps = c.Captures();
  ASSERT_EQ(caps.size(), 2u);
  for (const auto& k : caps) {
    ASSERT_TRUE(k.record);
    EXPECT_LE(k.record->sequence.frames->size(), 2 * kMaxTrail);
    EXPECT_GE(k.record->sequence.frames->size(), kMaxTrail);
  }
  // The second capture, 400 ms later, starts from a trail of at most kMaxTrail.
  EXPECT_GE(caps[1].record->sequence.frames->front().t_ms, -int64_t(kMaxTrail));
}

TEST(SkeletonTest, RecordRoundTripThroughAJpeg) {
  Coverage c(kT0, Followed({.buckets = {"skeleton_back"}}));
  c.Observe(Person(kT0 + 500, Face(0), Body(0)));
  for (int i = 1; i <= 4; ++i) c.Observe(Person(kT0 + 500 + 400 * i, std::nullopt, Body(180)));
  const auto caps = c.Captures();
  ASSERT_FALSE(caps.empty());
  ASSERT_TRUE(caps[0].record);
  img::RGB pic = img::RGB::Black(64, 48);
  const auto jpeg = img::EncodeJpeg(pic, 90);
  ASSERT_TRUE(jpeg);
  const std::vector<uint8_t> with = skeleton::Embed(*jpeg, *caps[0].record);
  EXPECT_EQ(skeleton::Extract(with), *caps[0].record);
  EXPECT_EQ(caps[0].record->view, "back");
}

}  // namespace
}  // namespace tavrel::guided
