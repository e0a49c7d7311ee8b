#include "vision/guided/steps.h"

#include <gtest/gtest.h>

namespace tavrel::guided {
namespace {

using Keys = std::vector<std::string>;

TEST(StepsTest, RideAlongKeepsExtraRowsOfTheGuideWordsOfListedRows) {
  struct Case {
    Keys in, want;
  };
  const Case cases[] = {
      // An extra row rides along with a listed non-extra row of the same
      // guide word: skeleton_back's "turn_around" belongs to body_back,
      // which is not listed, although its cue "turn_slowly" is.
      {{"body_side", "skeleton_side", "skeleton_back"}, {"body_side", "skeleton_side"}},
      {{"skeleton_back"}, {"skeleton_back"}},
      {{"face_left", "skeleton_front"}, {"face_left"}},
      // Table order; unknown keys dropped; a key given twice twice.
      {{"skeleton_back", "body_back", "nope", "face_front", "face_front"},
       {"face_front", "face_front", "body_back", "skeleton_back"}},
      {{"skeleton_side", "skeleton_front"}, {"skeleton_front", "skeleton_side"}},
      {{"nope"}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const auto& k : c.in) name += k + " ";
    EXPECT_EQ(RideAlong(c.in), c.want) << name;
  }
}

TEST(StepsTest, TableRowsAndOrders) {
  EXPECT_EQ(StepOf("skeleton_side")->step, 8);
  EXPECT_EQ(StepOf("skeleton_back")->step, 9);
  EXPECT_EQ(StepOf("nope"), nullptr);
  int essentials = 0;
  for (const auto& s : kSteps) {
    essentials += s.essential;
    EXPECT_EQ(s.extra, s.type == "skeleton") << s.key;
    EXPECT_NE(std::find(kCueOrder.begin(), kCueOrder.end(), s.cue), kCueOrder.end()) << s.key;
    EXPECT_NE(std::find(kTypeOrder.begin(), kTypeOrder.end(), s.type), kTypeOrder.end()) << s.key;
  }
  EXPECT_EQ(essentials, 2);
}

}  // namespace
}  // namespace tavrel::guided
