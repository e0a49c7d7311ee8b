#include "base/error.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

inline constexpr Sentinel kNoVideo{"tavrel: camera connection open but no video"};
inline constexpr Sentinel kOther{"tavrel: other"};

TEST(Error, WrapKeepsSentinelAndKindThroughLayers) {
  Error inner = Error::Detailed(kNoVideo, "", "stream.Error");
  Error once = Wrap("dial 123", inner);
  Error twice = Wrap("live", once);
  EXPECT_STREQ(twice.what(), "live: dial 123: tavrel: camera connection open but no video");
  EXPECT_TRUE(twice.Is(kNoVideo));
  EXPECT_FALSE(twice.Is(kOther));
  EXPECT_EQ(twice.kind(), "stream.Error");
  EXPECT_TRUE(IsSentinel(twice, kNoVideo));
}

TEST(Error, SentinelWithDetailStillTestsAsTheSentinel) {
  Error e = Error::Detailed(kNoVideo, " after 10 s", "stream.Error");
  EXPECT_STREQ(e.what(), "tavrel: camera connection open but no video after 10 s");
  EXPECT_TRUE(Wrap("live", e).Is(kNoVideo));
  EXPECT_EQ(e.kind(), "stream.Error");
}

TEST(Error, SentinelsAreComparedByIdentityNotText) {
  static constexpr Sentinel same_text{"tavrel: camera connection open but no video"};
  EXPECT_FALSE(Error(kNoVideo).Is(same_text));
  EXPECT_FALSE(Error(std::string(kNoVideo.text)).Is(kNoVideo));
}

TEST(Error, ForeignExceptionsGetTheirTypeAsKind) {
  std::out_of_range e("index");
  EXPECT_EQ(KindOf(e), "std::out_of_range");
  Error wrapped = Wrap("store: read", e);
  EXPECT_STREQ(wrapped.what(), "store: read: index");
  EXPECT_EQ(wrapped.kind(), "std::out_of_range");
  EXPECT_FALSE(IsSentinel(e, kNoVideo));
}

}  // namespace
}  // namespace tavrel
