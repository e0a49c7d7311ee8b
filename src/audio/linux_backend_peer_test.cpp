// The Linux backend against the real espeak-ng and aplay, with ALSA's
// default output pointed at a file sink through a test HOME, so the test
// reads back exactly the samples played.
#include "audio/linux_backend.h"

#include <gtest/gtest.h>


#include "audio/alsa_sink_testing.h"
#include "audio/errors.h"
#include "audio/player.h"
#include "audio/tones.h"
#include "audio/wav.h"
#include "base/files.h"
#include "testkit/scoped_env.h"
#include "testkit/tempdir.h"

namespace tavrel::audio {
namespace {

using std::chrono::seconds;

class LinuxBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("HOME", dir_.path().string());
    opt_.dir = dir_.path() / "audio";
    opt_.cards = dir_.path() / "no-cards";
  }

  testkit::TempDir dir_;
  testkit::ScopedEnv env_;
  AlsaFileSink sink_{dir_.path()};
  LinuxBackendOptions opt_;
  const base::Deadline ctx_ = base::Deadline::In(seconds(20));
};

TEST_F(LinuxBackendTest, ProbesTheOutputsAndVoices) {
  LinuxBackend b(opt_);
  const auto p = b.GetProbe(ctx_);
  EXPECT_TRUE(p.available);
  EXPECT_TRUE(p.HasOutput("null"));
  EXPECT_TRUE(p.HasOutput("default"));
  EXPECT_EQ(p.voices.count("en"), 1u);
  EXPECT_EQ(p.voices.count("vi"), 1u);
}

TEST_F(LinuxBackendTest, NoSoundCardNoConfigOrNoProgramIsUnavailable) {
  env_.Set("HOME", (dir_.path() / "elsewhere").string());
  if (std::filesystem::exists("/etc/asound.conf")) GTEST_SKIP() << "this machine configures ALSA";
  EXPECT_FALSE(LinuxBackend(opt_).GetProbe(ctx_).available);
  env_.Set("HOME", dir_.path().string());
  auto missing = opt_;
  missing.aplay = dir_.path() / "aplay";
  EXPECT_FALSE(LinuxBackend(missing).GetProbe(ctx_).available);
  missing = opt_;
  missing.espeak = "/nonexistent/espeak-ng";
  EXPECT_FALSE(LinuxBackend(missing).GetProbe(ctx_).available);
  // A listed card is enough.
  std::ofstream(dir_.path() / "cards") << " 0 [PCH            ]: HDA-Intel - HDA Intel PCH\n";
  env_.Set("HOME", (dir_.path() / "elsewhere").string());
  auto card = opt_;
  card.cards = dir_.path() / "cards";
  EXPECT_TRUE(LinuxBackend(card).GetProbe(ctx_).available);
}

TEST_F(LinuxBackendTest, PlaysAToneFileIntoTheSink) {
  LinuxBackend b(opt_);
  const auto file = dir_.path() / "beep.wav";
  const auto wav = ToneWAV("beep", 70);
  base::WriteFileAtomic(file, std::string(wav.begin(), wav.end()));
  b.PlayWAV(ctx_, file, "");
  sink_.ExpectPlayed(ReadWAV(wav).samples);
  b.PlayWAV(ctx_, file, "null");  // -D null: nothing reaches the sink
  sink_.ExpectPlayed(ReadWAV(wav).samples);
}

TEST_F(LinuxBackendTest, AplayFailingIsAnExitStatus) {
  LinuxBackend b(opt_);
  const auto file = dir_.path() / "missing.wav";
  try {
    b.PlayWAV(ctx_, file, "");
    FAIL();
  } catch (const ExitError& e) {
    EXPECT_EQ(e.code(), 1);
  }
}

TEST_F(LinuxBackendTest, SpeechTextsReachTheEngineOnlyAsText) {
  LinuxBackend b(opt_);
  Player player(PlayerConfig{std::make_shared<LinuxBackend>(opt_), opt_.dir});
  const auto mark = dir_.path() / "pwned";
  const std::string texts[] = {
      "-w " + mark.string(),
      "$(touch " + mark.string() + ")",
      "\"quoted\" 'text'; touch " + mark.string(),
      "Đây là âm thanh thử của Tavrelon trên mini PC.",
      std::string(201, 'a'),
  };
  for (const auto& text : texts) {
    const auto pcm = player.Speech(ctx_, text, text.starts_with("Đây") ? "vi" : "en");
    EXPECT_GT(pcm.samples.size(), 2205u) << text;  // at least 0.1 s of speech
    EXPECT_EQ(pcm.rate, 22050);
  }
  EXPECT_FALSE(std::filesystem::exists(mark));
  for (const auto& e : std::filesystem::directory_iterator(opt_.dir)) ADD_FAILURE() << "left behind: " << e.path();
}

TEST_F(LinuxBackendTest, SpeakPlaysWhatTheEngineRendered) {
  LinuxBackend b(opt_);
  const auto file = dir_.path() / "hello.wav";
  b.Synthesize(ctx_, "hello there", "en-gb", file);
  const auto bytes = base::ReadFile(file).value_or("");
  const auto rendered = ReadWAV(base::Bytes(bytes.begin(), bytes.end()));
  b.Speak(ctx_, "hello there", "en-gb", 100, "");
  sink_.ExpectPlayed(rendered.samples);
}

TEST_F(LinuxBackendTest, TheDeadlineKillsTheChild) {
  // A player that never ends stands in for a long sound.
  auto slow = opt_;
  slow.aplay = dir_.path() / "aplay";
  base::WriteFileAtomic(slow.aplay, "#!/bin/sh\nexec sleep 30\n");
  std::filesystem::permissions(slow.aplay, std::filesystem::perms::owner_all);
  LinuxBackend b(slow);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(b.PlayWAV(base::Deadline::In(std::chrono::milliseconds(300)), dir_.path() / "x.wav", ""), Error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
}

TEST(LinuxBackendListsTest, ParsesOutputsAndVoices) {
  const auto outputs = ParseAplayList(
      "null\n    Discard all samples\ndefault\n    Default ALSA Output\n    second line\n\nhw:CARD=PCH,DEV=0\n");
  ASSERT_EQ(outputs.size(), 3u);
  EXPECT_EQ(outputs[0].name, "Discard all samples");
  EXPECT_TRUE(outputs[1].is_default);
  EXPECT_EQ(outputs[1].name, "Default ALSA Output");
  EXPECT_EQ(outputs[2].name, "hw:CARD=PCH,DEV=0");

  std::string many;
  for (int i = 0; i < 100; ++i) many += "dev" + std::to_string(i) + "\n";
  EXPECT_EQ(ParseAplayList(many).size(), 64u);

  const auto voices = ParseVoiceLines(EspeakVoiceLines(
      "Pty Language Age/Gender VoiceName File Other\n 5  en-029  --/M  English_(Caribbean) gmw/en-029\n"
      " 2  en-gb  --/M  English gmw/en\n garbage\n 5 vi --/M Vietnamese aav/vi\n 5 vi-vn-x-south --/M S aav/x\n"));
  EXPECT_EQ(voices, (std::map<std::string, std::string>{{"en", "en-gb"}, {"vi", "vi"}}));
  EXPECT_EQ(ParseVoiceLines(" EN | first \nen|second\nvi|\nfr|x\nno bar\n|vi\n vi|  v  "),
            (std::map<std::string, std::string>{{"en", "first"}, {"vi", "v"}}));
}

}  // namespace
}  // namespace tavrel::audio
