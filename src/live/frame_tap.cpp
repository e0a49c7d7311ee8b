#include "live/frame_tap.h"

#include <optional>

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

// Where a track's packets were lost, shared by the first and last links of
// one track's chain (both run in the tap's delivery thread).
struct Continuity {
  bool broken = false;  // waiting for a keyframe
  // Over RTP, the timestamps of the packets on either side of a gap: the
  // access units they belong to may have lost their end or their start and
  // are thrown away even when they are keyframes.
  std::optional<uint32_t> torn_before, torn_after;
  std::optional<uint16_t> last_sequence;
  uint32_t last_timestamp = 0;
};

// First link: notices a loss (a packet marked by the sender's queue, or a
// jump of the RTP sequence).
PacketHandler WatchLoss(std::shared_ptr<Continuity> state, bool rtp, FrameLossFn on_loss, PacketHandler next) {
  return [state = std::move(state), rtp, on_loss = std::move(on_loss), next = std::move(next)](const Packet& p) {
    bool gap = p.lost_before > 0;
    if (rtp) {
      gap |= state->last_sequence && p.sequence != uint16_t(*state->last_sequence + 1);
      if (gap && state->last_sequence) state->torn_before = state->last_timestamp;
      if (gap) state->torn_after = p.timestamp;
      state->last_sequence = p.sequence;
      state->last_timestamp = p.timestamp;
    }
    if (gap) {
      state->broken = true;
      if (on_loss) on_loss({.gap = true, .frames = rtp ? 0 : p.lost_before});
    }
    next(p);
  };
}

// Whether a frame made after a loss may go out: only from a keyframe that
// started after the loss.
bool PassesAfterLoss(Continuity& state, const Frame& f) {
  if (!state.broken) return true;
  if (!f.keyframe || f.timestamp == state.torn_before || f.timestamp == state.torn_after) return false;
  state.broken = false;
  state.torn_before.reset();
  state.torn_after.reset();
  return true;
}

}  // namespace

FrameTap::FrameTap(FrameFn on_frame, FrameLossFn on_loss)
    : ConnectionBase("frames", TapMedias()), on_frame_(std::move(on_frame)), on_loss_(std::move(on_loss)) {}

std::shared_ptr<FrameTap> NewFrameTap(FrameFn on_frame, FrameLossFn on_loss) {
  return std::make_shared<FrameTap>(std::move(on_frame), std::move(on_loss));
}

void FrameTap::AddTrack(const Media& media, const Codec&, const std::shared_ptr<Receiver>& receiver) {
  const Codec& c = receiver->codec();
  const bool h264 = c.name == "H264";
  const codec::Codec kind = h264 ? codec::Codec::kH264 : codec::Codec::kH265;
  auto continuity = std::make_shared<Continuity>();
  PacketHandler maker = [self = shared_from_this(), kind, name = c.name, continuity](const Packet& p) {
    if (p.payload.size() < 5) return;
    Frame f;
    f.codec = name;
    f.keyframe = codec::IsKeyframe(kind, p.payload);
    f.timestamp = p.timestamp;
    if (!PassesAfterLoss(*continuity, f)) {
      if (self->on_loss_) self->on_loss_({.frames = 1});
      return;
    }
    self->CountSent(p.payload.size());
    f.data = std::make_shared<const std::vector<uint8_t>>(codec::LengthPrefixedToAnnexB(p.payload));
    self->on_frame_(std::move(f));
  };
  PacketHandler chain;
  if (h264 && c.OverRtp()) chain = Depacketize(std::make_shared<codec::H264Depacketizer>(c.fmtp), std::move(maker));
  else if (h264) chain = RepairH264(c, std::move(maker));
  else if (!c.OverRtp()) chain = RepairH265(c, std::move(maker), codec::RepairH265AccessUnit);
  else chain = Depacketize(std::make_shared<codec::H265Depacketizer>(c.fmtp), RepairH265(c, std::move(maker), codec::H265Unpack));
  chain = WatchLoss(std::move(continuity), c.OverRtp(), on_loss_, std::move(chain));
  auto sender = Sender::Start(media, c, std::move(chain));
  receiver->AddChild(sender);
  AddSender(std::move(sender));
}

}  // namespace tavrel::live
