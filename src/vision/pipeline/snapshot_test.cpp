#include "vision/pipeline/snapshot.h"

#include <gtest/gtest.h>

namespace tavrel::vision::pipeline {
namespace {

constexpr int64_t kS = 1'000'000'000;

// An HD picture source that counts how often it is asked.
struct HD {
  bool have = false;
  int asked = 0;
  std::function<NV12Ptr()> fn() {
    return [this]() -> NV12Ptr {
      ++asked;
      return have ? std::make_shared<const img::NV12>() : nullptr;
    };
  }
};

TEST(SnapshotTest, QualityGrowsWithTheFaceAndTheBoxUpToHalfThePictureHeight) {
  EXPECT_FLOAT_EQ(FrameQuality(0, Box{0, 0, 1, 0.25f}, 0.8f), 0.8f * 0.75f);
  EXPECT_FLOAT_EQ(FrameQuality(0, Box{0, 0, 1, 0.5f}, 0.8f), 0.8f);
  EXPECT_FLOAT_EQ(FrameQuality(0, Box{0, 0.1f, 1, 1}, 0.8f), 0.8f) << "full size factor from half the height on";
  EXPECT_FLOAT_EQ(FrameQuality(0.5f, Box{0, 0, 1, 0.5f}, 0.8f), 1.2f);
}

TEST(SnapshotTest, RulesForOneTrack) {
  struct Case {
    const char* name;
    TrackState::Snap before;
    float q;
    int64_t now;
    bool hd;
    bool due;
    bool with_hd;
    float best_after;
  };
  // Qualities are binary fractions so 1.25 x and 2 x are exact.
  const Case cases[] = {
      {"the first call only sets the baseline", {0, 0, false}, 0.5f, 5 * kS, true, false, false, 0.5f},
      {"a first HD picture 10 ms later at lower quality", {0.5f, kS, false}, 0.25f, kS + 10'000'000, true, true, true,
       0.5f},
      {"1.25 x exactly 2 s later", {0.5f, kS, false}, 0.625f, 3 * kS, false, true, false, 0.625f},
      {"1.2499 x 2 s later", {0.5f, kS, false}, 0.5f * 1.2499f, 3 * kS, false, false, false, 0.5f},
      {"1.25 x 1.999 s later", {0.5f, kS, false}, 0.625f, 3 * kS - 1'000'000, false, false, false, 0.5f},
      {"after an HD shot, 1.9 x without HD", {0.5f, kS, true}, 0.95f, 3 * kS, false, false, false, 0.5f},
      {"after an HD shot, 1.9 x with HD", {0.5f, kS, true}, 0.95f, 3 * kS, true, true, true, 0.95f},
      {"after an HD shot, 2 x without HD", {0.5f, kS, true}, 1.0f, 3 * kS, false, true, false, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackState::Snap s = c.before;
    HD hd{c.hd};
    NV12Ptr pic;
    EXPECT_EQ(SnapshotDue(s, c.q, c.now, hd.fn(), &pic), c.due);
    EXPECT_EQ(pic != nullptr, c.with_hd);
    EXPECT_LE(hd.asked, 1);
    EXPECT_FLOAT_EQ(s.best_q, c.best_after);
    EXPECT_EQ(s.last_ns, c.due || c.before.best_q == 0 ? c.now : c.before.last_ns);
    EXPECT_EQ(s.hd_shot, c.before.hd_shot || c.with_hd);
  }
}

TEST(SnapshotTest, AStartedTrackWantsHDUntilItIsFourSecondsOldOrHasAPicture) {
  TrackMap tracks;
  TrackState& st = tracks[7];
  st.life.started = true;
  st.life.started_at_ns = 10 * kS;
  EXPECT_TRUE(YoungTrackWantsHD(tracks, 10 * kS + 3'900'000'000));
  EXPECT_FALSE(YoungTrackWantsHD(tracks, 14 * kS));
  st.snap.hd_shot = true;
  EXPECT_FALSE(YoungTrackWantsHD(tracks, 11 * kS));
  st.snap.hd_shot = false;
  st.settle.silent = true;
  EXPECT_FALSE(YoungTrackWantsHD(tracks, 11 * kS)) << "a silent vehicle is not reported";
  st.settle.silent = false;
  st.life.started = false;
  EXPECT_FALSE(YoungTrackWantsHD(tracks, 11 * kS));
}

}  // namespace
}  // namespace tavrel::vision::pipeline
