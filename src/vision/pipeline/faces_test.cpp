// The face stage's geometry: touching people, face assignment, due order
// and crop groups.
#include "vision/pipeline/faces.h"

#include <gtest/gtest.h>

#include <limits>

namespace tavrel::vision::pipeline {
namespace {

TEST(FacesTest, Touching) {
  const img::Rect big{0, 0, 100, 100};
  struct Case {
    img::Rect other;
    bool touching;
    const char* why;
  } cases[] = {
      {{70, 20, 130, 80}, true, "IoU 0.15, half of the smaller box inside"},
      {{76, 20, 136, 80}, false, "IoU 0.12, 40 % inside"},
      {{66, 0, 166, 100}, true, "IoU 0.205"},
      {{67, 0, 167, 100}, false, "IoU 0.198, a third inside"},
      {{100, 0, 200, 100}, false, "edges meet"},
      {{20, 20, 20, 20}, false, "no area"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Touching(big, c.other), c.touching) << c.why;
    EXPECT_EQ(Touching(c.other, big), c.touching) << c.why;
  }
}

TEST(FacesTest, AssignFace) {
  // Head points (50, 24) and (170, 24); A's head region spans x -10..110.
  const BoxMap two{{1, {0, 0, 100, 200}}, {2, {120, 0, 220, 200}}};
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double x, y;
    std::optional<uint64_t> want;
    const char* why;
  } cases[] = {
      {50, 24, 1, "on A's head point"},
      {98, 24, 1, "the runner-up exactly 2.25 times as far"},
      {98.5, 24, std::nullopt, "the runner-up under 2.25 times as far"},
      {110, 24, std::nullopt, "halfway"},
      {170, 24, 2, "on B's head point"},
      {50, 150, std::nullopt, "nearest A but below its head region"},
      {kNaN, 24, std::nullopt, "not a number"},
  };
  for (const Case& c : cases) EXPECT_EQ(AssignFace(two, c.x, c.y), c.want) << c.why;
  EXPECT_EQ(AssignFace({{7, {0, 0, 100, 200}}}, 105, 30), 7u) << "alone: its head region decides";
  EXPECT_EQ(AssignFace({{7, {0, 0, 100, 200}}}, 111, 30), std::nullopt);
  EXPECT_EQ(AssignFace({}, 0, 0), std::nullopt);
}

TEST(FacesTest, OrderDue) {
  auto due = [](uint64_t id, int64_t last, bool recheck, float h) {
    return FaceDue{id, nullptr, {0, 0, 10, h}, {}, last, recheck};
  };
  std::vector<FaceDue> d{due(1, 500, false, 50), due(2, 0, false, 50),   due(3, 300, true, 50),
                         due(4, 300, false, 80), due(5, 300, false, 80), due(6, 100, false, 10)};
  std::stable_sort(d.begin(), d.end(), OrderDue);
  std::vector<uint64_t> ids;
  for (const FaceDue& x : d) ids.push_back(x.id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{2, 3, 6, 4, 5, 1}));
}

TEST(FacesTest, GroupDueSharesOverlappingCropsOfOneSize) {
  auto due = [](uint64_t id, img::Rect crop) { return FaceDue{id, nullptr, crop, crop, 0, false}; };
  std::vector<FaceGroup> g = GroupDue({due(1, {0, 0, 60, 60}), due(2, {30, 0, 90, 60}), due(3, {0, 0, 200, 200})});
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].members, (std::vector<int>{0, 1}));
  EXPECT_EQ(g[0].crop, (img::Rect{0, 0, 90, 60}));
  EXPECT_EQ(g[1].members, (std::vector<int>{2}));

  g = GroupDue({due(1, {0, 0, 60, 60}), due(2, {50, 0, 110, 60})});
  EXPECT_EQ(g.size(), 2u) << "an overlap under a quarter of the smaller crop";
  g = GroupDue({due(1, {0, 0, 60, 60}), due(2, {0, 0, 0, 0})});
  EXPECT_EQ(g.size(), 2u) << "a crop without area joins nothing";
}

}  // namespace
}  // namespace tavrel::vision::pipeline
