#include "live/video_fanout.h"

#include <gtest/gtest.h>

namespace tavrel::live {
namespace {

TEST(VideoFanoutLanes, OpensALanePerSixtyFourViewersUpToThePoolsThreads) {
  struct Case {
    size_t viewers, max_lanes, lanes;
  };
  for (const Case& c : {Case{0, 8, 1}, Case{1, 8, 1}, Case{64, 8, 1}, Case{65, 8, 2}, Case{128, 8, 2},
                        Case{129, 8, 3}, Case{512, 8, 8}, Case{513, 8, 8}, Case{5000, 8, 8}, Case{512, 2, 2},
                        Case{512, 0, 1}}) {
    EXPECT_EQ(LanesFor(c.viewers, c.max_lanes), c.lanes) << c.viewers << " viewers, " << c.max_lanes << " lanes";
  }
}

TEST(VideoFanoutLanes, ANewViewerJoinsTheLeastLoadedOpenLane) {
  struct Case {
    std::vector<size_t> sizes;
    size_t lane;
  };
  for (const Case& c : {Case{{0, 0, 0, 0}, 0}, Case{{63, 0, 0, 0}, 0}, Case{{64, 0, 0, 0}, 1},
                        Case{{64, 1, 0, 0}, 1}, Case{{64, 64, 0, 0}, 2}, Case{{10, 64, 0, 0}, 0},
                        Case{{64, 64, 64, 64}, 0}, Case{{65, 64, 64, 64}, 1}, Case{{}, 0}}) {
    std::string sizes;
    for (size_t n : c.sizes) sizes += std::to_string(n) + " ";
    EXPECT_EQ(NextLane(c.sizes), c.lane) << sizes;
  }
}

}  // namespace
}  // namespace tavrel::live
