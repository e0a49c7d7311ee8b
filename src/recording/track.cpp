#include "recording/track.h"

#include "codec/bit_reader.h"
#include "codec/parameter_sets.h"
#include "recording/errors.h"
#include "recording/mp4_boxes.h"

namespace tavrel::recording {

base::Bytes ToAVCC(codec::ByteView annexb) {
  std::vector<codec::ByteView> units = codec::SplitAnnexB(annexb);
  size_t total = 0;
  for (auto u : units) total += 4 + u.size();
  base::Bytes out;
  out.reserve(total);
  for (auto u : units) codec::AppendLengthPrefixed(out, u);
  return out;
}

ParamSets FindParamSets(std::string_view codec, codec::ByteView annexb) {
  ParamSets out;
  const bool hevc = codec == "H265";
  for (codec::ByteView u : codec::SplitAnnexB(annexb)) {
    if (u.size() < 2) continue;
    if (hevc) {
      int type = codec::h265::Type(u[0]);
      if (type == codec::h265::kVps) out.vps = u;
      if (type == codec::h265::kSps) out.sps = u;
      if (type == codec::h265::kPps) out.pps = u;
    } else {
      int type = codec::h264::Type(u[0]);
      if (type == codec::h264::kSps) out.sps = u;
      if (type == codec::h264::kPps) out.pps = u;
    }
  }
  return out;
}

base::Bytes HvcC(codec::ByteView vps, codec::ByteView sps, codec::ByteView pps) {
  if (sps.size() < 2) throw Error(kErrShortSps);
  base::Bytes rbsp = codec::RemoveEmulationPrevention(sps.subspan(2));
  if (rbsp.size() < 13) throw Error(kErrShortSps);
  Boxes b;
  b.U8(1);
  b.Raw(std::span(rbsp).subspan(1, 12));
  b.U8(0xF0);
  b.U8(0x00);  // min_spatial_segmentation_idc 0
  b.U8(0xFC);  // parallelismType 0
  b.U8(0xFD);  // chroma 4:2:0
  b.U8(0xF8);  // luma bit depth 8
  b.U8(0xF8);  // chroma bit depth 8
  b.U16(0);    // avgFrameRate
  const int sub_layers = (rbsp[0] >> 1) & 7, nesting = rbsp[0] & 1;
  b.U8(static_cast<uint8_t>(((sub_layers + 1) << 3) | (nesting << 2) | 3));
  b.U8(3);
  const std::pair<int, codec::ByteView> arrays[] = {{32, vps}, {33, sps}, {34, pps}};
  for (const auto& [type, unit] : arrays) {
    b.U8(static_cast<uint8_t>(0x80 | type));
    b.U16(1);
    b.U16(static_cast<uint16_t>(unit.size()));
    b.Raw(unit);
  }
  return std::move(b.bytes());
}

std::optional<TrackInfo> TrackOf(std::string_view codec, codec::ByteView keyframe) {
  try {
    ParamSets ps = FindParamSets(codec, keyframe);
    TrackInfo t;
    if (codec == "H264") {
      if (ps.sps.size() < 4 || ps.pps.empty()) return std::nullopt;
      Boxes b;
      b.U8(1);
      b.Raw(ps.sps.subspan(1, 3));
      b.U8(0xFF);  // 4-byte lengths
      b.U8(0xE1);  // one SPS
      b.U16(static_cast<uint16_t>(ps.sps.size()));
      b.Raw(ps.sps);
      b.U8(1);
      b.U16(static_cast<uint16_t>(ps.pps.size()));
      b.Raw(ps.pps);
      t.config = std::move(b.bytes());
      if (auto sps = codec::ParseH264Sps(ps.sps)) t.width = sps->width, t.height = sps->height;
    } else if (codec == "H265") {
      if (ps.vps.empty() || ps.sps.empty() || ps.pps.empty()) return std::nullopt;
      t.config = HvcC(ps.vps, ps.sps, ps.pps);
      if (auto sps = codec::ParseH265Sps(ps.sps)) t.width = sps->width, t.height = sps->height;
    } else {
      return std::nullopt;
    }
    t.codec = std::string(codec);
    if (t.width <= 0 || t.height <= 0) return std::nullopt;
    return t;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tavrel::recording
