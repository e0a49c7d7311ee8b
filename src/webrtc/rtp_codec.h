// RTP codecs as SDP negotiates them (RFC 8866 a=rtpmap/a=fmtp/a=rtcp-fb):
// what the hub can send and receive, what an offered m-line carries, and
// which of its payload types match a codec of ours.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webrtc/sdp_session.h"

namespace tavrel::webrtc {

enum class MediaKind { kAudio, kVideo };
std::string_view MediaKindName(MediaKind kind);  // "audio", "video"
std::optional<MediaKind> ParseMediaKind(std::string_view name);

struct RtpCodec {
  std::string mime;  // "video/H264", "audio/opus", ...
  uint32_t clock_rate = 90000;
  uint16_t channels = 0;  // audio: 1 when unwritten; 0 for video
  std::string fmtp;       // "packetization-mode=1;profile-level-id=42e01f"
  std::vector<std::string> feedback;  // "nack", "nack pli", "ccm fir", "goog-remb"

  MediaKind kind() const;
  // The part after "/", as rtpmap writes it ("H264", "opus").
  std::string_view name() const;
  // True when a payload of `offered` may be sent or read as this codec:
  // same name (any case), clock rate and channels; for H.264 the same
  // packetization mode and profile (the level may differ).
  bool Matches(const RtpCodec& offered) const;
};

// One payload type an m-line offers.
struct OfferedCodec {
  uint8_t payload_type = 0;
  RtpCodec codec;
};

// The codecs of an audio or video m-line, in the offer's order. Formats
// without a usable rtpmap are skipped (static types 0 and 8 need none).
std::vector<OfferedCodec> ReadOfferedCodecs(const SdpMedia& media);

// What the hub handles: H.264 in the common profiles, H.265, Opus, PCMA
// and PCMU, with the feedback it answers (NACK, PLI, FIR, REMB).
const std::vector<RtpCodec>& DefaultCodecs();

// Codecs the hub sends and receives. "opus" is 48 kHz stereo with
// in-band FEC; "pcma"/"pcmu" are 8 kHz G.711.
RtpCodec OpusCodec();
RtpCodec PcmaCodec();
RtpCodec PcmuCodec();
RtpCodec H264Codec(std::string_view profile_level_id = "42e01f");
RtpCodec H265Codec();

// Whether the hub's packetizers can send an offered video payload type
// whatever profile the camera turns out to have: H.264 with
// packetization-mode 1 (FU-A needs it) in any profile and level, or H.265.
bool SendableVideo(const RtpCodec& offered);
// How well an offered payload type carries video of the `source` codec:
// -1 not at all (another name), 0 the same name, for H.264 also 1 the same
// profile_idc and 2 the same profile_idc and constraint flags. Levels never
// count: a decoder of a higher level takes a lower one and browsers decode
// above the level they offer.
int SourceFit(const RtpCodec& source, const RtpCodec& offered);

// The abs-send-time and MID header extensions (RFC 8285 URIs).
inline constexpr std::string_view kAbsSendTimeUri = "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";
inline constexpr std::string_view kMidUri = "urn:ietf:params:rtp-hdrext:sdes:mid";

// The id an m-line gives `uri` in its a=extmap lines; 0 when absent or
// outside 1-14 (the one-byte form).
uint8_t ExtensionId(const SdpMedia& media, std::string_view uri);

}  // namespace tavrel::webrtc
