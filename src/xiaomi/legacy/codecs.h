// What legacy camera frames carry, by the codec byte at the start of their
// header: the codecs of the media graph they reveal, and the packets they
// become. Payloads are camera bytes: nothing here throws or reads past them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "live/media.h"
#include "tutk/wire.h"

namespace tavrel::xiaomi::legacy {

enum class MediaKind { kNone, kAudio, kVideo };

// The kind of media a frame's codec byte names; kNone for bytes not listed.
MediaKind KindOf(uint8_t codec);

// The audio codec a frame reveals: A-law or 16-bit little-endian PCM at
// 8000 Hz, or AAC described from the frame's ADTS header (as whole frames,
// payload type 255). nullopt for other bytes and for a broken ADTS header.
std::optional<live::Codec> AudioCodecOf(uint8_t codec, std::span<const uint8_t> payload);

// The video codec a length-prefixed access unit reveals, as whole access
// units: only when its first unit is an SPS (H.264) or a VPS (H.265) and the
// unit carries all the parameter sets the codec's format line needs.
std::optional<live::Codec> VideoCodecOf(uint8_t codec, std::span<const uint8_t> au);

// Turns frames into packets of the media graph, numbering them: one
// sequence counter for video, one counter and one clock shared by all audio.
class PacketMaker {
 public:
  struct Out {
    std::string_view codec_name;  // "H264", "H265", "PCMA", "PCML" or "MPEG4-GENERIC"
    live::Packet packet;          // owns its payload
  };
  // nullopt for codec bytes not listed. Video payloads go from Annex B to
  // length-prefixed and carry `now_90k` as their time.
  std::optional<Out> Make(uint8_t codec, tutk::Bytes payload, uint32_t now_90k);

 private:
  uint16_t video_sequence_ = 0;
  uint16_t audio_sequence_ = 0;
  uint32_t audio_clock_ = 0;
};

}  // namespace tavrel::xiaomi::legacy
