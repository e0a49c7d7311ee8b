#include "webrtc/rtp_audio_depacketizer.h"

#include <gtest/gtest.h>

#include <vector>

#include "webrtc/g711_packetizer.h"
#include "webrtc/opus_packet.h"

namespace tavrel::webrtc {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(OpusPacket, DurationFromTocAndFraming) {
  struct Case {
    Bytes packet;
    std::optional<uint32_t> samples;
  } cases[] = {
      {{0x78}, 960},                 // CELT 20 ms, one frame
      {{0x00, 1, 2}, 480},           // SILK 10 ms
      {{0x79, 1, 2}, 1920},          // code 1: two equal frames
      {{0x79, 1}, std::nullopt},     // code 1 with odd body
      {{0x7A, 1, 9}, 1920},          // code 2: first frame 1 byte
      {{0x7A, 5, 9}, std::nullopt},  // code 2: length past end
      {{0x7A}, std::nullopt},        // code 2 without length
      {{0x7B, 3}, 2880},             // code 3: three frames
      {{0x7B, 0}, std::nullopt},     // code 3: no frames
      {{0x1B, 3}, std::nullopt},     // 3 x 60 ms > 120 ms
      {{0x7B}, std::nullopt},        // code 3 without count
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(OpusSamples(c.packet), c.samples) << int(c.packet.empty() ? -1 : c.packet[0]);
}

TEST(OpusPacket, PacketizerAdvancesByDuration) {
  OpusPacketizer p(100);
  EXPECT_EQ(p.Next(Bytes{0x78, 1}), 100u);
  EXPECT_EQ(p.Next(Bytes{0x7A}), std::nullopt);
  EXPECT_EQ(p.Next(Bytes{0x78, 1}), 1060u);
}

TEST(G711Packetizer, RegroupsChunksIntoFixedPayloads) {
  G711Packetizer p(1024);
  std::vector<std::pair<size_t, uint32_t>> out;
  auto sink = [&](std::span<const uint8_t> payload, uint32_t ts) { out.emplace_back(payload.size(), ts); };
  for (int i = 0; i < 3; ++i) p.Push(Bytes(320, 0xD5), sink);
  EXPECT_TRUE(out.empty());
  p.Push(Bytes(320, 0xD5), sink);  // 1280 collected: one payload, 256 stay
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(p.pending(), 256u);
  p.Push(Bytes(2048, 0xD5), sink);  // a big chunk leaves nothing behind for long
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1].second, 1024u);
  EXPECT_EQ(out[2].second, 2048u);
  EXPECT_EQ(p.pending(), 256u);
}

RtpView Packet(uint8_t pt, uint16_t seq, const Bytes& payload, uint32_t ssrc = 7) {
  RtpView v;
  v.payload_type = pt;
  v.sequence = seq;
  v.timestamp = seq * 960u;
  v.ssrc = ssrc;
  v.payload = payload;
  return v;
}

TEST(AudioDepacketizer, DropsDuplicatesLateAndForeignPackets) {
  Bytes opus{0x78, 1, 2};
  AudioDepacketizer d(AudioCodec::kOpus, 111);
  auto f = d.Push(Packet(111, 65534, opus));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->samples, 960u);
  EXPECT_EQ(f->lost, 0);
  EXPECT_FALSE(d.Push(Packet(111, 65534, opus)));   // duplicate
  auto g = d.Push(Packet(111, 1, opus));            // across the wrap, 2 lost
  ASSERT_TRUE(g);
  EXPECT_EQ(g->lost, 2);
  EXPECT_FALSE(d.Push(Packet(111, 0, opus)));       // late
  EXPECT_FALSE(d.Push(Packet(0, 2, opus)));         // other payload type
  EXPECT_FALSE(d.Push(Packet(111, 2, Bytes{})));    // empty
  EXPECT_FALSE(d.Push(Packet(111, 2, Bytes{0x7B}))); // malformed Opus
  auto h = d.Push(Packet(111, 100, opus, 8));       // new stream
  ASSERT_TRUE(h);
  EXPECT_EQ(h->lost, 0);
}

TEST(AudioDepacketizer, G711SamplesAreBytes) {
  AudioDepacketizer d(AudioCodec::kPcma, kPcmaPayloadType);
  Bytes samples(160, 0xD5);
  auto f = d.Push(Packet(kPcmaPayloadType, 1, samples));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->samples, 160u);
  EXPECT_EQ(f->payload.size(), 160u);
}

}  // namespace
}  // namespace tavrel::webrtc
