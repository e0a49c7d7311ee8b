// Cuts the input into RTP payloads (a 2-byte length and a flags byte before
// each) and feeds them to both depacketizers, then repairs every access unit
// they hand over.
#include <cstddef>
#include <cstdint>

#include "codec/access_unit.h"
#include "codec/rtp_depacketizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel::codec;
  const ByteView in(data, size);
  H264Depacketizer h264("sprop-parameter-sets=Z0I=,aM4=");
  H265Depacketizer h265("sprop-vps=QAE=;sprop-sps=QgE=;sprop-pps=RAE=");
  const ByteView params(data, size < 16 ? size : 16);
  auto check = [&](Codec codec) {
    return [&, codec](ByteView au, uint32_t) {
      (void)IsKeyframe(codec, au);
      (void)LengthPrefixedToAnnexB(au);
      if (codec == Codec::kH265) (void)H265Unpack(au, params);
      else (void)RepairH264AccessUnit(au, params);
      (void)RepairH265AccessUnit(au, params);
    };
  };
  const AccessUnitFn emit264 = check(Codec::kH264), emit265 = check(Codec::kH265);
  uint16_t seq = 0;
  for (size_t pos = 0; in.size() - pos >= 3;) {
    const size_t n = size_t(in[pos]) << 8 | in[pos + 1];
    const uint8_t flags = in[pos + 2];
    pos += 3;
    const ByteView payload = in.subspan(pos, n < in.size() - pos ? n : in.size() - pos);
    pos += payload.size();
    seq = uint16_t(seq + 1 + ((flags >> 1) & 1));  // bit 1: a lost packet before this one
    const RtpPayload p{payload, (flags & 1) != 0, seq, uint32_t(flags >> 2)};
    h264.Push(p, emit264);
    h265.Push(p, emit265);
  }
  (void)H265Unpack(in, params);
  return 0;
}
