#include "audio/player.h"

#include <gtest/gtest.h>

#include <future>

#include "audio/player_testing.h"
#include "audio/wav.h"
#include "testkit/log_capture.h"
#include "testkit/tempdir.h"

namespace tavrel::audio {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Waits for a slot's result with a limit, so a fault fails fast.
Result Await(const Ticket& t) {
  EXPECT_TRUE(t.slot) << "refused: " << t.refused;
  if (!t.slot) return {};
  std::stop_source limit;
  auto f = std::async(std::launch::async, [&] { return t.slot->Wait(limit.get_token()); });
  if (f.wait_for(seconds(10)) != std::future_status::ready) {
    limit.request_stop();
    ADD_FAILURE() << "no result in 10 s";
  }
  return f.get().value_or(Result{});
}

class PlayerTest : public ::testing::Test {
 protected:
  PlayerTest() : backend_(std::make_shared<ScriptedBackend>(clock_)) {}

  Player& player() {
    if (!player_) player_ = std::make_unique<Player>(PlayerConfig{backend_, dir_.path() / "audio", &clock_});
    return *player_;
  }
  static Request Tone(std::string key = "", std::string tone = "beep") {
    return Request{std::move(key), "tone", "", "", std::move(tone), 70, 1, ""};
  }

  base::FakeClock clock_;
  testkit::TempDir dir_;
  std::shared_ptr<ScriptedBackend> backend_;
  std::unique_ptr<Player> player_;
};

TEST_F(PlayerTest, PlaysAToneFileWrittenOnce) {
  auto& p = player();
  backend_->SetPlayFor(milliseconds(0));
  EXPECT_TRUE(Await(p.Enqueue(Tone())).ok);
  EXPECT_TRUE(Await(p.Enqueue(Tone())).ok);
  const auto calls = backend_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  const auto file = dir_.path() / "audio" / "tone-beep-70.wav";
  EXPECT_EQ(calls[0].what, file.string());
  EXPECT_EQ(calls[0].output, "");
  const auto bytes = base::ReadFile(file);
  ASSERT_TRUE(bytes);
  const auto want = ToneWAV("beep", 70);
  EXPECT_EQ(*bytes, std::string(want.begin(), want.end()));
  EXPECT_EQ(std::filesystem::status(dir_.path() / "audio").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST_F(PlayerTest, CooldownHoldsWhileWaitingOrPlayingAndForTheGap) {
  auto& p = player();
  const auto first = p.Enqueue(Tone("rule:r1"));
  ASSERT_TRUE(first.slot);
  clock_.WaitForSleepers(1);  // playing
  EXPECT_EQ(p.Enqueue(Tone("rule:r1")).refused, kSoundCooldown);
  EXPECT_TRUE(p.Enqueue(Tone("rule:r2")).slot);  // another key
  EXPECT_TRUE(p.Enqueue(Tone("")).slot);         // no key: never cooled down
  EXPECT_TRUE(p.Enqueue(Tone("")).slot);
  clock_.Advance(seconds(1));
  EXPECT_TRUE(Await(first).ok);
  EXPECT_EQ(p.Enqueue(Tone("rule:r1")).refused, kSoundCooldown);  // ended, but within 10 s
  clock_.Advance(seconds(9) - milliseconds(1));
  EXPECT_EQ(p.Enqueue(Tone("rule:r1")).refused, kSoundCooldown);
  clock_.Advance(milliseconds(1));
  backend_->SetPlayFor(milliseconds(0));
  const auto again = p.Enqueue(Tone("rule:r1"));
  EXPECT_TRUE(again.slot) << again.refused;
  for (int i = 0; i < 4; ++i) clock_.Advance(seconds(1));
}

TEST_F(PlayerTest, AFullQueueRefusesWithAWarning) {
  testkit::LogCapture logs;
  auto& p = player();
  const auto playing = p.Enqueue(Tone());
  clock_.WaitForSleepers(1);
  std::vector<Ticket> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(p.Enqueue(Tone()));
  for (const auto& t : waiting) ASSERT_TRUE(t.slot);
  EXPECT_EQ(p.Enqueue(Tone("k")).refused, kSoundBusy);
  EXPECT_EQ(logs.With({"sound dropped: another sound is playing and the queue is full", "sound_busy"}).size(), 1u);
  // The refused key took no cooldown.
  backend_->SetPlayFor(milliseconds(0));
  clock_.Advance(seconds(1));
  for (const auto& t : waiting) EXPECT_TRUE(Await(t).ok);
  EXPECT_TRUE(p.Enqueue(Tone("k")).slot);
}

TEST_F(PlayerTest, RepeatsWithPausesAndTimesOutAtTheLimit) {
  auto& p = player();
  backend_->SetPlayFor(milliseconds(500));
  auto r = p.Enqueue(Request{"", "tone", "", "", "chime", 50, 3, ""});
  EXPECT_EQ(clock_.WaitForSleepCall(1), milliseconds(500));
  clock_.Advance(milliseconds(500));
  EXPECT_EQ(clock_.WaitForSleepCall(2), milliseconds(400));
  clock_.Advance(milliseconds(400));
  clock_.WaitForSleepCall(3);
  clock_.Advance(milliseconds(500));
  EXPECT_EQ(clock_.WaitForSleepCall(4), milliseconds(400));
  clock_.Advance(milliseconds(400));
  clock_.WaitForSleepCall(5);
  clock_.Advance(milliseconds(500));
  const auto done = Await(r);
  EXPECT_TRUE(done.ok);
  EXPECT_EQ(done.duration, milliseconds(2300));
  EXPECT_EQ(backend_->Calls().size(), 3u);

  testkit::LogCapture logs;
  backend_->SetPlayFor(seconds(60));
  r = p.Enqueue(Tone());
  EXPECT_EQ(clock_.WaitForSleepCall(6), seconds(30));  // cut to the request's limit
  clock_.Advance(seconds(30));
  const auto late = Await(r);
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.error, kTimeout);
  EXPECT_EQ(late.duration, seconds(30));
  EXPECT_EQ(logs.With({"sound failed", "timeout", "detail=stopped"}).size(), 1u);
}

TEST_F(PlayerTest, FailuresAreLoggedByDetailNeverByText) {
  testkit::LogCapture logs;
  auto& p = player();
  backend_->SetPlayFor(milliseconds(0));
  struct Case {
    Request req;
    int exit_code;
    const char* detail;
  };
  const Case cases[] = {
      {Tone("", "siren"), 0, "detail=\"unknown tone\""},
      {Request{"", "sing", "secret words", "en", "", 70, 1, ""}, 0, "detail=error"},
      {Request{"", "speak", "secret words", "en", "", 70, 1, ""}, 1, "detail=\"exit status 1\""},
  };
  for (const auto& c : cases) {
    backend_->SetExitCode(c.exit_code);
    const auto r = Await(p.Enqueue(c.req));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, kSoundFailed);
    EXPECT_EQ(logs.With({"sound failed", c.detail}).size(), 1u) << c.detail;
  }
  for (const auto& l : logs.Lines()) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
}

TEST_F(PlayerTest, SpeaksWithTheProbesVoiceAndOnlyListedOutputs) {
  testkit::LogCapture logs;
  auto& p = player();
  backend_->SetPlayFor(milliseconds(0));
  EXPECT_TRUE(Await(p.Enqueue(Request{"", "speak", "xin chào", "vi", "", 40, 1, "hdmi"})).ok);
  EXPECT_TRUE(Await(p.Enqueue(Request{"", "speak", "hi", "fr", "", 40, 1, "-D"})).ok);
  const auto calls = backend_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].voice, "vi");
  EXPECT_EQ(calls[0].output, "hdmi");
  EXPECT_EQ(calls[0].volume, 40);
  EXPECT_EQ(calls[1].voice, "");   // no voice for the language: the engine's default
  EXPECT_EQ(calls[1].output, "");  // never listed: the default output
  EXPECT_EQ(logs.With({"sound output not connected; the system output plays"}).size(), 1u);
}

TEST_F(PlayerTest, UnavailableWarnsOnceInTenMinutes) {
  testkit::LogCapture logs;
  backend_->SetProbe(Probe{});
  auto& p = player();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(p.Play(Tone()).error, kSoundUnavailable);
  clock_.Advance(seconds(599));
  EXPECT_EQ(p.Enqueue(Tone()).refused, kSoundUnavailable);
  EXPECT_EQ(logs.With({"sound unavailable: no audio output or player on this machine"}).size(), 1u);
  clock_.Advance(seconds(1));
  EXPECT_EQ(p.Enqueue(Tone()).refused, kSoundUnavailable);
  EXPECT_EQ(logs.With({"sound unavailable"}).size(), 2u);
  EXPECT_TRUE(backend_->Calls().empty());
}

TEST_F(PlayerTest, UnsetSettingsTakeTheirDefaults) {
  Player p(PlayerConfig{backend_, dir_.path() / "d", &clock_, base::Millis(0), base::Millis(-1), 0});
  const auto playing = p.Enqueue(Tone("k"));
  ASSERT_TRUE(playing.slot);
  clock_.WaitForSleepers(1);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(p.Enqueue(Tone()).slot) << i;  // a queue of 3
  EXPECT_EQ(p.Enqueue(Tone()).refused, kSoundBusy);
  backend_->SetPlayFor(seconds(60));
  clock_.Advance(seconds(1));
  EXPECT_TRUE(Await(playing).ok);
  clock_.Advance(seconds(9) - milliseconds(1));
  EXPECT_EQ(p.Enqueue(Tone("k")).refused, kSoundCooldown);  // a gap of 10 s
  p.Close();
}

TEST_F(PlayerTest, ProbesAreCachedForAMinute) {
  auto& p = player();
  p.Info(false);
  p.Info(false);
  EXPECT_EQ(backend_->probes(), 1);
  clock_.Advance(seconds(60));
  p.Info(false);
  EXPECT_EQ(backend_->probes(), 2);
  p.Info(true);
  EXPECT_EQ(backend_->probes(), 3);
}

TEST_F(PlayerTest, CloseStopsThePlayingOneAndAnswersTheQueue) {
  auto& p = player();
  backend_->SetPlayFor(seconds(20));
  const auto playing = p.Enqueue(Tone());
  clock_.WaitForSleepers(1);
  const auto waiting = p.Enqueue(Tone());
  p.Close();
  const auto stopped = Await(playing);
  EXPECT_EQ(stopped.error, kSoundFailed);
  EXPECT_EQ(Await(waiting).error, kSoundBusy);
  EXPECT_EQ(p.Enqueue(Tone()).refused, kSoundUnavailable);
  EXPECT_EQ(p.Play(Tone()).error, kSoundUnavailable);
  p.Close();
}

TEST_F(PlayerTest, SpeechIsRenderedOnceAndCached) {
  auto& p = player();
  const base::Deadline ctx;
  const auto first = p.Speech(ctx, "hello", "en");
  EXPECT_EQ(first.rate, kToneRate);
  EXPECT_FALSE(first.samples.empty());
  EXPECT_EQ(p.Speech(ctx, "hello", "en").samples, first.samples);
  EXPECT_EQ(backend_->renders(), 1);
  EXPECT_EQ(backend_->Calls().back().voice, "en-gb");
  p.Speech(ctx, "hello", "vi");  // the language is part of the key
  EXPECT_EQ(backend_->renders(), 2);
  clock_.Advance(seconds(301));  // entries expire; use does not renew them
  p.Speech(ctx, "hello", "en");
  EXPECT_EQ(backend_->renders(), 3);
  // 32 entries at most: a 33rd evicts the oldest ("hello" again, made first).
  for (int i = 0; i < 32; ++i) {
    clock_.Advance(milliseconds(1));
    p.Speech(ctx, "text " + std::to_string(i), "en");
  }
  EXPECT_EQ(backend_->renders(), 35);
  p.Speech(ctx, "text 31", "en");
  EXPECT_EQ(backend_->renders(), 35);
  p.Speech(ctx, "hello", "en");
  EXPECT_EQ(backend_->renders(), 36);
  // No temporary outlives its call.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "audio"))
    ADD_FAILURE() << "left behind: " << e.path();
}

TEST_F(PlayerTest, SpeechRefusesBadRenderings) {
  auto& p = player();
  const base::Deadline ctx;
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"nothing written", std::string()},
      {"not a WAV", std::string("hello, not a wav")},
      {"over 16 MiB", std::string(kMaxWavBytes + 1, 'R')},
  };
  for (const auto& [name, bytes] : cases) {
    backend_->SetRendering(bytes);
    try {
      p.Speech(ctx, name, "en");
      ADD_FAILURE() << name;
    } catch (const Error& e) {
      EXPECT_TRUE(e.Is(kErrNotWav)) << name << ": " << e.what();
    }
  }
  backend_->SetRendering(std::nullopt);
  backend_->SetExitCode(3);
  EXPECT_THROW(p.Speech(ctx, "fails", "en"), ExitError);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "audio"));

  struct NoSynth : Backend {
    void PlayWAV(const base::Deadline&, const std::filesystem::path&, const std::string&) override {}
    Probe GetProbe(const base::Deadline&) override { return {}; }
    void Speak(const base::Deadline&, const std::string&, const std::string&, int, const std::string&) override {}
  };
  Player bare(PlayerConfig{std::make_shared<NoSynth>(), dir_.path(), &clock_});
  try {
    bare.Speech(ctx, "hi", "en");
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(kErrCannotRender));
  }
}

}  // namespace
}  // namespace tavrel::audio
