#include "vision/gallery/types.h"

#include <gtest/gtest.h>

namespace tavrel::gallery {
namespace {

TEST(Thresholds, UnsetFieldsTakeDefaultsAndOthersStay) {
  Thresholds d = Thresholds{}.WithDefaults();
  EXPECT_FLOAT_EQ(d.face_match, 0.45f);
  EXPECT_FLOAT_EQ(d.face_match_max, 0.6f);
  EXPECT_FLOAT_EQ(d.face_reject, 0.3f);
  EXPECT_FLOAT_EQ(d.duplicate, 0.95f);
  EXPECT_FLOAT_EQ(d.sibling_margin, 0.05f);

  Thresholds t = Thresholds{.face_match = 0.7f, .face_reject = -0.1f}.WithDefaults();
  EXPECT_FLOAT_EQ(t.face_match, 0.7f);
  EXPECT_FLOAT_EQ(t.face_match_max, 0.7f) << "raised to the match level";
  EXPECT_FLOAT_EQ(t.face_reject, -0.1f) << "negative values are set values";
  EXPECT_FLOAT_EQ(Thresholds{.face_match_max = 0.8f}.WithDefaults().face_match_max, 0.8f);
}

}  // namespace
}  // namespace tavrel::gallery
