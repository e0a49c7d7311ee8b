#include "alarmsound/detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "alarmsound/synth.h"

namespace tavrel::alarmsound {
namespace {

constexpr int64_t kMs = 1'000'000;

std::vector<int16_t> Pcm(const std::vector<double>& samples) {
  std::vector<int16_t> pcm(samples.size(), 0);
  Mix(pcm, samples, 0, 0);
  return pcm;
}

// Writes pcm in 20 ms chunks, as the self-test does, and collects detections.
std::vector<Detection> Feed(Detector& det, const std::vector<int16_t>& pcm) {
  std::vector<Detection> all;
  const size_t chunk = size_t(det.sample_rate() / 50);
  for (size_t at = 0; at < pcm.size(); at += chunk) {
    auto got = det.Write(std::span(pcm).subspan(at, std::min(chunk, pcm.size() - at)));
    all.insert(all.end(), got.begin(), got.end());
  }
  return all;
}

// Beeps of one pattern laid out by hand: start times and lengths in seconds.
struct Beep {
  double start, on;
};
std::vector<int16_t> Beeps(int64_t rate, const std::vector<Beep>& beeps, double seconds, double level_dbfs = -20,
                           double freq = 3100) {
  std::vector<double> out(size_t(seconds * double(rate)), 0.0);
  for (const Beep& b : beeps) Tone(out, rate, false, b.start, b.on, freq, 32767 * std::pow(10, level_dbfs / 20));
  return Pcm(out);
}
// T3 groups starting every 4 s from lead; skip[g] drops beep skip[g] of group g.
std::vector<Beep> T3Groups(int groups, double lead, int lost_group = -1, int lost_beep = -1) {
  std::vector<Beep> out;
  for (int g = 0; g < groups; ++g)
    for (int b = 0; b < 3; ++b)
      if (g != lost_group || b != lost_beep) out.push_back({lead + 4.0 * g + b * 1.0, 0.5});
  return out;
}

TEST(DetectorTest, FramesAndBinsFollowTheRate) {
  struct Case {
    int64_t rate;
    int win, hop;
    double first_bin, last_bin;
    size_t bins;
  };
  for (const Case& c : {Case{8000, 160, 80, 2500, 3800, 27}, Case{16000, 320, 160, 2500, 3900, 29},
                        Case{5625, 112, 56, 2500, 2700, 5}, Case{48000, 960, 480, 2500, 3900, 29}}) {
    SCOPED_TRACE(c.rate);
    Detector det(Config{.sample_rate = c.rate});
    EXPECT_EQ(det.frame_samples(), c.win);
    EXPECT_EQ(det.hop_samples(), c.hop);
    ASSERT_EQ(det.bins().size(), c.bins);
    EXPECT_EQ(det.bins().front(), c.first_bin);
    EXPECT_EQ(det.bins().back(), c.last_bin);
  }
}

TEST(DetectorTest, RefusesRatesWithoutAnAlarmBandOrHuge) {
  for (int64_t rate : {int64_t(0), int64_t(1), int64_t(5624), int64_t(192001), int64_t(4'000'000'000)}) {
    SCOPED_TRACE(rate);
    try {
      Detector det(Config{.sample_rate = rate});
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_TRUE(e.Is(kErrUnsupportedRate));
    }
  }
}

TEST(DetectorTest, AFrameNeedsAWholeWindowAndSitsAtItsMiddle) {
  Detector det(Config{.sample_rate = 8000});
  std::vector<int16_t> pcm(159, 0);
  det.Write(pcm);
  EXPECT_EQ(det.GetStats().frames, 0);
  EXPECT_EQ(det.Elapsed(), 159 * 125'000);
  det.Write(std::vector<int16_t>{0});
  EXPECT_EQ(det.GetStats().frames, 1);
  EXPECT_EQ(det.Elapsed(), 20 * kMs);
  EXPECT_EQ(det.GetStats().seconds, 0.02);
}

TEST(DetectorTest, AFreshDetectorHasNoLevel) {
  Stats s = Detector(Config{.sample_rate = 8000}).GetStats();
  EXPECT_EQ(s.seconds, 0);
  EXPECT_EQ(s.frames, 0);
  EXPECT_TRUE(std::isinf(s.level_dbfs) && s.level_dbfs < 0);
}

// The synthetic alarms over digital silence: first detected when the second
// group ends, never after the first group alone. Counts and rounded values
// are exact so that a change of floating-point evaluation shows.
TEST(DetectorTest, SyntheticAlarmsAreDetectedWhenTheSecondGroupEnds) {
  struct Case {
    std::string kind;
    int64_t rate;
    bool echo;
    int64_t first_end_ms;  // the 6th (T3) or 8th (T4) beep ends at 7.0 or 6.9 s; the echo lengthens it
    double freq, level, confidence;
    int64_t tone_frames;
    double floor_level, max_tonality;
  };
  const Case cases[] = {
      {"smoke", 8000, false, 7005, 3100, -20.0, 0.99, 459, -362.3, 80.3},
      {"smoke", 16000, false, 7005, 3100, -20.0, 0.99, 459, -368.3, 86.1},
      {"smoke", 48000, false, 7005, 3100, -20.0, 0.99, 459, -377.9, 94.8},
      {"smoke", 8000, true, 7075, 3101, -20.3, 0.96, 630, -362.3, 81.8},
      {"co", 8000, false, 6905, 3100, -20.0, 0.97, 132, -362.3, 80.3},
      {"co", 16000, false, 6905, 3100, -20.0, 0.97, 132, -368.3, 86.1},
      {"co", 16000, true, 6915, 3103, -18.9, 0.92, 270, -368.3, 90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + std::to_string(c.rate) + (c.echo ? " echo" : ""));
    Alarm alarm{.kind = c.kind, .sample_rate = c.rate, .with_echo = c.echo, .lead_seconds = 0.5};
    Detector det(Config{.sample_rate = c.rate});
    auto got = Feed(det, Pcm(alarm.Samples()));
    ASSERT_EQ(got.size(), 2u);  // second and third group
    const Detection& d = got[0];
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.end_ns, c.first_end_ms * kMs);
    EXPECT_EQ(d.cycles, 2);
    EXPECT_FALSE(d.continuation);
    EXPECT_EQ(d.freq_hz, c.freq);
    EXPECT_EQ(d.level_dbfs, c.level);
    EXPECT_EQ(d.confidence, c.confidence);
    EXPECT_EQ(got[1].cycles, 2);
    Stats s = det.GetStats();
    EXPECT_EQ(s.pulses, c.kind == "co" ? 12 : 9);
    EXPECT_EQ(s.detections, 2);
    EXPECT_EQ(s.tone_frames, c.tone_frames);
    EXPECT_EQ(s.level_dbfs, c.floor_level);  // most frames are digital silence
    EXPECT_EQ(s.max_tonality_db, c.max_tonality);
  }
}

TEST(DetectorTest, AGroupAloneIsNoAlarm) {
  for (const char* kind : {"smoke", "co"}) {
    Alarm alarm{.kind = kind, .cycles = 1, .lead_seconds = 0.5};
    Detector det(Config{.sample_rate = 8000});
    EXPECT_TRUE(Feed(det, Pcm(alarm.Samples())).empty()) << kind;
    EXPECT_EQ(det.GetStats().pulses, std::string(kind) == "co" ? 4 : 3);
  }
}

// A lost beep breaks the group it is in; the next clean group within 15 s
// of the last detection continues the alarm, the one after is full again.
TEST(DetectorTest, AGroupAfterALostBeepContinuesTheAlarm) {
  for (int lost : {0, 1, 2}) {
    SCOPED_TRACE(lost);
    Detector det(Config{.sample_rate = 8000});
    auto got = Feed(det, Beeps(8000, T3Groups(5, 0.5, 2, lost), 21));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NEAR(double(got[0].end_ns) / 1e9, 7.0, 0.03);
    EXPECT_EQ(got[0].cycles, 2);
    EXPECT_NEAR(double(got[1].end_ns) / 1e9, 15.0, 0.03);  // group 4
    EXPECT_EQ(got[1].cycles, 1);
    EXPECT_TRUE(got[1].continuation);
    EXPECT_NEAR(double(got[1].start_ns) / 1e9, 12.5, 0.03);
    EXPECT_NEAR(double(got[2].end_ns) / 1e9, 19.0, 0.03);  // group 5
    EXPECT_EQ(got[2].cycles, 2);
    EXPECT_FALSE(got[2].continuation);
  }
}

TEST(DetectorTest, AContinuationNeedsARecentDetection) {
  // Two groups, then a broken one, then 20 s of quiet: the next clean group
  // is past the 15 s keep-alive and alone, so nothing.
  auto beeps = T3Groups(3, 0.5, 2, 1);
  for (const Beep& b : T3Groups(1, 30)) beeps.push_back(b);
  Detector det(Config{.sample_rate = 8000});
  auto got = Feed(det, Beeps(8000, beeps, 34));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NEAR(double(got[0].end_ns) / 1e9, 7.0, 0.03);
}

TEST(DetectorTest, AGroupWithoutItsRestIsNoAlarm) {
  // A stray beep 0.6 s before the third group: neither a full match nor a
  // continuation, though without it the third group is a full detection.
  for (bool stray : {false, true}) {
    SCOPED_TRACE(stray);
    auto beeps = T3Groups(3, 0.5);
    if (stray) beeps.push_back({8.0 + 0.5 - 1.0, 0.4});
    Detector det(Config{.sample_rate = 8000});
    auto got = Feed(det, Beeps(8000, beeps, 13));
    EXPECT_EQ(got.size(), stray ? 1u : 2u);
  }
}

TEST(DetectorTest, PulsesShorterThan40MsAreNotKept) {
  struct Case {
    double on;
    int64_t pulses;
  };
  for (const Case& c : {Case{0.01, 0}, Case{0.02, 0}, Case{0.06, 1}, Case{0.3, 1}}) {
    SCOPED_TRACE(c.on);
    Detector det(Config{.sample_rate = 8000});
    Feed(det, Beeps(8000, {{0.5, c.on}}, 1.5));
    EXPECT_EQ(det.GetStats().pulses, c.pulses);
  }
}

TEST(DetectorTest, AShortDropoutDoesNotSplitABeepButALongerOneDoes) {
  struct Case {
    double gap;
    int64_t pulses;
  };
  for (const Case& c : {Case{0.0, 1}, Case{0.005, 1}, Case{0.06, 2}}) {
    SCOPED_TRACE(c.gap);
    Detector det(Config{.sample_rate = 8000});
    Feed(det, Beeps(8000, {{0.5, 0.25}, {0.75 + c.gap, 0.25}}, 1.5));
    EXPECT_EQ(det.GetStats().pulses, c.pulses);
  }
}

TEST(DetectorTest, AQuieterCopyRightAfterABeepIsAnEcho) {
  struct Case {
    double gap_s, drop_db;
    int64_t pulses;
  };
  // Within 250 ms and 10 dB down: dropped. Later or louder: a pulse.
  for (const Case& c : {Case{0.1, 15, 1}, Case{0.2, 10, 1}, Case{0.4, 15, 2}, Case{0.1, 8, 2}}) {
    SCOPED_TRACE(std::to_string(c.gap_s) + " " + std::to_string(c.drop_db));
    std::vector<double> out(size_t(2 * 8000), 0.0);
    Tone(out, 8000, false, 0.5, 0.4, 3100, 3276.7);
    Tone(out, 8000, false, 0.9 + c.gap_s, 0.3, 3100, 3276.7 * std::pow(10, -c.drop_db / 20));
    Detector det(Config{.sample_rate = 8000});
    Feed(det, Pcm(out));
    EXPECT_EQ(det.GetStats().pulses, c.pulses);
  }
}

TEST(DetectorTest, ASteadyToneSinksIntoTheFloor) {
  std::vector<double> out(size_t(40 * 8000), 0.0);
  Tone(out, 8000, false, 1, 39, 3100, 3276.7);
  Detector det(Config{.sample_rate = 8000});
  Feed(det, Pcm(out));
  Stats s = det.GetStats();
  // From digital silence the gap is 342 dB; it shrinks to 6 dB after
  // ln(6/342)/ln(0.998) frames, about 20 s of the 39 s tone.
  EXPECT_EQ(s.frames, 3999);
  EXPECT_EQ(s.tone_frames, 2019);
  EXPECT_EQ(s.pulses, 1);
}

TEST(DetectorTest, KeepsTheLast24Pulses) {
  std::vector<Beep> beeps;
  for (int i = 0; i < 30; ++i) beeps.push_back({0.5 + i * 1.0, 0.5});
  Detector det(Config{.sample_rate = 8000});
  Feed(det, Beeps(8000, beeps, 31));
  auto pulses = det.Pulses();
  ASSERT_EQ(pulses.size(), 24u);
  EXPECT_EQ(det.GetStats().pulses, 30);
  EXPECT_NEAR(double(pulses.front().start_ns) / 1e9, 6.5, 0.03);
  EXPECT_EQ(pulses.front().freq_hz, 3100);
  EXPECT_EQ(pulses.front().level_dbfs, -20.0);
}

TEST(DetectorTest, LoudOrDegenerateInputNeverDetects) {
  struct Case {
    const char* name;
    std::vector<int16_t> pcm;
  };
  std::vector<int16_t> square(8000 * 20), dc(8000 * 20, 32767), swing(8000 * 20), silence(8000 * 600, 0);
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 4) % 2 ? 32767 : -32768;
  for (size_t i = 0; i < swing.size(); ++i) swing[i] = i % 2 ? 32767 : -32768;
  for (const Case& c : {Case{"square", square}, Case{"dc", dc}, Case{"swing", swing}, Case{"silence", silence}}) {
    SCOPED_TRACE(c.name);
    Detector det(Config{.sample_rate = 8000});
    EXPECT_TRUE(Feed(det, c.pcm).empty());
    Stats s = det.GetStats();
    EXPECT_FALSE(std::isnan(s.level_dbfs));
    EXPECT_LE(det.Pulses().size(), 24u);
  }
}

TEST(SynthTest, SampleCountsFollowTheCycles) {
  struct Case {
    Alarm alarm;
    size_t samples;
  };
  for (const Case& c : {Case{{.kind = "smoke", .lead_seconds = 0.5}, 100001},
                        Case{{.kind = "co", .lead_seconds = 0.5}, 140801},
                        Case{{.kind = "co", .long_pause = true}, 1456801},
                        Case{{.kind = "smoke", .sample_rate = 16000, .cycles = 1, .scale = 0.5}, 32001}}) {
    SCOPED_TRACE(c.alarm.kind);
    EXPECT_EQ(c.alarm.Samples().size(), c.samples);
  }
}

TEST(SynthTest, ToneRampsAndSkipsWhatFallsOutside) {
  std::vector<double> out(100, 0.0);
  Tone(out, 8000, false, 0.01, 0.1, 2000, 1000);  // starts at 80, would run to 880
  EXPECT_EQ(out[79], 0);
  EXPECT_NEAR(out[82], std::sin(2 * M_PI * 2000 * 82 / 8000) * 3 / 40 * 1000, 1e-9);
  EXPECT_NEAR(out[81], 1000 * std::sin(2 * M_PI * 2000 * 81 / 8000) * 2 / 40, 1e-9);
}

TEST(SynthTest, EchoAddsDelayedCopiesOfTheDrySound) {
  std::vector<double> in(2000, 0.0);
  in[0] = 1000;
  auto out = Echo(in, 8000);
  EXPECT_EQ(out[0], 1000);
  EXPECT_EQ(out[120], 500);   // 15 ms
  EXPECT_EQ(out[296], 350);   // 37 ms
  EXPECT_EQ(out[568], 250);   // 71 ms
  EXPECT_EQ(out[960], 150);   // 120 ms
  EXPECT_EQ(out[1520], 80);   // 190 ms
  EXPECT_EQ(out[240], 0);     // echoes of echoes are not added
}

TEST(SynthTest, MixClipsRoundsAndDropsWhatDoesNotFit) {
  std::vector<int16_t> dst = {0, 30000, -30000, 10, 10};
  const std::vector<double> src = {2.5, 5000, -5000, -2.5, 1.4, 99, 99};
  Mix(dst, src, 0, 0);
  EXPECT_EQ(dst, (std::vector<int16_t>{3, 32767, -32768, 8, 11}));
  std::vector<int16_t> d2 = {100, 100, 100};
  Mix(d2, std::vector<double>{10, 10, 10}, 1, 20);
  EXPECT_EQ(d2, (std::vector<int16_t>{100, 200, 200}));
}

}  // namespace
}  // namespace tavrel::alarmsound
