#include "live/frame_tap.h"

#include "codec/access_unit.h"
#include "codec/rtp_depacketizer.h"
#include "codec/sprop.h"

namespace tavrel::live {
namespace {

std::vector<Media> TapMedias() {
  return {Media{"video", Direction::kSendOnly, {Codec::Named("H264"), Codec::Named("H265")}}};
}

// Passes on a copy of the packet carrying `payload` in place of its own.
void PassWith(const PacketHandler& next, const Packet& p, codec::ByteView payload) {
  Packet copy = p;
  copy.payload = payload;
  copy.owner.reset();
  next(copy);
}

// H.264 whole access units: leading SEI out, SPS/PPS in front of an IDR.
PacketHandler RepairH264(const Codec& c, PacketHandler next) {
  base::Bytes params;
  for (const auto& unit : codec::H264SpropParameterSets(c.fmtp)) codec::AppendLengthPrefixed(params, unit);
  return [params = std::move(params), next = std::move(next)](const Packet& p) {
    if (auto fixed = codec::RepairH264AccessUnit(p.payload, params)) PassWith(next, p, *fixed);
    else next(p);
  };
}

// H.265 from RTP or whole: `fix` is H265Unpack or the whole-unit repair.
template <typename Fix>
PacketHandler RepairH265(const Codec& c, PacketHandler next, Fix fix) {
  return [params = codec::H265SpropParameterSets(c.fmtp), next = std::move(next), fix](const Packet& p) {
    if (auto fixed = fix(p.payload, params)) PassWith(next, p, *fixed);
    else next(p);
  };
}

PacketHandler Depacketize(std::shared_ptr<codec::RtpDepacketizer> d, PacketHandler next) {
  return [d = std::move(d), next = std::move(next)](const Packet& p) {
    d->Push({p.payload, p.marker, p.sequence, p.timestamp}, [&](codec::ByteView au, uint32_t ts) {
      Packet out;
      out.marker = true;
      out.payload_type = p.payload_type;
      out.sequence = p.sequence;
      out.timestamp = ts;
      out.payload = au;
      next(out);
    });
  };
}

}  // namespace

FrameTap::FrameTap(FrameFn on_frame) : ConnectionBase("frames", TapMedias()), on_frame_(std::move(on_frame)) {}

std::shared_ptr<FrameTap> NewFrameTap(FrameFn on_frame) { return std::make_shared<FrameTap>(std::move(on_frame)); }

void FrameTap::AddTrack(const Media& media, const Codec&, const std::shared_ptr<Receiver>& receiver) {
  const Codec& c = receiver->codec();
  const bool h264 = c.name == "H264";
  const codec::Codec kind = h264 ? codec::Codec::kH264 : codec::Codec::kH265;
  PacketHandler maker = [self = shared_from_this(), kind, name = c.name](const Packet& p) {
    if (p.payload.size() < 5) return;
    self->CountSent(p.payload.size());
    Frame f;
    f.codec = name;
    f.keyframe = codec::IsKeyframe(kind, p.payload);
    f.data = std::make_shared<const std::vector<uint8_t>>(codec::LengthPrefixedToAnnexB(p.payload));
    f.timestamp = p.timestamp;
    self->on_frame_(std::move(f));
  };
  PacketHandler chain;
  if (h264 && c.OverRtp()) chain = Depacketize(std::make_shared<codec::H264Depacketizer>(c.fmtp), std::move(maker));
  else if (h264) chain = RepairH264(c, std::move(maker));
  else if (!c.OverRtp()) chain = RepairH265(c, std::move(maker), codec::RepairH265AccessUnit);
  else chain = Depacketize(std::make_shared<codec::H265Depacketizer>(c.fmtp), RepairH265(c, std::move(maker), codec::H265Unpack));
  auto sender = Sender::Start(media, c, std::move(chain));
  receiver->AddChild(sender);
  AddSender(std::move(sender));
}

}  // namespace tavrel::live
