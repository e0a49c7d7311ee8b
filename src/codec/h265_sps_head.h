// The start of an H.265 SPS payload (clause 7.3.2.2), read by the parameter
// set parser and by the reorder rewrite: everything up to and including the
// picture size.
#pragma once

#include <cstdint>

#include "codec/bit_reader.h"

namespace tavrel::codec {

struct H265SpsHead {
  uint32_t vps_id = 0;
  uint32_t max_sub_layers_minus1 = 0;  // 0..7 as coded
  uint8_t profile_idc = 0;
  uint8_t level_idc = 0;
  uint32_t id = 0;
  uint32_t width = 0;  // pic_width_in_luma_samples
  uint32_t height = 0;
};

// Reads from the start of the RBSP (after the 2-byte header); the reader's
// ok() tells whether it all was there.
H265SpsHead ReadH265SpsHead(BitReader& r);

}  // namespace tavrel::codec
