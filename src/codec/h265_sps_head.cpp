#include "codec/h265_sps_head.h"

namespace tavrel::codec {
namespace {

// profile_tier_level() with profile_present_flag 1: the 96 bits of the
// general profile, tier and level, then the per-sub-layer flags and data.
void ReadProfileTierLevel(BitReader& r, uint32_t max_sub_layers_minus1, H265SpsHead& head) {
  r.Skip(3);
  head.profile_idc = uint8_t(r.Bits(5));
  r.Skip(32 + 4 + 43 + 1);
  head.level_idc = uint8_t(r.Bits(8));
  bool profile_present[8] = {}, level_present[8] = {};
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    profile_present[i] = r.Flag();
    level_present[i] = r.Flag();
  }
  if (max_sub_layers_minus1 > 0) r.Skip(2 * (8 - int(max_sub_layers_minus1)));
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    if (profile_present[i]) r.Skip(88);
    if (level_present[i]) r.Skip(8);
  }
}

}  // namespace

H265SpsHead ReadH265SpsHead(BitReader& r) {
  H265SpsHead head;
  head.vps_id = r.Bits(4);
  head.max_sub_layers_minus1 = r.Bits(3);
  r.Skip(1);  // sps_temporal_id_nesting_flag
  ReadProfileTierLevel(r, head.max_sub_layers_minus1, head);
  head.id = r.Ue();
  if (r.Ue() == 3) r.Skip(1);  // chroma_format_idc, separate_colour_plane_flag
  head.width = r.Ue();
  head.height = r.Ue();
  return head;
}

}  // namespace tavrel::codec
