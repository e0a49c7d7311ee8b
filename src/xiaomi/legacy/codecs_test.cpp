#include "xiaomi/legacy/codecs.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "codec/nal.h"
#include "xiaomi/legacy/decrypt.h"

namespace tavrel::xiaomi::legacy {
namespace {

using namespace frame_codec;
using tutk::Bytes;

Bytes AnnexB(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const auto& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

const Bytes kSps{0x67, 0x42, 0xc0, 0x1e, 0x95}, kPps{0x68, 0xce}, kIdr{0x65, 0x88, 0x80};
const Bytes kVps{0x40, 0x01, 0x0c}, kHSps{0x42, 0x01, 0x01}, kHPps{0x44, 0x01, 0xc1}, kHIdr{0x26, 0x01, 0xaf};

TEST(CodecsTest, VideoCodecOnlyFromAUnitThatOpensWithItsParameterSets) {
  struct Case {
    const char* name;
    uint8_t codec;
    Bytes annexb;
    const char* want;  // codec name, or "" for none
  };
  const Case cases[] = {
      {"H.264 SPS first", kH264, AnnexB({kSps, kPps, kIdr}), "H264"},
      {"H.264 SPS not first", kH264, AnnexB({kIdr, kSps, kPps}), ""},
      {"H.264 without PPS", kH264, AnnexB({kSps, kIdr}), ""},
      {"H.265 VPS first", kH265, AnnexB({kVps, kHSps, kHPps, kHIdr}), "H265"},
      {"H.265 without VPS first", kH265, AnnexB({kHSps, kVps, kHPps}), ""},
      {"H.265 bytes named H.264", kH264, AnnexB({kVps, kHSps, kHPps}), ""},
      {"no unit at all", kH264, Bytes{1, 2, 3}, ""},
      {"empty", kH265, Bytes{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto codec = VideoCodecOf(c.codec, codec::AnnexBToLengthPrefixed(c.annexb));
    EXPECT_EQ(codec ? codec->name : "", c.want);
    if (!codec) continue;
    EXPECT_EQ(codec->clock_rate, 90000u);
    EXPECT_FALSE(codec->OverRtp());
  }
  EXPECT_EQ(VideoCodecOf(kH264, codec::AnnexBToLengthPrefixed(AnnexB({kSps, kPps})))->fmtp,
            "packetization-mode=1;profile-level-id=42c01e;sprop-parameter-sets=Z0LAHpU=,aM4=");
}

TEST(CodecsTest, AudioCodecs) {
  const Bytes adts{0xff, 0xf1, 0x6c, 0x40, 0x03, 0x1f, 0xfc, 0x21};
  struct Case {
    uint8_t codec;
    Bytes payload;
    std::string name;
    uint32_t rate;
    uint8_t payload_type;
  };
  for (const Case& c : {Case{kPcma, {}, "PCMA", 8000, 8}, Case{kPcmaAlt, {}, "PCMA", 8000, 8},
                        Case{kPcml, {}, "PCML", 8000, 96}, Case{kAac, adts, "MPEG4-GENERIC", 8000, 255}}) {
    SCOPED_TRACE(c.name);
    const auto codec = AudioCodecOf(c.codec, c.payload);
    ASSERT_TRUE(codec);
    EXPECT_EQ(codec->name, c.name);
    EXPECT_EQ(codec->clock_rate, c.rate);
    EXPECT_EQ(codec->payload_type, c.payload_type);
  }
  EXPECT_EQ(AudioCodecOf(kAac, adts)->fmtp.find("config=1588"), AudioCodecOf(kAac, adts)->fmtp.size() - 11);
  EXPECT_FALSE(AudioCodecOf(kAac, Bytes{0xff, 0xf1, 0x6c}));  // broken ADTS
  EXPECT_FALSE(AudioCodecOf(kH264, {}));
  EXPECT_FALSE(AudioCodecOf(0x02, {}));
  EXPECT_EQ(KindOf(0x02), MediaKind::kNone);
}

TEST(CodecsTest, PacketsCountPerMediaAndAudioTimeInSamples) {
  PacketMaker maker;
  struct Step {
    uint8_t codec;
    size_t size;
    const char* name;
    uint16_t sequence;
    uint32_t timestamp;
  };
  // Audio kinds share one counter and one clock; video has its own counter
  // and takes the 90 kHz time given.
  const Step steps[] = {
      {kPcma, 320, "PCMA", 0, 0},        {kH264, 0, "H264", 0, 9000},     {kPcml, 640, "PCML", 1, 320},
      {kAac, 20, "MPEG4-GENERIC", 2, 640}, {kPcmaAlt, 160, "PCMA", 3, 1664}, {kH265, 0, "H265", 1, 9000},
      {kPcma, 1, "PCMA", 4, 1824},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    Bytes payload = s.size ? Bytes(s.size, 0xd5) : AnnexB({kSps, kIdr});
    auto out = maker.Make(s.codec, payload, 9000);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->codec_name, s.name);
    EXPECT_EQ(out->packet.sequence, s.sequence);
    EXPECT_EQ(out->packet.timestamp, s.timestamp);
    EXPECT_TRUE(out->packet.marker);
    ASSERT_TRUE(out->packet.owner);
    if (s.size) {
      EXPECT_EQ(Bytes(out->packet.payload.begin(), out->packet.payload.end()), payload);
    } else {
      EXPECT_EQ(base::HexEncode(out->packet.payload), "00000005" "6742c01e95" "00000003" "658880");
    }
  }
  EXPECT_FALSE(maker.Make(0x02, Bytes(10, 1), 0));
}

}  // namespace
}  // namespace tavrel::xiaomi::legacy
