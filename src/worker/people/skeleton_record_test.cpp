#include "worker/people/skeleton_record.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace tavrel::worker {
namespace {

// A crop of a 1000 x 500 frame: the crop (100, 50)-(300, 450), the person
// (120, 60)-(280, 440), 17 keypoints in crop pixels of which the body
// joints 5 to 16 score 0.8 (11 and 12: 0.2, unseen).
FrameMeta Meta() {
  FrameMeta m;
  m.w = 200;
  m.h = 400;
  m.facing = "front_left";
  m.view = "high";
  m.elev = 41.25f;
  m.scene = 0;
  m.frame_w = 1000;
  m.frame_h = 500;
  m.box = {120, 60, 280, 440};
  m.crop = {100, 50, 300, 450};
  for (int i = 0; i < 17; ++i) m.kp.push_back({20.0f + float(i) * 10, 10.0f + float(i) * 20, i < 5 ? 0.9f : 0.8f});
  m.kp[11].score = m.kp[12].score = 0.2f;
  m.kp[16].score = 0.7f;
  m.yaw = -12.25f;
  m.lean = 3.25f;
  m.luma = 84.25f;
  m.sat = 0.3f;
  return m;
}

TEST(SkeletonRecord, FillsTheRecordOfACrop) {
  const auto r = SkeletonRecord(Meta(), 1'700'000'000'000, "cam1", "tag_0123456789abcdef");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->format, "tavrel.skeleton/1");
  EXPECT_EQ(r->layout, "coco17");
  EXPECT_EQ(r->view, "front");
  EXPECT_EQ(r->facing, "front_left");
  EXPECT_EQ(r->camera, "cam1");
  EXPECT_EQ(r->session, "tag_0123456789abcdef");
  EXPECT_EQ(r->captured_at_ms, 1'700'000'000'000);
  EXPECT_EQ(r->frame, (skeleton::Size{1000, 500}));
  EXPECT_EQ(r->crop, (skeleton::Box{0.1f, 0.1f, 0.3f, 0.9f}));
  EXPECT_EQ(r->box, (skeleton::Box{0.12f, 0.12f, 0.28f, 0.88f}));
  EXPECT_EQ(r->lighting, "dim");
  EXPECT_FALSE(r->infrared);
  EXPECT_FLOAT_EQ(r->luma, 84.3f);       // 84.25: half away from zero
  EXPECT_FLOAT_EQ(r->body_yaw, -12.3f);  // -12.25
  EXPECT_FLOAT_EQ(r->lean, 3.3f);
  EXPECT_EQ(r->joints_seen, 10);
  EXPECT_FLOAT_EQ(r->score, 0.79f);  // (9 x 0.8 + 0.7) / 10
  // Relative to the box in crop pixels (20, 10)-(180, 390): point 0 at
  // (20, 10) is its corner, point 4 at (60, 90) a quarter across.
  ASSERT_TRUE(r->keypoints);
  ASSERT_EQ(r->keypoints->size(), 17u);
  EXPECT_EQ((*r->keypoints)[0], (skeleton::Point{0, 0, 0.9f}));
  EXPECT_EQ((*r->keypoints)[4], (skeleton::Point{0.25f, 0.211f, 0.9f}));
  EXPECT_EQ(r->sequence.fps, 0);
  ASSERT_TRUE(r->sequence.frames);
  EXPECT_TRUE(r->sequence.frames->empty());
  EXPECT_EQ(r->view_angle, "high");
  EXPECT_FLOAT_EQ(r->elevation, 41.3f);
  // Zero elevations are left out of the JSON.
  const json::Json j = json::Parse(skeleton::ToJson(*r));
  EXPECT_FALSE(j.contains("scene_elevation"));
  EXPECT_EQ(j["view_angle"], "high");
}

TEST(SkeletonRecord, LightingAtItsBoundaries) {
  const struct {
    float sat, luma;
    std::string lighting;
  } cases[] = {{0.0399f, 200, "infrared"}, {0.04f, 84.9f, "dim"}, {0.04f, 85, "day"}, {0.5f, 0, "dim"}};
  for (const auto& c : cases) {
    FrameMeta m = Meta();
    m.sat = c.sat;
    m.luma = c.luma;
    const auto r = SkeletonRecord(m, 0, "cam1", "tag_x");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->lighting, c.lighting) << c.sat << " " << c.luma;
    EXPECT_EQ(r->infrared, c.lighting == "infrared");
  }
}

TEST(SkeletonRecord, NoRecordForASkeletonThatFailsTheCheck) {
  const struct {
    const char* what;
    void (*change)(FrameMeta&);
  } cases[] = {
      {"no facing", [](FrameMeta& m) { m.facing = ""; }},
      {"facing top", [](FrameMeta& m) { m.facing = "top"; }},
      {"no keypoints", [](FrameMeta& m) { m.kp.clear(); }},
      {"16 keypoints", [](FrameMeta& m) { m.kp.pop_back(); }},
      {"7 joints seen", [](FrameMeta& m) { m.kp[5].score = m.kp[6].score = m.kp[7].score = 0.29f; }},
      {"no frame size", [](FrameMeta& m) { m.frame_w = 0; }},
  };
  for (const auto& c : cases) {
    FrameMeta m = Meta();
    c.change(m);
    EXPECT_FALSE(SkeletonRecord(m, 0, "cam1", "tag_x")) << c.what;
  }
}

TEST(SkeletonRecord, AWalkBecomesTheSequence) {
  const Walk walk{.fps = 10,
                  .frames = {{.ts_ms = 900, .box = {0.1f, 0.2f, 0.3f, 0.4f}, .kp = {{0.5f, 0.5f, 1}}, .yaw = 5.0f},
                             {.ts_ms = 1'000, .box = {}, .kp = {}, .yaw = std::nullopt}}};
  const auto r = SkeletonRecord(Meta(), 1'000, "cam1", "tag_x", &walk);
  ASSERT_TRUE(r && r->sequence.frames);
  EXPECT_EQ(r->sequence.fps, 10);
  ASSERT_EQ(r->sequence.frames->size(), 2u);
  EXPECT_EQ((*r->sequence.frames)[0].t_ms, -100);
  EXPECT_EQ((*r->sequence.frames)[0].box, (skeleton::Box{0.1f, 0.2f, 0.3f, 0.4f}));
  EXPECT_EQ((*r->sequence.frames)[0].body_yaw, 5.0f);
  EXPECT_EQ((*r->sequence.frames)[1].t_ms, 0);
  EXPECT_FALSE((*r->sequence.frames)[1].body_yaw);
}

}  // namespace
}  // namespace tavrel::worker
