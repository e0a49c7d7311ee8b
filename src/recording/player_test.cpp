#include "recording/player.h"

#include <gtest/gtest.h>

#include "live/test_helpers.h"
#include "recording/errors.h"
#include "recording/manager_testing.h"
#include "recording/player_testing.h"
#include "testkit/netns.h"

namespace tavrel::recording {
namespace {

using std::chrono::milliseconds;
using testing::kSampleMs;
using testing::kSampleTicks;
using testing::ProducerRun;

constexpr char kCam[] = "cam1";

class PlayerTest : public testing::ManagerFixture {
 protected:
  PlayerTest() : m_(MakeConfig()) {}
  ~PlayerTest() override { m_.Close(); }

  int64_t t0() const { return 1'767'200'000'000; }

  store::Segment Segment(int64_t start, int n, int gop, const std::string& quality = "hd",
                         const std::string& codec = "H264") {
    return testing::PutSegment(*store_, data(), kCam, quality, start, n, gop, codec);
  }

  std::shared_ptr<Player> New(int64_t start, int speed = 1, std::string_view source = "loop") {
    auto p = Player::New(m_, kCam, start, speed, source, pc_);
    players_.push_back(p);
    return p;
  }

  // The sleep the producer (the only sleeper on the player clock) waits in
  // now, once it has begun one that was not passed yet.
  milliseconds Pending() {
    if (pc_.WaitSleeps(passed_ + 1).size() <= passed_) {
      ADD_FAILURE() << "the producer never waited again";
      return milliseconds(0);
    }
    const auto all = pc_.WaitSleeps(pc_.SleepCount());
    pending_ = all.size();
    return all.back();
  }
  // Moves the clock by d, past the pending sleep.
  void Pass(milliseconds d) {
    passed_ = pending_;
    pc_.Advance(d);
  }
  // Steps sleep by sleep until n packets have left, the sleep after them
  // left pending; the sleeps passed.
  std::vector<milliseconds> DriveTo(ProducerRun& run, size_t n) {
    std::vector<milliseconds> asked;
    while (!HasFailure()) {
      const milliseconds d = Pending();
      if (run.Count() >= n) break;
      Pass(d);
      asked.push_back(d);
    }
    return asked;
  }
  // Steps until the producer asks for a sleep of d, which is left pending.
  void StepUntilAsked(milliseconds d) {
    for (int i = 0; i < 1000 && !HasFailure(); ++i) {
      const milliseconds got = Pending();
      if (got == d) return;
      Pass(got);
    }
    ADD_FAILURE() << "no sleep of " << d.count() << " ms";
  }

  Manager m_;
  live::testing::StepClock pc_;
  size_t passed_ = 0;   // sleeps the clock has been moved past
  size_t pending_ = 0;  // the sleep Pending saw last  // the sleep calls seen so far
  std::vector<std::shared_ptr<Player>> players_;

 public:
  void TearDown() override {
    for (auto& p : players_) p->Close();
  }
};

TEST_F(PlayerTest, RefusesBadSpeedsAndTimesWithoutVideo) {
  Segment(t0(), 10, 10);
  EXPECT_THROW(
      try { New(t0(), 3); } catch (const Error& e) {
        EXPECT_TRUE(e.Is(kErrBadSpeed));
        throw;
      },
      Error);
  struct Case {
    int64_t at;
    bool found;
  } cases[] = {
      {t0() - 1, true},                       // the next segment is near
      {t0() + 10 * kSampleMs, false},         // after the newest recording
      {t0() - Player::kFarMs - 1, false},     // more than 31 days before the next
      {t0() - Player::kFarMs, true},
  };
  for (const auto& c : cases) {
    bool found = true;
    try {
      New(c.at);
    } catch (const Error& e) {
      EXPECT_TRUE(e.Is(kErrNoVideo)) << e.what();
      found = false;
    }
    EXPECT_EQ(found, c.found) << c.at - t0();
  }
  auto p = New(t0());
  EXPECT_THROW(p->SetSpeed(3), Error);
  p->SetPaused(true);
  EXPECT_THROW(p->SeekTo(t0() + 10 * kSampleMs), Error);
  const auto st = p->Status();
  EXPECT_EQ(st.position_ms, t0());
  EXPECT_EQ(st.speed, 1);
  EXPECT_EQ(st.state, "paused") << "a refused seek changes nothing";
}

TEST_F(PlayerTest, SamplesLeaveAtTheirRecordedPaceScaledBySpeed) {
  Segment(t0(), 12, 12);
  for (int speed : {1, 2, 4, 8}) {
    SCOPED_TRACE(speed);
    auto p = New(t0(), speed);
    ProducerRun run(*p, pc_);
    DriveTo(run, 12);
    auto sent = run.Sent();
    ASSERT_EQ(sent.size(), 12u);
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].at_ms - sent[0].at_ms, static_cast<int64_t>(i) * kSampleMs / speed) << i;
      EXPECT_EQ(sent[i].ts, i * kSampleTicks) << "timestamps follow the recorded durations";
      EXPECT_EQ(p->ClockOf(sent[i].ts), (std::pair<int64_t, bool>{t0() + static_cast<int64_t>(i) * kSampleMs, false}));
    }
    EXPECT_EQ(sent.back().status.position_ms, t0() + 11 * kSampleMs);
    EXPECT_EQ(sent.back().status.source, "loop");
    p->Close();
    EXPECT_EQ(run.WaitEnded(), kErrPlayerClosed.text);
  }
}

TEST_F(PlayerTest, ASeekLeadsInDecodeOnlyFromTheKeyframe) {
  Segment(t0(), 50, 25);
  const int64_t seek = t0() + 25 * kSampleMs + 12 * kSampleMs;  // 12 samples after the second keyframe
  auto p = New(t0());
  p->SetPaused(true);
  p->SeekTo(seek);
  EXPECT_EQ(p->Status().position_ms, seek) << "at once";
  EXPECT_EQ(p->Status().state, "paused");
  p->SetPaused(false);
  ProducerRun run(*p, pc_);
  auto asked = DriveTo(run, 14);
  auto sent = run.Sent();
  ASSERT_EQ(sent.size(), 14u);
  for (size_t i = 0; i < 14; ++i) {
    const bool lead = i < 12;
    EXPECT_EQ(p->ClockOf(sent[i].ts), (std::pair<int64_t, bool>{t0() + static_cast<int64_t>(25 + i) * kSampleMs, lead}))
        << i;
    if (lead) EXPECT_EQ(sent[i].status.position_ms, seek) << "the lead-in never moves the position";
  }
  ASSERT_GE(asked.size(), 13u);
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(asked[i], Player::kLeadInGap) << i;
  EXPECT_EQ(sent[12].at_ms, sent[11].at_ms) << "the seek point starts the pace";
  EXPECT_EQ(asked[12], milliseconds(kSampleMs));
  EXPECT_EQ(sent[13].status.position_ms, seek + kSampleMs);
}

TEST_F(PlayerTest, AClipPlaysWholeThenTheRingFollows) {
  testing::PutClip(*store_, data(), kCam, "evt_a", t0(), 10, 5);
  Segment(t0() + 10 * kSampleMs, 5, 5);
  Segment(t0() - 20 * kSampleMs, 40, 40, "sd");  // covers the clip's time too
  auto p = New(t0() + 7 * kSampleMs, 1, "clip");
  ProducerRun run(*p, pc_);
  DriveTo(run, 8);
  auto sent = run.Sent();
  ASSERT_EQ(sent.size(), 8u);
  // From the clip's keyframe at or before the time, every sample shown.
  EXPECT_EQ(p->ClockOf(sent[0].ts), (std::pair<int64_t, bool>{t0() + 5 * kSampleMs, false}));
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(sent[i].status.source, "clip") << i;
  for (size_t i = 5; i < 8; ++i) {
    EXPECT_EQ(sent[i].status.source, "loop") << i;
    EXPECT_EQ(p->ClockOf(sent[i].ts)->first, t0() + static_cast<int64_t>(5 + i) * kSampleMs) << "the HD ring follows";
  }
  EXPECT_EQ(sent[5].ts, sent[4].ts + kSampleTicks) << "timestamps run on across files";

  p->Close();
  run.WaitEnded();
  auto ring = New(t0() + 12 * kSampleMs, 1, "clip");  // no clip covers it: the ring
  ProducerRun ring_run(*ring, pc_);
  DriveTo(ring_run, 1);
  EXPECT_EQ(ring_run.Sent().at(0).status.source, "loop");
}

TEST_F(PlayerTest, PicksHdThenSdThenTheNextSegment) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, int64_t>> segments;  // quality, start offset in samples
    int64_t first;                                          // the first sample's offset
  } cases[] = {
      {"hd over sd", {{"sd", -10}, {"hd", -5}}, -5},
      {"only sd covers", {{"sd", -10}, {"hd", 20}}, -10},
      {"a later segment", {{"hd", 30}}, 30},
  };
  int64_t base = t0();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base += 1'000'000;
    for (const auto& [q, off] : c.segments) Segment(base + off * kSampleMs, 50, 50, q);
    auto p = New(base);
    ProducerRun run(*p, pc_);
    DriveTo(run, 1);
    EXPECT_EQ(p->ClockOf(run.Sent().at(0).ts)->first, base + c.first * kSampleMs);
  }
}

TEST_F(PlayerTest, EndsAtTheLastSampleAndPicksUpWhatTheRingWritesLater) {
  for (std::string next_codec : {"H264", "H265"}) {
    SCOPED_TRACE(next_codec);
    const int64_t start = next_codec == "H264" ? t0() : t0() + 1'000'000;
    Segment(start, 3, 3);
    auto p = New(start);
    ProducerRun run(*p, pc_);
    DriveTo(run, 3);
    StepUntilAsked(Player::kEndRecheck);
    EXPECT_EQ(p->Status().state, "ended");
    EXPECT_EQ(p->Status().position_ms, start + 2 * kSampleMs) << "stays at the last frame shown";
    Segment(start + 3 * kSampleMs, 3, 3, "hd", next_codec);
    Pass(Player::kEndRecheck);
    if (next_codec == "H264") {
      DriveTo(run, 6);
      EXPECT_EQ(run.Sent().back().status.position_ms, start + 5 * kSampleMs);
      EXPECT_EQ(p->Status().state, "ended") << "only a seek leaves ended";
      p->SeekTo(start);
      EXPECT_EQ(p->Status().state, "playing");
    } else {
      StepUntilAsked(Player::kEndRecheck);  // another codec counts as the end
      EXPECT_EQ(run.Count(), 3u);
      EXPECT_EQ(p->Status().state, "ended");
    }
    p->Close();
    EXPECT_EQ(run.WaitEnded(), kErrPlayerClosed.text);
  }
}

TEST_F(PlayerTest, LateSamplesCatchUpUpTo100MsAndReanchorBeyond) {
  struct Case {
    int64_t late;
    size_t sent_at_once;  // samples that leave before the next wait, the late one included
  } cases[] = {
      {150, 1},  // re-anchored on the late sample: the next is due one sample later
      {80, 3},   // 80 ms made up: the two samples due meanwhile leave with it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.late);
    const int64_t start = t0() + c.late * 1'000'000;
    Segment(start, 20, 20);
    auto p = New(start);
    ProducerRun run(*p, pc_);
    DriveTo(run, 2);
    // The producer waits 40 ms for the third sample; the clock jumps further.
    ASSERT_EQ(Pending(), milliseconds(kSampleMs));
    Pass(milliseconds(kSampleMs + c.late));
    EXPECT_EQ(Pending(), milliseconds(kSampleMs));
    EXPECT_EQ(run.Count(), 2 + c.sent_at_once);
    p->Close();
    run.WaitEnded();
  }
}

TEST_F(PlayerTest, PauseHoldsTheSampleInHandAndResumeSendsIt) {
  Segment(t0(), 20, 20);
  auto p = New(t0());
  ProducerRun run(*p, pc_);
  DriveTo(run, 3);
  p->SetPaused(true);
  // The poke re-anchors; paused, it wakes once a second and sends nothing.
  for (int i = 0; i < 3; ++i) {
    StepUntilAsked(Player::kPaceWake);
    Pass(Player::kPaceWake);
  }
  EXPECT_EQ(run.Count(), 3u);
  EXPECT_EQ(p->Status().state, "paused");
  const int64_t resumed = pc_.NowMs();
  p->SetPaused(false);
  ASSERT_TRUE(testkit::WaitUntil([&] { return run.Count() >= 4; }, std::chrono::seconds(10)));
  EXPECT_EQ(run.Sent()[3].at_ms, resumed) << "the held sample leaves at once";
  DriveTo(run, 5);
  EXPECT_EQ(run.Sent()[4].at_ms, resumed + kSampleMs) << "paced from there";
}

TEST_F(PlayerTest, TheClockForgetsTimestampsOlderThan512Samples) {
  Segment(t0(), 600, 600);
  auto p = New(t0(), 8);
  ProducerRun run(*p, pc_);
  DriveTo(run, 600);
  const auto sent = run.Sent();
  const size_t oldest = 600 - Player::kClockEntries;
  EXPECT_FALSE(p->ClockOf(sent[oldest - 1].ts).has_value());
  EXPECT_EQ(p->ClockOf(sent[oldest].ts)->first, t0() + static_cast<int64_t>(oldest) * kSampleMs);
  EXPECT_FALSE(p->ClockOf(0).has_value());
}

TEST_F(PlayerTest, CloseEndsAWaitingProducerAndEveryLaterDial) {
  struct Case {
    std::string name;
    bool paused;
  } cases[] = {{"paused while pacing", true}, {"waiting at the end", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t start = c.paused ? t0() : t0() + 1'000'000;
    Segment(start, c.paused ? 10 : 1, 10);
    auto p = New(start);
    if (c.paused) p->SetPaused(true);
    ProducerRun run(*p, pc_);
    StepUntilAsked(c.paused ? Player::kPaceWake : Player::kEndRecheck);
    p->Close();
    EXPECT_EQ(run.WaitEnded(), kErrPlayerClosed.text);
    EXPECT_THROW(p->Dial(), Error);
  }
}

}  // namespace
}  // namespace tavrel::recording
