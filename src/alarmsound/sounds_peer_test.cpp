// The detector on sound that ffmpeg and espeak-ng make, independent of our
// synthesiser: alarms at several pitches and levels, under noise, encoded by
// real encoders and decoded by our decoders; and ten minutes of sound that
// must not be taken for an alarm.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>

#include "alarmsound/decoder.h"
#include "alarmsound/detector.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"

namespace tavrel::alarmsound {
namespace {

constexpr int kRate = 8000;

// Gates of the two patterns as ffmpeg expressions of t, after lead seconds.
std::string Gate(std::string_view pattern, double lead) {
  const std::string u = fmt::format("(t-{})", lead);
  if (pattern == "t3") return fmt::format("gte({0},0)*lt(mod({0},1),0.5)*lt(mod({0},4),3)", u);
  return fmt::format("gte({0},0)*lt(mod(mod({0},5.7),0.2),0.1)*lt(mod({0},5.7),0.8)", u);
}

std::string Alarm(std::string_view pattern, double freq, double dbfs, double lead = 0.5) {
  return fmt::format("aevalsrc=exprs='{}*sin(2*PI*{}*t)*{}'", std::pow(10, dbfs / 20), freq, Gate(pattern, lead));
}

// Runs ffmpeg over a lavfi graph (or input arguments) to the given output
// arguments and returns its standard output.
std::string Ffmpeg(const std::vector<std::string>& input, double seconds, const std::vector<std::string>& output) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin"};
  argv.insert(argv.end(), input.begin(), input.end());
  argv.insert(argv.end(), {"-t", fmt::format("{}", seconds), "-ac", "1"});
  argv.insert(argv.end(), output.begin(), output.end());
  argv.push_back("-");
  auto r = testkit::Run(argv, {}, std::chrono::seconds(120));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

std::vector<std::string> Lavfi(const std::string& graph, int rate) {
  return {"-f", "lavfi", "-i", graph + fmt::format(":s={}", rate)};
}

std::vector<int16_t> S16(const std::string& bytes) {
  std::vector<int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

std::vector<int16_t> Pcm(const std::string& graph, double seconds, int rate = kRate) {
  return S16(Ffmpeg(Lavfi(graph, rate), seconds, {"-ar", std::to_string(rate), "-f", "s16le"}));
}

// Noise from anoisesrc at a peak amplitude.
std::vector<int16_t> Noise(std::string_view color, double amplitude, double seconds) {
  return S16(Ffmpeg({"-f", "lavfi", "-i", fmt::format("anoisesrc=c={}:a={}:r={}:seed=7", color, amplitude, kRate)},
                    seconds, {"-f", "s16le"}));
}

double Rms(const std::vector<int16_t>& x) {
  double sum = 0;
  int64_t n = 0;
  for (int16_t v : x)
    if (v != 0) sum += double(v) * v, ++n;
  return n ? std::sqrt(sum / double(n)) : 0;
}

std::vector<int16_t> Add(std::vector<int16_t> a, const std::vector<int16_t>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] = int16_t(std::clamp(int(a[i]) + b[i], -32768, 32767));
  return a;
}

std::vector<Detection> Detect(const std::vector<int16_t>& pcm, int64_t rate = kRate) {
  Detector det(Config{.sample_rate = rate});
  std::vector<Detection> all;
  for (size_t at = 0; at < pcm.size(); at += 160) {
    auto got = det.Write(std::span(pcm).subspan(at, std::min<size_t>(160, pcm.size() - at)));
    all.insert(all.end(), got.begin(), got.end());
  }
  return all;
}

size_t CountKind(const std::vector<Detection>& got, std::string_view kind) {
  return size_t(std::count_if(got.begin(), got.end(), [&](const Detection& d) { return d.kind == kind; }));
}

TEST(SoundsPeerTest, AlarmsAtEveryPitchAndLevelAreHeard) {
  for (const char* pattern : {"t3", "t4"}) {
    const std::string kind = pattern == std::string("t3") ? "smoke" : "co";
    for (double freq : {2700.0, 3100.0, 3700.0})
      for (double dbfs : {-20.0, -40.0, -55.0}) {
        SCOPED_TRACE(fmt::format("{} {} Hz {} dBFS", pattern, freq, dbfs));
        auto got = Detect(Pcm(Alarm(pattern, freq, dbfs), 13));
        ASSERT_GE(got.size(), 1u);
        EXPECT_EQ(CountKind(got, kind), got.size());
        EXPECT_NEAR(double(got[0].end_ns) / 1e9, kind == "smoke" ? 7.0 : 6.9, 0.05);
        EXPECT_NEAR(got[0].freq_hz, freq, 30);
        EXPECT_NEAR(got[0].level_dbfs, dbfs, 1.5);
      }
  }
}

// Signal to noise: the tone's RMS while it sounds over the noise's RMS.
TEST(SoundsPeerTest, AlarmsUnderNoiseAreHeardDownToTheStatedSnr) {
  struct Case {
    const char* color;
    double snr_db;  // the lowest SNR, in steps of 3 dB, at which both alarms are heard
  };
  for (const Case& c : {Case{"white", -3}, Case{"pink", -12}, Case{"brown", -20}}) {
    for (const char* pattern : {"t3", "t4"}) {
      SCOPED_TRACE(fmt::format("{} {} {} dB", c.color, pattern, c.snr_db));
      auto alarm = Pcm(Alarm(pattern, 3100, -30), 19);
      auto noise = Noise(c.color, 0.05, 19);
      const double gain = Rms(alarm) / Rms(noise) / std::pow(10, c.snr_db / 20);
      for (int16_t& v : noise) v = int16_t(std::clamp(std::lround(v * gain), -32768L, 32767L));
      auto got = Detect(Add(alarm, noise));
      EXPECT_GE(CountKind(got, pattern == std::string("t3") ? "smoke" : "co"), 2u);
    }
  }
}

// Packets as the cameras send them: each encoder's output split into
// packets of 20 ms and decoded by our decoders.
TEST(SoundsPeerTest, EncodedAlarmsAreHeardThroughOurDecoders) {
  struct Case {
    const char* codec;
    std::vector<std::string> ffmpeg_out;
    int64_t rate;
    size_t packet_bytes;
  };
  for (const Case& c : {Case{"L16", {"-ar", "8000", "-f", "s16be"}, 8000, 320},
                        Case{"L16", {"-ar", "16000", "-f", "s16be"}, 16000, 640},
                        Case{"PCML", {"-ar", "8000", "-f", "s16le"}, 8000, 320},
                        Case{"PCMA", {"-ar", "8000", "-f", "alaw"}, 8000, 160},
                        Case{"PCMU", {"-ar", "8000", "-f", "mulaw"}, 8000, 160}}) {
    for (const char* pattern : {"t3", "t4"}) {
      SCOPED_TRACE(fmt::format("{} {} {}", c.codec, c.rate, pattern));
      const std::string bytes = Ffmpeg(Lavfi(Alarm(pattern, 3100, -30), 48000), 13, c.ffmpeg_out);
      auto dec = NewDecoder(c.codec, c.rate, 1);
      std::vector<int16_t> pcm;
      for (size_t at = 0; at < bytes.size(); at += c.packet_bytes)
        ASSERT_TRUE(dec->Decode({reinterpret_cast<const uint8_t*>(bytes.data()) + at,
                                 std::min(c.packet_bytes, bytes.size() - at)},
                                pcm));
      auto got = Detect(pcm, dec->SampleRate());
      EXPECT_GE(CountKind(got, pattern == std::string("t3") ? "smoke" : "co"), 1u);
    }
  }
}

// The packets of an Ogg stream (RFC 3533): segments of 255 bytes continue a
// packet, a shorter one ends it.
std::vector<std::string> OggPackets(const std::string& ogg) {
  std::vector<std::string> packets;
  std::string cur;
  size_t at = 0;
  while (at + 27 <= ogg.size() && ogg.compare(at, 4, "OggS") == 0) {
    const size_t nseg = uint8_t(ogg[at + 26]);
    size_t body = at + 27 + nseg;
    for (size_t i = 0; i < nseg && body <= ogg.size(); ++i) {
      const size_t len = uint8_t(ogg[at + 27 + i]);
      cur.append(ogg, body, len);
      body += len;
      if (len < 255) packets.push_back(std::move(cur)), cur.clear();
    }
    at = body;
  }
  return packets;
}

TEST(SoundsPeerTest, OpusAlarmsAreHeardAt16k) {
  for (const char* pattern : {"t3", "t4"}) {
    SCOPED_TRACE(pattern);
    const std::string ogg =
        Ffmpeg(Lavfi(Alarm(pattern, 3100, -30), 48000), 13, {"-c:a", "libopus", "-b:a", "24k", "-f", "ogg"});
    auto packets = OggPackets(ogg);
    ASSERT_GT(packets.size(), 600u);  // OpusHead, OpusTags and 20 ms packets
    auto dec = NewDecoder("OPUS", 48000, 2);
    std::vector<int16_t> pcm;
    for (size_t i = 2; i < packets.size(); ++i)
      ASSERT_TRUE(dec->Decode({reinterpret_cast<const uint8_t*>(packets[i].data()), packets[i].size()}, pcm));
    auto got = Detect(pcm, 16000);
    EXPECT_GE(CountKind(got, pattern == std::string("t3") ? "smoke" : "co"), 1u);
  }
}

std::vector<int16_t> Speech(const std::string& voice, const std::string& text) {
  testkit::TempDir dir;
  const std::string wav = (dir.path() / "speech.wav").string();
  auto r = testkit::Run({"espeak-ng", "-v", voice, "-w", wav, text});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return S16(Ffmpeg({"-i", wav}, 60, {"-ar", std::to_string(kRate), "-f", "s16le"}));
}

const char kEnglish[] =
    "The quick brown fox jumps over the lazy dog. Please remember to take the bins out on Thursday, and "
    "call your grandmother back before dinner. The kettle is boiling, the children are laughing in the garden.";
const char kVietnamese[] =
    "Xin chào, hôm nay trời đẹp quá. Con mèo đang ngủ trên ghế. Chúng ta đi chợ mua rau và cá nhé.";

// Syllables in the alarm band make pulses between the beeps, so while people
// talk the groups do not match; two clean groups after the talk ends do.
TEST(SoundsPeerTest, AnAlarmUnderSpeechIsHeardWhenTheTalkPauses) {
  for (const char* voice : {"en", "vi"}) {
    SCOPED_TRACE(voice);
    auto speech = Speech(voice, std::string(voice) == "en" ? kEnglish : kVietnamese);
    auto got = Detect(Add(Pcm(Alarm("t3", 3100, -20), 30), speech));
    ASSERT_GE(CountKind(got, "smoke"), 1u);
    const double talk_s = double(speech.size()) / kRate;
    EXPECT_LE(double(got[0].end_ns) / 1e9, talk_s + 9) << "talk ends at " << talk_s;
  }
}

// Ten minutes and more of sound that is no alarm.
TEST(SoundsPeerTest, TenMinutesOfOtherSoundsAreNoAlarm) {
  struct Case {
    const char* name;
    std::vector<int16_t> pcm;
  };
  std::vector<Case> cases;
  for (const char* color : {"white", "pink", "brown"})
    cases.push_back({color, Noise(color, 0.3, 90)});
  // A chord progression and a melody that walks through the alarm band in
  // notes of uneven length.
  cases.push_back({"chords", Pcm("aevalsrc=exprs='0.1*(sin(2*PI*(440+220*floor(mod(t/2,4)))*t)+"
                                 "sin(2*PI*554*t)+sin(2*PI*659*t)+0.5*sin(2*PI*2793*t)*lt(mod(t,2),1.2))'",
                                 60)});
  cases.push_back({"melody", Pcm("aevalsrc=exprs='0.2*sin(2*PI*(2794+280*floor(mod(t*2.7,4)))*t)*"
                                 "lt(mod(t*2.7,1),0.8)*lt(mod(t,7.3),5.1)'",
                                 60)});
  cases.push_back({"melody staccato", Pcm("aevalsrc=exprs='0.2*sin(2*PI*(2900+300*floor(mod(t*1.3,3)))*t)*"
                                          "lt(mod(t,0.7),0.35)'",
                                          60)});
  // 1 kHz beeps in the smoke rhythm: outside the band.
  cases.push_back({"1 kHz T3", Pcm(Alarm("t3", 1000, -20), 60)});
  // A doorbell: ding-dong, two decaying tones every 6 s.
  cases.push_back({"doorbell", Pcm("aevalsrc=exprs='0.3*(sin(2*PI*2960*t)*exp(-3*mod(t,6))*lt(mod(t,6),0.8)+"
                                   "sin(2*PI*2490*t)*exp(-3*(mod(t,6)-0.8))*gte(mod(t,6),0.8))'",
                                   60)});
  // One three-beep group alone, then quiet.
  cases.push_back({"single group", Pcm(Alarm("t3", 3100, -20, 0.5) + "*lt(t\\,3.6)", 30)});
  cases.push_back({"speech en", Speech("en", kEnglish)});
  cases.push_back({"speech vi", Speech("vi", kVietnamese)});
  double seconds = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.pcm.empty());
    seconds += double(c.pcm.size()) / kRate;
    auto got = Detect(c.pcm);
    EXPECT_TRUE(got.empty()) << got.size() << " detections, first " << got[0].kind << " at "
                             << double(got[0].end_ns) / 1e9;
  }
  EXPECT_GE(seconds, 600);
}

}  // namespace
}  // namespace tavrel::alarmsound
