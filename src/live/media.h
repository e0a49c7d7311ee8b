// The vocabulary of the media graph: codecs, medias (a kind, a direction and
// the codecs offered) and RTP packets, with the codec matching that joins a
// camera's tracks to a consumer's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tavrel::live {

struct Codec {
  // Payload type of a codec that is not carried over RTP: each packet's
  // payload is one whole access unit in length-prefixed form.
  static constexpr uint8_t kWholeAccessUnits = 0xff;

  std::string name;  // "H264", "H265", "PCMA", "OPUS", ... or the wildcards "ALL" / "ANY"
  uint32_t clock_rate = 0;
  uint16_t channels = 0;
  uint8_t payload_type = 0;
  std::string fmtp;  // the SDP format line's parameters

  // A codec given by name only (what consumers list).
  static Codec Named(std::string name) {
    Codec c;
    c.name = std::move(name);
    return c;
  }

  bool OverRtp() const { return payload_type != kWholeAccessUnits; }
  bool IsWildcard() const { return name == "ALL" || name == "ANY"; }
  // The name as shown to people: PCML as S16L, L16 as S16B, MPEG4-GENERIC as AAC.
  std::string PrintName() const;
  // Whether a track of codec `offered` fits this (wanted) codec: a wildcard,
  // or the same name with a clock rate and channel count that are 0 or equal.
  bool Accepts(const Codec& offered) const;
};

enum class Direction { kRecvOnly, kSendOnly };

struct Media {
  std::string kind;  // "video" or "audio"
  Direction direction = Direction::kRecvOnly;
  std::vector<Codec> codecs;
};

// Media matching between a producer media (recvonly) and a consumer media
// (sendonly) of the same kind: the first pair found walking the producer's
// codecs and, for each, the consumer's.
std::optional<std::pair<Codec, Codec>> MatchMedia(const Media& producer, const Media& consumer);

// One RTP packet. `payload` points into memory kept alive by `owner` while
// the packet is queued; a packet handed on synchronously (a depacketizer's
// output) may have no owner and is then valid only during the call.
struct Packet {
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  std::span<const uint8_t> payload;
  std::shared_ptr<const void> owner;
  // Packets of this track dropped just before this one (a full queue): what
  // depends on them cannot be rebuilt.
  uint32_t lost_before = 0;
};

using PacketHandler = std::function<void(const Packet&)>;

// A packet that owns a copy of its payload (for producers and tests).
Packet OwnedPacket(std::vector<uint8_t> payload, uint32_t timestamp, bool marker = true, uint16_t sequence = 0);

}  // namespace tavrel::live
