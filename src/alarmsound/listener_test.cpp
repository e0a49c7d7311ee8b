#include "alarmsound/listener.h"

#include <gtest/gtest.h>

#include "alarmsound/synth.h"
#include "codec/g711.h"

namespace tavrel::alarmsound {
namespace {

constexpr int64_t kT0 = 1'700'000'000'000;

// 20 ms L16 packets (big-endian) of the samples, from index `from` on.
std::vector<std::vector<uint8_t>> L16Packets(const std::vector<int16_t>& pcm, int64_t rate) {
  std::vector<std::vector<uint8_t>> out;
  const size_t n = size_t(rate / 50);
  for (size_t at = 0; at < pcm.size(); at += n) {
    std::vector<uint8_t> p;
    for (size_t i = at; i < std::min(pcm.size(), at + n); ++i) {
      p.push_back(uint8_t(uint16_t(pcm[i]) >> 8));
      p.push_back(uint8_t(pcm[i] & 0xFF));
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<int16_t> SmokeAlarm(int64_t rate) {
  Alarm a{.kind = "smoke", .sample_rate = rate, .lead_seconds = 0.5};
  auto samples = a.Samples();
  std::vector<int16_t> pcm(samples.size(), 0);
  Mix(pcm, samples, 0, 0);
  return pcm;
}

// Feeds the packets 20 ms apart from kT0; from packet `late_from` on they
// arrive `late_ms` later, as after a stall of the stream.
std::vector<Heard> Play(Listener& l, const std::vector<std::vector<uint8_t>>& packets, size_t late_from = 0,
                        int64_t late_ms = 0) {
  std::vector<Heard> all;
  for (size_t i = 0; i < packets.size(); ++i) {
    const int64_t at = kT0 + int64_t(i) * 20 + (i >= late_from ? late_ms : 0);
    auto got = l.OnPacket("l16", 8000, 1, packets[i], at);
    all.insert(all.end(), got.begin(), got.end());
  }
  return all;
}

TEST(ListenerTest, HearsAnAlarmAndPlacesItOnTheWallClock) {
  Listener l;
  EXPECT_EQ(l.Status().state, ListenState::kStarting);
  auto got = Play(l, L16Packets(SmokeAlarm(8000), 8000));
  ASSERT_EQ(got.size(), 2u);
  // The 6th beep ends 7.0 s in; the packet that completes it arrives
  // stamped with its first sample, so the end lands within one packet.
  EXPECT_NEAR(double(got[0].end_ms - kT0), 7000, 40);
  EXPECT_NEAR(double(got[0].end_ms - got[0].start_ms), 6500, 40);
  EXPECT_EQ(got[0].detection.kind, "smoke");
  auto s = l.Status();
  EXPECT_EQ(s.state, ListenState::kListening);
  EXPECT_EQ(s.codec, "l16");
  EXPECT_EQ(s.rate, 8000);
}

TEST(ListenerTest, HearsAnAlarmThroughPcma) {
  std::vector<std::vector<uint8_t>> packets;
  const auto pcm = SmokeAlarm(8000);
  for (size_t at = 0; at < pcm.size(); at += 160) {
    std::vector<uint8_t> p;
    for (size_t i = at; i < std::min(pcm.size(), at + 160); ++i) p.push_back(codec::AlawEncode(pcm[i]));
    packets.push_back(std::move(p));
  }
  Listener l;
  size_t heard = 0;
  for (size_t i = 0; i < packets.size(); ++i) heard += l.OnPacket("pcma", 8000, 1, packets[i], kT0 + int64_t(i) * 20).size();
  EXPECT_EQ(heard, 2u);
  EXPECT_EQ(l.Status().codec, "pcma");
}

// A pause of more than 2 s between packets starts a fresh detector: the
// groups before it no longer count.
TEST(ListenerTest, AGapInThePacketsForgetsThePulsesBeforeIt) {
  struct Case {
    int64_t late_ms;
    size_t detections;
  };
  // The stall falls in the pause after the first group (at 4 s).
  for (const Case& c : {Case{0, 2}, Case{1980, 2}, Case{1981, 1}}) {
    SCOPED_TRACE(c.late_ms);
    Listener l;
    EXPECT_EQ(Play(l, L16Packets(SmokeAlarm(8000), 8000), 200, c.late_ms).size(), c.detections);
  }
}

TEST(ListenerTest, RefusedCodecsShowUntilTheCodecChanges) {
  struct Case {
    const char* codec;
    int64_t rate;
  };
  for (const Case& c : {Case{"mpeg4-generic", 16000}, Case{"g722", 8000}, Case{"l16", 1}, Case{"l16", 4'000'000'000}}) {
    SCOPED_TRACE(c.codec + std::string(" ") + std::to_string(c.rate));
    Listener l;
    EXPECT_TRUE(l.OnPacket(c.codec, c.rate, 1, std::vector<uint8_t>(320, 1), kT0).empty());
    EXPECT_EQ(l.Status().state, ListenState::kUnsupportedCodec);
    EXPECT_EQ(l.Status().codec, c.codec);
    EXPECT_EQ(l.Status().rate, 0);
    l.OnPacket(c.codec, c.rate, 1, std::vector<uint8_t>(320, 1), kT0 + 20);
    EXPECT_EQ(l.Status().state, ListenState::kUnsupportedCodec);
    l.OnPacket("pcml", 16000, 1, std::vector<uint8_t>(640, 1), kT0 + 40);
    EXPECT_EQ(l.Status().state, ListenState::kListening);
    EXPECT_EQ(l.Status().rate, 16000);
  }
}

TEST(ListenerTest, AttachShowsARefusedCodecAtOnce) {
  Listener l;
  l.Attached("mpeg4-generic", 48000, 2);
  EXPECT_EQ(l.Status().state, ListenState::kUnsupportedCodec);
  EXPECT_EQ(l.Status().codec, "mpeg4-generic");
  Listener ok;
  ok.SetState(ListenState::kUnavailable);
  ok.Attached("opus", 48000, 2);
  EXPECT_EQ(ok.Status().state, ListenState::kStarting);
  ok.OnPacket("l16", 8000, 1, std::vector<uint8_t>(320, 0), kT0);
  ok.Attached("l16", 8000, 1);
  EXPECT_EQ(ok.Status().state, ListenState::kListening);
}

TEST(ListenerTest, BadOpusPacketsAreDroppedWithoutATrace) {
  Listener l;
  l.OnPacket("opus", 48000, 2, std::vector<uint8_t>{0x03, 0x00}, kT0);
  EXPECT_EQ(l.Status().state, ListenState::kStarting);
  EXPECT_EQ(l.Status().codec, "opus");
  EXPECT_EQ(l.Status().rate, 16000);
  // No packet counts as decoded: the watchdog still measures from the attach.
  l.Watchdog(kT0 + 20'000, kT0, true);
  EXPECT_EQ(l.Status().state, ListenState::kNoAudio);
}

TEST(ListenerTest, TheWatchdogTellsSilenceFromAnOfflineStream) {
  struct Case {
    int64_t last_packet_ago_ms;  // -1: none since the attach, 25 s ago
    bool online;
    ListenState want;
  };
  for (const Case& c : {Case{19'999, true, ListenState::kListening}, Case{20'000, true, ListenState::kNoAudio},
                        Case{20'000, false, ListenState::kUnavailable}, Case{-1, true, ListenState::kNoAudio},
                        Case{-1, false, ListenState::kUnavailable}}) {
    SCOPED_TRACE(c.last_packet_ago_ms);
    Listener l;
    const int64_t now = kT0 + 100'000;
    if (c.last_packet_ago_ms >= 0) l.OnPacket("l16", 8000, 1, std::vector<uint8_t>(320, 0), now - c.last_packet_ago_ms);
    l.Watchdog(now, now - 25'000, c.online);
    EXPECT_EQ(l.Status().state, c.want) << ListenStateName(l.Status().state);
  }
  Listener refused;
  refused.OnPacket("g722", 8000, 1, std::vector<uint8_t>(160, 0), kT0);
  refused.Watchdog(kT0 + 60'000, kT0, true);
  EXPECT_EQ(refused.Status().state, ListenState::kUnsupportedCodec);
}

TEST(ListenerTest, ProbesGetEachPacketsSamplesUntilCancelled) {
  Listener l;
  std::vector<int16_t> got;
  int64_t got_rate = 0;
  auto cancel = l.AddProbe([&](std::span<const int16_t> s, int64_t rate) {
    got.insert(got.end(), s.begin(), s.end());
    got_rate = rate;
  });
  l.OnPacket("l16", 8000, 1, std::vector<uint8_t>{0x00, 0x01, 0xFF, 0xFF}, kT0);
  EXPECT_EQ(got, (std::vector<int16_t>{1, -1}));
  EXPECT_EQ(got_rate, 8000);
  cancel();
  cancel();
  l.OnPacket("l16", 8000, 1, std::vector<uint8_t>{0x00, 0x01}, kT0 + 20);
  EXPECT_EQ(got.size(), 2u);
}

}  // namespace
}  // namespace tavrel::alarmsound
