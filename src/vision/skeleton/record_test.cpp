#include "vision/skeleton/record.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "vision/skeleton/geometry.h"
#include "vision/skeleton/skeleton_testing.h"

namespace tavrel::skeleton {
namespace {

TEST(RecordTest, WritesTheKeysInOrderWithNullForUnsetLists) {
  Record r;
  r.format = std::string(kFormat);
  r.layout = std::string(kLayout);
  r.view = "front";
  r.captured_at_ms = 5;
  r.frame = {640, 360};
  r.crop = {0.1f, 0, 1, 0.9f};
  r.lighting = "day";
  r.luma = 120.3f;
  r.score = 0.9f;
  EXPECT_EQ(ToJson(r), R"({"format":"tavrel.skeleton/1","layout":"coco17","view":"front","captured_at_ms":5,)"
                       R"("frame":{"w":640,"h":360},"crop":{"x0":0.1,"y0":0,"x1":1,"y1":0.9},)"
                       R"("box":{"x0":0,"y0":0,"x1":0,"y1":0},"lighting":"day","infrared":false,"luma":120.3,)"
                       R"("body_yaw":0,"lean":0,"score":0.9,"joints_seen":0,"keypoints":null,)"
                       R"("sequence":{"fps":0,"frames":null}})");
}

TEST(RecordTest, AllTwentyTwoKeysRoundTrip) {
  const Record r = testing::FullRecord();
  const json::Json j = json::Parse(ToJson(r));
  EXPECT_EQ(j.size(), 22u);
  EXPECT_EQ(FromJson(ToJson(r)), r);
  Record empty_lists;
  empty_lists.keypoints.emplace();
  empty_lists.sequence.frames.emplace();
  EXPECT_EQ(FromJson(ToJson(empty_lists)), empty_lists);
}

TEST(RecordTest, ReadsKeysWithoutRegardToCaseAndIgnoresUnknownOnes) {
  const Record r =
      FromJson(R"({"FORMAT":"tavrel.skeleton/1","Session_ID":"gse_1","View":"back","unknown":{"x":[1]},)"
               R"("KeyPoints":[[1,2,3],[4]],"Sequence":{"FPS":5,"Frames":[{"T_MS":-7,"Body_Yaw":1.5}]},"luma":null})");
  EXPECT_EQ(r.format, kFormat);
  EXPECT_EQ(r.session, "gse_1");
  EXPECT_EQ(r.view, "back");
  ASSERT_TRUE(r.keypoints);
  EXPECT_EQ(*r.keypoints, (std::vector<Point>{{1, 2, 3}, {4, 0, 0}}));
  EXPECT_EQ(r.sequence.fps, 5);
  ASSERT_TRUE(r.sequence.frames);
  EXPECT_EQ(r.sequence.frames->at(0).t_ms, -7);
  EXPECT_EQ(r.sequence.frames->at(0).body_yaw, 1.5f);
  // An exact spelling wins over another one.
  EXPECT_EQ(FromJson(R"({"VIEW":"side","view":"front"})").view, "front");
  for (const char* bad : {"[]", R"({"frame":{"w":1.5}})", R"({"luma":1e300})", R"({"keypoints":[1]})"})
    EXPECT_THROW(FromJson(bad), json::DecodeError) << bad;
}

TEST(GeometryTest, Round3RoundsHalvesAwayFromZero) {
  EXPECT_EQ(Round3(0.0625f), 0.063f);
  EXPECT_EQ(Round3(-0.0625f), -0.063f);
  EXPECT_EQ(Round3(0.1234f), 0.123f);
}

TEST(GeometryTest, NormalizeIsRelativeToTheBox) {
  const std::vector<Point> px = {{110, 250, 0.87654f}, {150, 200, 0.1f}};
  EXPECT_EQ(Normalize(px, 100, 200, 180, 400), (std::vector<Point>{{0.125f, 0.25f, 0.877f}, {0.625f, 0, 0.1f}}));
  EXPECT_EQ(Normalize(px, 100, 200, 100, 400), (std::vector<Point>{{0, 0, 0.877f}, {0, 0, 0.1f}}));
}

TEST(GeometryTest, ImagePointsAspectAndOverlay) {
  Record r;
  r.frame = {1000, 500};
  r.box = {0.2f, 0.4f, 0.6f, 0.8f};
  r.keypoints = std::vector<Point>{{0.5f, 0.5f, 0.7f}};
  r.view = "side";
  r.infrared = true;
  // No crop: frame fractions; Aspect 0.
  EXPECT_EQ(ImagePoints(r), (std::vector<Point>{{0.4f, 0.6f, 0.7f}}));
  EXPECT_EQ(Aspect(r), 0);
  r.crop = {0.2f, 0.2f, 0.7f, 1.0f};
  // (0.4 - 0.2) / 0.5 = 0.4; (0.6 - 0.2) / 0.8 = 0.5; 500 px / 400 px.
  EXPECT_EQ(ImagePoints(r), (std::vector<Point>{{0.4f, 0.5f, 0.7f}}));
  EXPECT_EQ(Aspect(r), 1.25f);
  r.sequence.frames = std::vector<Frame>(3);
  const Overlay o = OverlayOf(r);
  EXPECT_EQ(o, (Overlay{"side", 1.25f, {{0.4f, 0.5f, 0.7f}}, 3, true}));
  EXPECT_EQ(json::Dump(json::Json(o)),
            R"({"aspect":1.25,"frames":3,"infrared":true,"points":[[0.4,0.5,0.7]],"view":"side"})");
}

}  // namespace
}  // namespace tavrel::skeleton
