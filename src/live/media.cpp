#include "live/media.h"

namespace tavrel::live {

std::string Codec::PrintName() const {
  if (name == "PCML") return "S16L";
  if (name == "L16") return "S16B";
  if (name == "MPEG4-GENERIC") return "AAC";
  return name;
}

bool Codec::Accepts(const Codec& offered) const {
  if (IsWildcard()) return true;
  return name == offered.name && (clock_rate == 0 || clock_rate == offered.clock_rate) &&
         (channels == 0 || channels == offered.channels);
}

std::optional<std::pair<Codec, Codec>> MatchMedia(const Media& producer, const Media& consumer) {
  if (producer.kind != consumer.kind || producer.direction != Direction::kRecvOnly ||
      consumer.direction != Direction::kSendOnly)
    return std::nullopt;
  for (const Codec& offered : producer.codecs)
    for (const Codec& wanted : consumer.codecs)
      if (wanted.Accepts(offered)) return std::pair{offered, wanted};
  return std::nullopt;
}

Packet OwnedPacket(std::vector<uint8_t> payload, uint32_t timestamp, bool marker, uint16_t sequence) {
  auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(payload));
  Packet p;
  p.marker = marker;
  p.sequence = sequence;
  p.timestamp = timestamp;
  p.payload = *owner;
  p.owner = std::move(owner);
  return p;
}

}  // namespace tavrel::live
