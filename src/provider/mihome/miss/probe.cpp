#include "provider/mihome/miss/probe.h"

#include "base/error.h"
#include "codec/describe.h"
#include "codec/nal.h"
#include "provider/mihome/miss/client.h"
#include "provider/mihome/miss/models.h"

namespace tavrel::provider::mihome::miss {

std::optional<live::Codec> VideoCodecOf(uint32_t codec_id, codec::ByteView au) {
  // A unit too short for a length and a NAL header reveals nothing.
  if (au.size() < 6) return std::nullopt;
  const uint8_t first = au[4];
  std::optional<std::string> fmtp;
  std::string name;
  if (codec_id == kCodecH264 && codec::h264::Type(first) == codec::h264::kSps) {
    fmtp = codec::H264FmtpFromAccessUnit(au);
    name = "H264";
  } else if (codec_id == kCodecH265 && codec::h265::Type(first) == codec::h265::kVps) {
    fmtp = codec::H265FmtpFromAccessUnit(au);
    name = "H265";
  }
  if (!fmtp) return std::nullopt;
  live::Codec c;
  c.name = name;
  c.clock_rate = 90000;
  c.payload_type = live::Codec::kWholeAccessUnits;
  c.fmtp = std::move(*fmtp);
  return c;
}

std::optional<live::Codec> AudioCodecOf(const Packet& p) {
  live::Codec c;
  if (p.codec_id == kCodecAlaw) {
    c.name = "PCMA";
    c.clock_rate = AlawClockRate(p.flags);
    c.channels = 1;
    c.payload_type = 8;
  } else if (p.codec_id == kCodecOpus) {
    c.name = "OPUS";
    c.clock_rate = 48000;
    c.channels = 2;
    c.payload_type = 111;
  } else {
    return std::nullopt;
  }
  return c;
}

ProbeResult Probe(Client& client, bool want_audio) {
  std::optional<live::Codec> video, audio;
  ProbeResult r;
  client.SetDeadline(client.clock().NowMs() + kProbeTimeout.count());
  while (!video || (want_audio && !audio)) {
    Packet p;
    try {
      p = client.ReadPacket();
    } catch (const std::exception& e) {
      if (video) throw Error("xiaomi: probe: no audio");
      if (audio) throw Error("xiaomi: probe: no video");
      throw Wrap("xiaomi: probe", e);
    }
    if (!video && (p.codec_id == kCodecH264 || p.codec_id == kCodecH265)) {
      video = VideoCodecOf(p.codec_id, codec::AnnexBToLengthPrefixed(p.payload));
    } else if (!audio) {
      audio = AudioCodecOf(p);
    }
    if (video && r.pending.size() < kMaxPending) r.pending.push_back(std::move(p));
  }
  client.SetDeadline(0);
  r.medias.push_back({"video", live::Direction::kRecvOnly, {*video}});
  if (audio) {
    r.medias.push_back({"audio", live::Direction::kRecvOnly, {*audio}});
    r.medias.push_back({"audio", live::Direction::kSendOnly, {*audio}});
  }
  return r;
}

}  // namespace tavrel::provider::mihome::miss
