#include "worker/talk/duplex_call.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "codec/g711.h"
#include "store/store.h"
#include "testkit/tempdir.h"
#include "worker/talk/duplex_verdict.h"

namespace tavrel::worker {
namespace {

constexpr int64_t kTick = 20 * kMs;
constexpr double kPi = 3.14159265358979323846;

// 20 ms of a 400 Hz tone in A-law at an RMS level in dBFS; digital
// silence (level -100) at or below -100.
base::Bytes Tone(double lvl, size_t samples = 160) {
  base::Bytes out(samples, codec::AlawEncode(0));
  if (lvl <= kSilenceDb) return out;
  const double amplitude = 32768 * std::pow(10, lvl / 20) * std::sqrt(2.0);
  for (size_t i = 0; i < samples; ++i) {
    out[i] = codec::AlawEncode(int16_t(std::lround(amplitude * std::sin(2 * kPi * 400 * double(i) / 8000))));
  }
  return out;
}

// Speech-like bursts: syllables of 3 to 12 packets at -20 ± 8 dBFS between
// pauses (2 to 10 packets unless told) of room noise at -55 dBFS.
class Speech {
 public:
  explicit Speech(unsigned seed, int min_pause = 2, int max_pause = 10)
      : rng_(seed), min_pause_(min_pause), max_pause_(max_pause) {}
  // The level of the next 20 ms and whether it is speech.
  std::pair<double, bool> Next() {
    if (left_ == 0) {
      talking_ = !talking_;
      left_ = talking_ ? Uniform(3, 12) : Uniform(min_pause_, max_pause_);
    }
    --left_;
    if (talking_) return {-20 + std::uniform_real_distribution<double>(-8, 8)(rng_), true};
    return {-55 + std::uniform_real_distribution<double>(-1, 1)(rng_), false};
  }
  double Noise(double around, double spread) {
    return around + std::uniform_real_distribution<double>(-spread, spread)(rng_);
  }

 private:
  int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::mt19937 rng_;
  int min_pause_, max_pause_;
  bool talking_ = false;
  int left_ = 0;
};

// A call fed one packet a side every 20 ms, recording each confirmed change.
class Scene {
 public:
  explicit Scene(std::optional<DuplexInfo> last = std::nullopt, TalkCodec codec = TalkCodec::kPcma)
      : call(codec, last, [this](const DuplexInfo& i) { changes.push_back(i); }) {}

  // Each tick: the viewer's level (none: muted) and then the camera's level
  // (none: no packet) from what the scene knows so far.
  void Run(int ticks, const std::function<std::optional<double>()>& viewer,
           const std::function<std::optional<double>(Scene&)>& camera) {
    for (int i = 0; i < ticks; ++i) {
      const auto v = viewer();
      const CallerOut out = call.FromCaller(t, Tone(v.value_or(-55)), !v);
      written.push_back(!out.write.empty());
      outs.push_back(out);
      if (auto c = camera(*this)) {
        base::Bytes scaled;
        call.FromCamera(t, Tone(*c), scaled);
      }
      t += kTick;
    }
  }
  // Whether voice went to the speaker `ago` ticks back.
  bool WrittenAgo(int ago) const {
    const int i = int(written.size()) - 1 - ago;
    return i >= 0 && written[size_t(i)];
  }

  DuplexCall call;
  std::vector<DuplexInfo> changes;
  std::vector<bool> written;
  std::vector<CallerOut> outs;
  int64_t t = 0;
  // The viewer's levels, newest last.
  std::vector<std::pair<double, bool>> said;
};

// The viewer's speech, remembered by the scene for echoes.
std::function<std::optional<double>()> Talking(Scene& s, Speech& speech) {
  return [&s, &speech]() -> std::optional<double> {
    s.said.push_back(speech.Next());
    return s.said.back().first;
  };
}

// The camera's microphone hears the viewer's speech `delay` ticks later,
// `quieter` dB down, over room noise at -50 dBFS.
std::function<std::optional<double>(Scene&)> Echo(Speech& noise, const int& delay, double quieter = 15) {
  return [&noise, &delay, quieter](Scene& s) -> std::optional<double> {
    const int i = int(s.said.size()) - 1 - delay;
    if (i >= 0 && s.said[size_t(i)].second) return s.said[size_t(i)].first - quieter;
    return noise.Noise(-50, 1.5);
  };
}

const DuplexInfo kMeasuring{"measuring", 0, false, "none"};

TEST(DuplexVerdictTest, PearsonCases) {
  struct Case {
    std::vector<double> x, y;
    double want;
  } cases[] = {
      {{1, 2, 3}, {2, 4, 6}, 1},
      {{1, 2, 3}, {3, 2, 1}, -1},
      {{1, 2, 3}, {5, 5, 5}, 0},      // no variance
      {{4, 4}, {1, 2}, 0},            // no variance
      {{1}, {1}, 0},                  // one element
      {{}, {}, 0},
      {{1, 2, 3, 99}, {2, 4, 6}, 1},  // the first min(length)
  };
  for (const auto& c : cases) EXPECT_NEAR(Pearson(c.x, c.y), c.want, 1e-12);
}

TEST(DuplexVerdictTest, MedianIsTheElementAtHalfTheCount) {
  std::vector<double> even{4, 1, 3, 2}, odd{5, 1, 3};
  EXPECT_EQ(UpperMedian(even), 3);
  EXPECT_EQ(UpperMedian(odd), 3);
}

TEST(DuplexVerdictTest, AFreshHistoryGivesNoVerdict) {
  DuplexMeter meter;
  for (int i : {0, 1, 299}) EXPECT_EQ(meter.Slot(i), i) << "slots of a ring that has not started are not negative";
  EXPECT_FALSE(Analyse(meter, 0, 0));
  EXPECT_TRUE(meter.DeadFor(0, 2'000 * kMs));
  EXPECT_FALSE(Analyse(meter, 5'000 * kMs, 0));
}

TEST(DuplexLevelsTest, PacketFrames) {
  std::vector<LevelFrame> frames;
  PacketFrames(TalkCodec::kPcma, 1000 * kMs, Tone(-20, 320), frames);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].t, 980 * kMs);
  EXPECT_EQ(frames[1].t, 1000 * kMs);
  EXPECT_NEAR(frames[0].lvl, -20, 0.5);
  PacketFrames(TalkCodec::kPcma, 1000 * kMs, Tone(-20, 321), frames);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].t, 1000 * kMs - 161 * 125'000);
  EXPECT_EQ(frames[2].t, 1000 * kMs);
  struct Case {
    TalkCodec codec;
    base::Bytes payload;
    double lvl;
  } cases[] = {
      {TalkCodec::kOpus, base::Bytes(2), kSilenceDb},
      {TalkCodec::kOpus, base::Bytes(3), 20 * std::log10(3.0) - 80},
      {TalkCodec::kOpus, {}, kSilenceDb},
      {TalkCodec::kPcma, {}, kSilenceDb},
      {TalkCodec::kPcma, Tone(kSilenceDb), kSilenceDb},  // RMS 8
      {TalkCodec::kPcma, base::Bytes(1, 0x2A), 20 * std::log10(std::abs(codec::AlawDecode(0x2A)) / 32768.0)},
  };
  for (const auto& c : cases) {
    PacketFrames(c.codec, 0, c.payload, frames);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_NEAR(frames[0].lvl, c.lvl, 1e-9) << c.payload.size();
  }
}

TEST(DuplexCallTest, NoVerdictBeforeEnoughVoice) {
  Scene s;
  Speech speech(1), room(2);
  int delay = 9;
  s.Run(40, Talking(s, speech), Echo(room, delay));  // 0.8 s
  EXPECT_TRUE(s.changes.empty());
  EXPECT_EQ(s.call.Info(), kMeasuring);
}

TEST(DuplexCallTest, VerdictsOnSyntheticCalls) {
  struct Case {
    const char* name;
    std::function<std::optional<double>(Scene&, Speech&)> camera;
    DuplexInfo want;
    int max_pause = 10;  // of the viewer's speech, in packets
  } cases[] = {
      {"CameraPlaysItsOwnSound",
       [](Scene&, Speech& room) -> std::optional<double> {
         static thread_local Speech other(77);
         return other.Next().second ? other.Noise(-25, 8) : room.Noise(-50, 1.5);
       },
       {"full", 0, false, "measured"}},
      {"EchoAfter180ms",
       [](Scene& s, Speech& room) -> std::optional<double> {
         const int delay = 9;
         return Echo(room, delay)(s);
       },
       {"echo", 180, false, "measured"}},
      {"CameraMutesWhileItPlays",
       [](Scene& s, Speech& room) -> std::optional<double> {
         return s.WrittenAgo(5) ? kSilenceDb : room.Noise(-35, 3);
       },
       {"alternate", 0, false, "measured"},
       // Pauses longer than the hangover, so the speaker also rests.
       40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    Speech speech(11, 2, c.max_pause), room(12);
    s.Run(600, Talking(s, speech), [&](Scene& sc) { return c.camera(sc, room); });  // 12 s
    // The last confirmed change: before the history fills up, the empty bins
    // of a muting camera look like a camera that is heard whatever happens.
    ASSERT_FALSE(s.changes.empty()) << DuplexJson(s.call.Info()).dump();
    EXPECT_EQ(s.changes.back(), c.want) << DuplexJson(s.changes.back()).dump();
    EXPECT_EQ(s.call.Info(), c.want);
  }
}

TEST(DuplexCallTest, AConfirmedEchoDelayMovesOnlyByMoreThan60ms) {
  Scene s;
  Speech speech(21), room(22);
  int delay = 9;
  s.Run(600, Talking(s, speech), Echo(room, delay));
  ASSERT_EQ(s.call.Info(), (DuplexInfo{"echo", 180, false, "measured"}));
  const size_t changes = s.changes.size();
  delay = 12;  // 240 ms: 60 ms more keeps 180
  s.Run(600, Talking(s, speech), Echo(room, delay));
  EXPECT_EQ(s.call.Info().echo_ms, 180);
  EXPECT_EQ(s.changes.size(), changes);
  delay = 13;  // 260 ms
  s.Run(600, Talking(s, speech), Echo(room, delay));
  EXPECT_EQ(s.call.Info().echo_ms, 260);
  ASSERT_GT(s.changes.size(), changes);
  EXPECT_EQ(s.changes.back().echo_ms, 260);
}

TEST(DuplexCallTest, ASilentCameraAfterTheViewerFellSilentMeansOpenMute) {
  for (bool muted : {false, true}) {
    SCOPED_TRACE(muted);
    Scene s;
    Speech speech(31);
    s.Run(100, Talking(s, speech), [](Scene&) { return kSilenceDb; });  // 2 s of speech
    ASSERT_TRUE(s.changes.empty());
    // Then silence (or the talking flag off) while the camera stays silent.
    const auto quiet = [muted]() -> std::optional<double> {
      return muted ? std::nullopt : std::optional<double>(-55);
    };
    const auto silent = [](Scene&) -> std::optional<double> { return kSilenceDb; };
    int ticks = 0;
    for (; s.changes.empty() && ticks < 500; ++ticks) s.Run(1, quiet, silent);
    ASSERT_EQ(s.changes.size(), 1u);
    EXPECT_EQ(s.changes[0], (DuplexInfo{"alternate", 0, true, "measured"}));
    // Two analyses 500 ms apart after 2 s of silence (and the hangover).
    EXPECT_GE(ticks * kTick, 2'500 * kMs);
    EXPECT_LE(ticks * kTick, 3'400 * kMs);
    // Still silent with the speaker closed: the camera has no sound at all.
    for (; s.changes.size() == 1 && ticks < 500; ++ticks) s.Run(1, quiet, silent);
    ASSERT_EQ(s.changes.size(), 2u);
    EXPECT_EQ(s.changes[1], (DuplexInfo{"full", 0, false, "measured"}));
  }
}

TEST(DuplexCallTest, OpenMuteClosesTheSpeakerInSilenceAndReopensWithPreRoll) {
  Scene s(DuplexInfo{"alternate", 0, true, "measured"});
  EXPECT_EQ(s.call.Info(), (DuplexInfo{"alternate", 0, true, "last_call"}));
  const auto room = []() -> std::optional<double> { return -55; };
  const auto loud = []() -> std::optional<double> { return -15; };
  const auto camera = [](Scene&) -> std::optional<double> { return -40; };
  s.Run(5, room, camera);
  for (const auto& o : s.outs) EXPECT_TRUE(o.write.empty());
  s.Run(1, loud, camera);
  const CallerOut first = s.outs.back();
  EXPECT_TRUE(first.reopen);
  EXPECT_EQ(first.write.size(), 4u) << "three packets of pre-roll, then the voice";
  EXPECT_EQ(first.write.back(), Tone(-15));
  EXPECT_TRUE(s.call.Speaking());
  s.Run(20, room, camera);  // past the 300 ms hangover
  int closes = 0;
  for (size_t i = s.outs.size() - 20; i < s.outs.size(); ++i) closes += s.outs[i].close;
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(s.call.Speaking());
  // Muting empties the pre-roll and writes nothing.
  s.Run(2, [] { return std::optional<double>(); }, camera);
  s.Run(1, loud, camera);
  EXPECT_EQ(s.outs.back().write.size(), 1u);
}

TEST(DuplexCallTest, WithoutOpenMuteTheSpeakerStaysOpen) {
  Scene s;
  Speech speech(41), room(42);
  int delay = 9;
  s.Run(300, Talking(s, speech), Echo(room, delay));
  for (const auto& o : s.outs) EXPECT_FALSE(o.close || o.reopen);
}

TEST(DuplexCallTest, ACameraWithoutSoundFallsBackToFull) {
  Scene s(DuplexInfo{"alternate", 0, true, "measured"});
  s.Run(500, [] { return std::optional<double>(-55); }, [](Scene&) { return std::optional<double>(); });
  ASSERT_EQ(s.changes.size(), 1u) << "at once and for good";
  EXPECT_EQ(s.changes[0], (DuplexInfo{"full", 0, false, "measured"}));
  // About 3 s of silence after the call began, plus one analysis interval.
  EXPECT_EQ(s.call.Info().state, "full");
}

TEST(DuplexCallTest, NoSoundIsFullFromTheStart) {
  DuplexCall call(TalkCodec::kPcma, DuplexInfo{"echo", 200, false, "measured"}, nullptr);
  call.NoSound();
  EXPECT_EQ(call.Info(), (DuplexInfo{"full", 0, false, "none"}));
}

// A call whose viewer spoke at 20 ms, still measuring: the camera is ducked
// for 1.2 s after it.
std::unique_ptr<DuplexCall> DuckedCall(TalkCodec codec) {
  auto call = std::make_unique<DuplexCall>(codec, std::nullopt, nullptr);
  const bool opus = codec == TalkCodec::kOpus;
  call->FromCaller(0, opus ? base::Bytes(3) : Tone(-55), false);                // the floor
  // Voiced: written after the packet before it.
  EXPECT_EQ(call->FromCaller(kTick, opus ? base::Bytes(100) : Tone(-15), false).write.size(), 2u);
  return call;
}

TEST(DuplexCallTest, TheCamerasGainComesBackInAbout101ms) {
  const int64_t ducked_until = kTick + 1200 * kMs;
  struct Case {
    TalkCodec codec;
    int64_t after_us;  // after the last ducked packet
    CameraPass want;
  } cases[] = {
      {TalkCodec::kPcma, 0, CameraPass::kScaled},       {TalkCodec::kPcma, 101'000, CameraPass::kScaled},
      {TalkCodec::kPcma, 101'200, CameraPass::kAsIs},   {TalkCodec::kOpus, 0, CameraPass::kDrop},
      {TalkCodec::kOpus, 81'000, CameraPass::kDrop},    {TalkCodec::kOpus, 81'300, CameraPass::kAsIs},
  };
  for (const auto& c : cases) {
    auto call = DuckedCall(c.codec);
    const base::Bytes sound = c.codec == TalkCodec::kOpus ? base::Bytes(60) : Tone(-30);
    base::Bytes scaled;
    ASSERT_NE(call->FromCamera(ducked_until, sound, scaled), CameraPass::kAsIs);
    if (c.after_us > 0) {
      EXPECT_EQ(call->FromCamera(ducked_until + c.after_us * 1000, sound, scaled), c.want) << c.after_us;
    }
  }
}

TEST(DuplexCallTest, DuckedALawIsScaledSampleBySample) {
  auto call = DuckedCall(TalkCodec::kPcma);
  base::Bytes every(256);
  for (int i = 0; i < 256; ++i) every[size_t(i)] = uint8_t(i);
  base::Bytes scaled;
  ASSERT_EQ(call->FromCamera(2 * kTick, every, scaled), CameraPass::kScaled);
  ASSERT_EQ(scaled.size(), every.size());
  for (int i = 0; i < 256; ++i) {
    const auto want = codec::AlawEncode(int16_t(std::trunc(codec::AlawDecode(uint8_t(i)) * DuplexCall::kDuckGain)));
    EXPECT_EQ(scaled[size_t(i)], want) << i;
  }
}

TEST(DuplexCallTest, BadPacketsAndTimeGoingBack) {
  Scene s;
  const base::Bytes sizes[] = {{}, base::Bytes(1, 0x55), base::Bytes(1500, 0x2A), Tone(-20, 333)};
  for (int64_t t : {int64_t{5'000 * kMs}, int64_t{0}, int64_t{-7}, INT64_MAX, INT64_MIN, int64_t{3 * kTick}}) {
    for (const auto& p : sizes) {
      base::Bytes scaled;
      s.call.FromCaller(t, p, false);
      const CameraPass pass = s.call.FromCamera(t, p, scaled);
      if (pass == CameraPass::kScaled) EXPECT_EQ(scaled.size(), p.size());
    }
  }
  EXPECT_LE(s.call.Info().echo_ms, 1500);
}

TEST(DuplexStoreTest, OnlyMeasuredVerdictsAreRemembered) {
  testkit::TempDir dir;
  auto store = store::Store::Open(dir.path() / "data");
  struct Case {
    DuplexInfo info;
    bool stored;
  } cases[] = {
      {{"measuring", 0, false, "measured"}, false},
      {{"echo", 180, false, "last_call"}, false},
      {{"full", 0, false, "none"}, false},
      {{"echo", 180, false, "measured"}, true},
      {{"alternate", 0, true, "measured"}, true},
  };
  for (const auto& c : cases) {
    store->SetMeta("talk_duplex:cam1", "");
    SaveDuplex(*store, "cam1", c.info);
    EXPECT_EQ(LastDuplex(*store, "cam1").has_value(), c.stored) << c.info.state << " " << c.info.source;
    if (c.stored) EXPECT_EQ(*LastDuplex(*store, "cam1"), c.info);
  }
  EXPECT_EQ(store->Meta("talk_duplex:cam1"), R"({"open_mute":true,"source":"measured","state":"alternate"})");
  for (const char* bad : {"not json", R"({"state":"loud","source":"measured"})", R"({"state":"echo","echo_ms":99999,"source":"measured"})",
                          R"({"state":"full","source":"measured","extra":1})"}) {
    store->SetMeta("talk_duplex:cam1", bad);
    EXPECT_FALSE(LastDuplex(*store, "cam1")) << bad;
  }
  // A remembered state starts the next call; "measuring" is not taken.
  DuplexCall next(TalkCodec::kPcma, DuplexInfo{"echo", 180, false, "measured"}, nullptr);
  EXPECT_EQ(next.Info(), (DuplexInfo{"echo", 180, false, "last_call"}));
  DuplexCall fresh(TalkCodec::kPcma, DuplexInfo{"measuring", 0, false, "measured"}, nullptr);
  EXPECT_EQ(fresh.Info(), kMeasuring);
}

}  // namespace
}  // namespace tavrel::worker
