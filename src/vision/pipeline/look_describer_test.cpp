// The forwarding describer keeps its promise never to throw.
#include "vision/pipeline/look_describer.h"

#include <gtest/gtest.h>

#include "vision/look/errors.h"

namespace tavrel::vision::pipeline {
namespace {

TEST(LookDescriber, WithoutModelsGivesErrorsAndNoKeypointsWithoutThrowing) {
  int made = 0;
  auto d = DescribeWith([&] {
    ++made;
    return look::Describer{};
  });
  const img::RGB pic = *img::RGB::FromPixels(64, 96, base::Bytes(64 * 96 * 3, 90));
  std::vector<xcam::KP> kps;
  ASSERT_NO_THROW(kps = d->Keypoints(pic, {4, 4, 40, 90}));
  EXPECT_TRUE(kps.empty());
  const look::Look l = d->Describe(pic, 7, {4, 4, 40, 90});
  EXPECT_EQ(l.error, &look::kErrNoFeature);
  EXPECT_EQ(l.sample.at_ns, 7);
  EXPECT_EQ(d->Describe(pic, 7, {4, 4, 40, 20}).error, &look::kErrTooSmall);
  EXPECT_EQ(made, 3) << "a describer per call";
}

}  // namespace
}  // namespace tavrel::vision::pipeline
