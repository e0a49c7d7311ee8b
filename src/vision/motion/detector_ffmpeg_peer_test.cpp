// The motion detector on a scene ffmpeg renders: a white box moving right
// over grey, then the whole picture brightening at once.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/process.h"
#include "vision/motion/detector.h"

namespace tavrel::vision::motion {
namespace {

constexpr int64_t kW = 320, kH = 180, kFps = 10;
constexpr size_t kFrame = kW * kH * 3;

// 4 s at 10 pictures a second; the box is 40 x 60 at y 60 with its left
// edge at 20 + 10 n in picture n (drawbox places a box once, so each
// picture gets its own, enabled for that picture only); from t = 3 s the
// picture is brighter.
base::Bytes Scene() {
  std::string graph = "color=c=gray:s=320x180:r=10:d=4";
  for (int n = 0; n < 40; ++n) {
    graph += fmt::format(",drawbox=x={}:y=60:w=40:h=60:color=white:t=fill:enable='eq(n,{})'", 20 + 10 * n, n);
  }
  graph += ",eq=brightness='if(gte(t,3),0.4,0)':eval=frame";
  const auto result = base::RunProcess(
      {"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i", graph, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"}, {});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

TEST(DetectorPeer, FindsTheMovingBoxAndTheBrightnessJump) {
  const base::Bytes scene = Scene();
  ASSERT_EQ(scene.size(), kFrame * 40);
  Detector d(Config{});
  for (int64_t i = 0; i < 40; ++i) {
    const int64_t t_ms = i * 1000 / kFps;
    const Result& r = d.Update(t_ms, kW, kH, std::span(scene).subspan(i * kFrame, kFrame));
    SCOPED_TRACE(testing::Message() << "picture " << i);
    if (i < 3) {
      EXPECT_FALSE(r.moving || r.global);  // warm-up
    } else if (i < 30) {
      ASSERT_TRUE(r.moving);
      EXPECT_FALSE(r.global);
      // Some region holds the box's leading edge.
      const float left = 20 + 10.0f * float(i), right = std::min(left + 40, float(kW));
      bool found = false;
      for (const img::Rect& g : r.regions) found |= g.x0 <= right && g.x1 >= right - 4 && g.y0 <= 64 && g.y1 >= 116;
      EXPECT_TRUE(found) << "box at " << left;
      EXPECT_GT(d.Occupied(r.mask, kW, kH, {right - 8, 70, right, 110}), 0.5);
      EXPECT_EQ(d.Occupied(r.mask, kW, kH, {0, 140, kW, kH}), 0);  // below the box: still
    } else if (i == 30) {
      EXPECT_TRUE(r.global);
      EXPECT_TRUE(r.regions.empty());
    } else {
      EXPECT_FALSE(r.global);  // the new background holds
    }
  }
}

}  // namespace
}  // namespace tavrel::vision::motion
