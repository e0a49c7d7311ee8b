#include "vision/gallery/source.h"

#include <gtest/gtest.h>

#include <thread>

namespace tavrel::gallery {
namespace {

TEST(SourceTest, ScopesNestPerThread) {
  EXPECT_EQ(SourceOf(), "");
  {
    WithSource outer("camera");
    {
      WithSource inner("tag");
      EXPECT_EQ(SourceOf(), "tag");
      std::thread([] { EXPECT_EQ(SourceOf(), ""); }).join();
    }
    EXPECT_EQ(SourceOf(), "camera");
  }
  EXPECT_EQ(SourceOf(), "");
}

}  // namespace
}  // namespace tavrel::gallery
