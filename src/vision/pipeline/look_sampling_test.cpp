// Look sampling's bookkeeping: cadence, thinning, pose frames and hand-on.
#include "vision/pipeline/look_sampling.h"

#include <gtest/gtest.h>

#include "base/coco.h"

namespace tavrel::vision::pipeline {
namespace {

using enum base::CocoKeypoint;
constexpr int64_t kS = 1'000'000'000, kMs = 1'000'000;

xcam::Sample At(int64_t at_ns) {
  xcam::Sample s;
  s.at_ns = at_ns;
  return s;
}

std::vector<int64_t> Times(const std::vector<xcam::Sample>& v) {
  std::vector<int64_t> out;
  for (const xcam::Sample& s : v) out.push_back(s.at_ns);
  return out;
}

// A walker's pose: the ankles swap sides every frame.
xcam::PoseFrame Stride(int i) {
  std::vector<xcam::KP> kp(17, xcam::KP{0.5f, 0.7f, 0.9f});
  kp[kLeftShoulder] = {0.5f, 0.2f, 0.9f};
  kp[kLeftHip] = {0.5f, 0.5f, 0.9f};
  const float swing = i % 2 == 0 ? 0.2f : -0.2f;
  kp[kLeftAnkle] = {0.5f + swing, 0.95f, 0.9f};
  kp[kRightAnkle] = {0.5f - swing, 0.95f, 0.9f};
  return xcam::PoseFrame{.t = std::chrono::milliseconds(200 * i), .kp = std::move(kp), .box_w = 20, .box_h = 60};
}

// Full samples of a track seen every 100 ms and always described, handed
// on every second as the track's updates do.
TEST(LookSampling, FullSamplesSpreadOutAsTheTrackGrowsOld) {
  TrackState::Look l;
  std::vector<int64_t> full;
  std::vector<int64_t> every_after;
  for (int64_t now = kS; now <= 71 * kS; now += 100 * kMs) {
    if (now % kS == 0) TakeNewLooks(l);
    if (Due(l, now, true, 5) != LookDue::kFull) continue;
    l.last_ns = now;
    full.push_back(now / kS - 1);
    AddSample(l, At(now));
    every_after.push_back(l.every_ns / kS);
    ASSERT_LE(l.samples.size(), kMaxLookSamples + 1);
  }
  // 17 a second apart, then 8 two seconds apart, 8 four seconds apart.
  std::vector<int64_t> want;
  for (int64_t t = 0; t <= 16; ++t) want.push_back(t);
  for (int64_t t = 18; t <= 32; t += 2) want.push_back(t);
  for (int64_t t = 36; t <= 64; t += 4) want.push_back(t);
  EXPECT_EQ(full, want);
  EXPECT_EQ(every_after[15], 1);
  EXPECT_EQ(every_after[16], 2) << "the 17th doubles the spacing";
  EXPECT_EQ(every_after[24], 4);
  EXPECT_EQ(every_after.back(), 8);
}

TEST(LookSampling, TheSeventeenthSampleThinsWhatWasHandedOnAndKeepsItself) {
  TrackState::Look l;
  EXPECT_EQ(Due(l, 5 * kS, false, 5), LookDue::kFull);
  EXPECT_EQ(l.every_ns, kS) << "set at first use";
  for (int i = 0; i < 16; ++i) AddSample(l, At(i));
  ASSERT_EQ(TakeNewLooks(l).samples.size(), 16u);
  AddSample(l, At(16));
  EXPECT_EQ(Times(l.samples), (std::vector<int64_t>{0, 2, 4, 6, 8, 10, 12, 14, 16}));
  EXPECT_EQ(l.sent, 8u);
  EXPECT_EQ(l.every_ns, 2 * kS);
  EXPECT_EQ(Times(TakeNewLooks(l).samples), std::vector<int64_t>{16});
}

TEST(LookSampling, ThinningNeverDropsASampleNotYetHandedOn) {
  TrackState::Look l;
  l.every_ns = kS;
  for (int i = 0; i < 14; ++i) AddSample(l, At(i));
  ASSERT_EQ(TakeNewLooks(l).samples.size(), 14u);
  for (int i = 14; i < 17; ++i) AddSample(l, At(i));
  EXPECT_EQ(Times(l.samples), (std::vector<int64_t>{0, 2, 4, 6, 8, 10, 12, 14, 15, 16}));
  EXPECT_EQ(l.sent, 7u);
  EXPECT_EQ(Times(TakeNewLooks(l).samples), (std::vector<int64_t>{14, 15, 16}));
}

TEST(LookSampling, PoseFramesOnlyForUnsettledTracksAtTheirRate) {
  struct Case {
    bool settled;
    double rate;
    int64_t since_pose_ns;
    LookDue want;
  } cases[] = {
      {false, 5, 200 * kMs, LookDue::kPose},   {false, 5, 199 * kMs, LookDue::kNone},
      {true, 5, 900 * kMs, LookDue::kNone},    {false, -1, 900 * kMs, LookDue::kNone},
      {false, 0, 900 * kMs, LookDue::kNone},   {false, 3, 333'333'333, LookDue::kPose},  // 1 s / 3 truncated
      {false, 3, 333'333'332, LookDue::kNone},
  };
  for (const Case& c : cases) {
    TrackState::Look l;
    l.every_ns = kS;
    l.last_ns = 10 * kS;
    l.last_pose_ns = 10 * kS;
    EXPECT_EQ(Due(l, 10 * kS + c.since_pose_ns, c.settled, c.rate), c.want)
        << c.settled << " " << c.rate << " " << c.since_pose_ns;
    EXPECT_EQ(Due(l, 11 * kS, c.settled, c.rate), LookDue::kFull) << "a settled track still gets full samples";
  }
}

TEST(LookSampling, KeepsTheNewestThirtyPoseFrames) {
  TrackState::Look l;
  for (int i = 0; i < 45; ++i) AddPose(l, Stride(i));
  ASSERT_EQ(l.poses.size(), kMaxPoseFrames);
  EXPECT_EQ(l.poses.front().t, std::chrono::milliseconds(200 * 15));
  EXPECT_EQ(l.poses.back().t, std::chrono::milliseconds(200 * 44));
}

TEST(LookSampling, HandsEachSampleOnOnceWithAGaitOfMoreThanFivePoses) {
  TrackState::Look l;
  l.every_ns = kS;
  for (int i = 0; i < 5; ++i) AddPose(l, Stride(i));
  AddSample(l, At(1));
  NewLooks n = TakeNewLooks(l);
  EXPECT_EQ(Times(n.samples), std::vector<int64_t>{1});
  EXPECT_TRUE(n.gait.empty()) << "5 poses";
  EXPECT_TRUE(TakeLastLooks(l).gait.empty()) << "5 poses at the end either";

  for (int i = 5; i < 8; ++i) AddPose(l, Stride(i));
  const std::vector<float> walk = xcam::Gait(l.poses);
  ASSERT_EQ(walk.size(), xcam::kGaitSize) << "the walker walks";
  n = TakeNewLooks(l);
  EXPECT_TRUE(n.samples.empty());
  EXPECT_TRUE(n.gait.empty()) << "no gait without new samples";

  AddSample(l, At(2));
  n = TakeNewLooks(l);
  EXPECT_EQ(Times(n.samples), std::vector<int64_t>{2});
  EXPECT_EQ(n.gait, walk);
  n = TakeNewLooks(l);
  EXPECT_TRUE(n.samples.empty() && n.gait.empty()) << "right after another";
  n = TakeLastLooks(l);
  EXPECT_TRUE(n.samples.empty());
  EXPECT_EQ(n.gait, walk) << "the end computes the gait itself";
}

}  // namespace
}  // namespace tavrel::vision::pipeline
