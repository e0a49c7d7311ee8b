#include "codec/parameter_sets.h"

#include "codec/bit_reader.h"
#include "codec/h265_sps_head.h"

namespace tavrel::codec {
namespace {

bool HighProfile(uint32_t p) {
  switch (p) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

void SkipScalingList(BitReader& r, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size && r.ok(); ++j) {
    // delta_scale is -128..127 in a valid stream; wider arithmetic keeps a
    // hostile value from overflowing before the reader's checks see it.
    if (next != 0) next = static_cast<int>(((last + int64_t{r.Se()}) % 256 + 256) % 256);
    if (next != 0) last = next;
  }
}

bool FitsU16(int64_t v) { return v > 0 && v <= 0xffff; }

}  // namespace

std::optional<H264Sps> ParseH264Sps(ByteView unit) {
  if (unit.size() < 4 || h264::Type(unit[0]) != h264::kSps) return std::nullopt;
  const base::Bytes rbsp = RemoveEmulationPrevention(unit.subspan(1));
  BitReader r(rbsp);
  H264Sps sps;
  sps.profile_idc = uint8_t(r.Bits(8));
  r.Skip(8);
  sps.level_idc = uint8_t(r.Bits(8));
  sps.id = r.Ue();
  uint32_t chroma_format_idc = 1;
  bool separate_planes = false;
  if (HighProfile(sps.profile_idc)) {
    chroma_format_idc = r.Ue();
    if (chroma_format_idc == 3) separate_planes = r.Flag();
    r.Ue();
    r.Ue();
    r.Skip(1);
    if (r.Flag()) {
      for (int i = 0; i < (chroma_format_idc != 3 ? 8 : 12) && r.ok(); ++i)
        if (r.Flag()) SkipScalingList(r, i < 6 ? 16 : 64);
    }
  }
  r.Ue();  // log2_max_frame_num_minus4
  const uint32_t poc_type = r.Ue();
  if (poc_type == 0) {
    r.Ue();
  } else if (poc_type == 1) {
    r.Skip(1);
    r.Se();
    r.Se();
    const uint32_t cycle = r.Ue();
    if (cycle > 255) return std::nullopt;
    for (uint32_t i = 0; i < cycle && r.ok(); ++i) r.Se();
  }
  r.Ue();  // max_num_ref_frames
  r.Skip(1);
  const int64_t width_mbs = int64_t(r.Ue()) + 1;
  const int64_t height_units = int64_t(r.Ue()) + 1;
  const bool frame_mbs_only = r.Flag();
  if (!frame_mbs_only) r.Skip(1);
  r.Skip(1);
  int64_t crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
  if (r.Flag()) {
    crop_left = r.Ue();
    crop_right = r.Ue();
    crop_top = r.Ue();
    crop_bottom = r.Ue();
  }
  if (!r.ok()) return std::nullopt;
  // Cropping counts in chroma samples: 2 luma samples for 4:2:0 (and across
  // for 4:2:2), 1 for 4:4:4 and monochrome; twice that down for fields.
  const int64_t array_type = separate_planes ? 0 : chroma_format_idc;
  const int64_t crop_x = array_type == 1 || array_type == 2 ? 2 : 1;
  const int64_t crop_y = (array_type == 1 ? 2 : 1) * (frame_mbs_only ? 1 : 2);
  const int64_t width = width_mbs * 16 - crop_x * (crop_left + crop_right);
  const int64_t height = height_units * 16 * (frame_mbs_only ? 1 : 2) - crop_y * (crop_top + crop_bottom);
  if (!FitsU16(width) || !FitsU16(height)) return std::nullopt;
  sps.width = uint16_t(width);
  sps.height = uint16_t(height);
  return sps;
}

std::optional<Pps> ParseH264Pps(ByteView unit) {
  if (unit.size() < 2 || h264::Type(unit[0]) != h264::kPps) return std::nullopt;
  const base::Bytes rbsp = RemoveEmulationPrevention(unit.subspan(1));
  BitReader r(rbsp);
  Pps pps{r.Ue(), r.Ue()};
  if (!r.ok()) return std::nullopt;
  return pps;
}

std::optional<H265Vps> ParseH265Vps(ByteView unit) {
  if (unit.size() < 4 || h265::Type(unit[0]) != h265::kVps) return std::nullopt;
  const base::Bytes rbsp = RemoveEmulationPrevention(unit.subspan(2));
  BitReader r(rbsp);
  H265Vps vps;
  vps.id = r.Bits(4);
  r.Skip(2 + 6);  // base layer flags, max layers
  vps.max_sub_layers = r.Bits(3) + 1;
  if (!r.ok() || vps.max_sub_layers > 7) return std::nullopt;
  return vps;
}

std::optional<H265Sps> ParseH265Sps(ByteView unit) {
  if (unit.size() < 4 || h265::Type(unit[0]) != h265::kSps) return std::nullopt;
  const base::Bytes rbsp = RemoveEmulationPrevention(unit.subspan(2));
  BitReader r(rbsp);
  const H265SpsHead head = ReadH265SpsHead(r);
  if (!r.ok() || head.max_sub_layers_minus1 > 6 || !FitsU16(head.width) || !FitsU16(head.height)) {
    return std::nullopt;
  }
  H265Sps sps;
  sps.vps_id = head.vps_id;
  sps.id = head.id;
  sps.profile_idc = head.profile_idc;
  sps.level_idc = head.level_idc;
  sps.width = uint16_t(head.width);
  sps.height = uint16_t(head.height);
  return sps;
}

std::optional<Pps> ParseH265Pps(ByteView unit) {
  if (unit.size() < 3 || h265::Type(unit[0]) != h265::kPps) return std::nullopt;
  const base::Bytes rbsp = RemoveEmulationPrevention(unit.subspan(2));
  BitReader r(rbsp);
  Pps pps{r.Ue(), r.Ue()};
  if (!r.ok()) return std::nullopt;
  return pps;
}

std::optional<PictureSize> AccessUnitPictureSize(Codec codec, ByteView annexb) {
  for (ByteView unit : SplitAnnexB(annexb)) {
    if (codec == Codec::kH264) {
      if (h264::Type(unit[0]) != h264::kSps) continue;
      if (auto sps = ParseH264Sps(unit)) return PictureSize{sps->width, sps->height};
    } else {
      if (h265::Type(unit[0]) != h265::kSps) continue;
      if (auto sps = ParseH265Sps(unit)) return PictureSize{sps->width, sps->height};
    }
  }
  return std::nullopt;
}

std::optional<PictureSize> FrameSize(std::string_view codec_name, ByteView annexb) {
  if (codec_name == "H264") return AccessUnitPictureSize(Codec::kH264, annexb);
  if (codec_name == "H265") return AccessUnitPictureSize(Codec::kH265, annexb);
  return std::nullopt;
}

}  // namespace tavrel::codec
