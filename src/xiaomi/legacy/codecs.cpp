#include "xiaomi/legacy/codecs.h"

#include <memory>

#include "codec/adts.h"
#include "codec/describe.h"
#include "codec/nal.h"
#include "xiaomi/legacy/decrypt.h"

namespace tavrel::xiaomi::legacy {
namespace {

using namespace frame_codec;

constexpr uint32_t kVideoClock = 90000;
constexpr uint32_t kNarrowbandClock = 8000;
constexpr uint8_t kPcmaType = 8;   // RFC 3551's static type
constexpr uint8_t kPcmlType = 96;  // the first dynamic type: PCML has no static one
// One AAC frame is 1024 samples.
constexpr uint32_t kAacFrameSamples = 1024;

live::Codec Audio(std::string name, uint8_t payload_type) {
  live::Codec c;
  c.name = std::move(name);
  c.clock_rate = kNarrowbandClock;
  c.channels = 1;
  c.payload_type = payload_type;
  return c;
}

live::Codec Video(std::string name, std::string fmtp) {
  live::Codec c;
  c.name = std::move(name);
  c.clock_rate = kVideoClock;
  c.payload_type = live::Codec::kWholeAccessUnits;
  c.fmtp = std::move(fmtp);
  return c;
}

// The first unit of a length-prefixed access unit; empty without one.
std::span<const uint8_t> FirstUnit(std::span<const uint8_t> au) {
  if (au.size() < 4) return {};
  const uint32_t n = codec::ReadLength(au, 0);
  if (n == 0 || n > au.size() - 4) return {};
  return au.subspan(4, n);
}

}  // namespace

MediaKind KindOf(uint8_t codec) {
  switch (codec) {
    case kPcma: case kPcmaAlt: case kPcml: case kAac: return MediaKind::kAudio;
    case kH264: case kH265: return MediaKind::kVideo;
    default: return MediaKind::kNone;
  }
}

std::optional<live::Codec> AudioCodecOf(uint8_t codec, std::span<const uint8_t> payload) {
  switch (codec) {
    case kPcma: case kPcmaAlt: return Audio("PCMA", kPcmaType);
    case kPcml: return Audio("PCML", kPcmlType);
    case kAac: {
      const auto adts = codec::ParseAdts(payload);
      if (!adts) return std::nullopt;
      live::Codec c;
      c.name = "MPEG4-GENERIC";
      c.clock_rate = adts->sample_rate;
      c.channels = adts->channels;
      c.payload_type = live::Codec::kWholeAccessUnits;
      c.fmtp = codec::AacFmtp(*adts);
      return c;
    }
    default: return std::nullopt;
  }
}

std::optional<live::Codec> VideoCodecOf(uint8_t codec, std::span<const uint8_t> au) {
  const auto first = FirstUnit(au);
  if (first.empty()) return std::nullopt;
  if (codec == kH264 && codec::h264::Type(first[0]) == codec::h264::kSps) {
    if (auto fmtp = codec::H264FmtpFromAccessUnit(au)) return Video("H264", std::move(*fmtp));
  } else if (codec == kH265 && codec::h265::Type(first[0]) == codec::h265::kVps) {
    if (auto fmtp = codec::H265FmtpFromAccessUnit(au)) return Video("H265", std::move(*fmtp));
  }
  return std::nullopt;
}

std::optional<PacketMaker::Out> PacketMaker::Make(uint8_t codec, tutk::Bytes payload, uint32_t now_90k) {
  Out out;
  live::Packet& p = out.packet;
  p.marker = true;
  switch (codec) {
    case kH264: case kH265:
      out.codec_name = codec == kH264 ? "H264" : "H265";
      payload = codec::AnnexBToLengthPrefixed(payload);
      p.payload_type = live::Codec::kWholeAccessUnits;
      p.sequence = video_sequence_++;
      p.timestamp = now_90k;
      break;
    case kPcma: case kPcmaAlt: case kPcml: case kAac:
      out.codec_name = codec == kPcml ? "PCML" : codec == kAac ? "MPEG4-GENERIC" : "PCMA";
      p.payload_type = codec == kPcml ? kPcmlType : codec == kAac ? live::Codec::kWholeAccessUnits : kPcmaType;
      p.sequence = audio_sequence_++;
      p.timestamp = audio_clock_;
      // The clock counts samples: one byte each in A-law, two in PCM.
      audio_clock_ += codec == kAac ? kAacFrameSamples
                      : codec == kPcml ? static_cast<uint32_t>(payload.size() / 2)
                                       : static_cast<uint32_t>(payload.size());
      break;
    default:
      return std::nullopt;
  }
  auto owned = std::make_shared<const tutk::Bytes>(std::move(payload));
  p.payload = *owned;
  p.owner = owned;
  return out;
}

}  // namespace tavrel::xiaomi::legacy
