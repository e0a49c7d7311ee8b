// Rewriting an H.265 sequence parameter set to declare no picture
// reordering, so a decoder outputs each picture as soon as it is decoded
// instead of holding pictures back for a reorder that never comes.
//
// All functions take outside bytes, never throw and never read outside
// their input; a unit that does not parse is reported (nullopt, or the
// text kUnparsableHevcSps) and left as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codec/nal.h"

namespace tavrel::codec {

inline constexpr std::string_view kUnparsableHevcSps = "decode: unparsable HEVC SPS";

// The sub-layer ordering info of one SPS.
struct HevcSpsOrdering {
  base::Bytes rbsp;              // the payload after the 2-byte header, emulation prevention removed
  uint64_t ordering_pos = 0;     // bit position of the first triple in rbsp
  uint64_t ordering_end = 0;     // bit position just after the last triple
  uint32_t first_sub_layer = 0;  // index of the first triple (0, or the last when not per layer)
  uint32_t last_sub_layer = 0;   // sps_max_sub_layers_minus1
  // The last triple.
  uint32_t max_dec_pic_buffering_minus1 = 0;
  uint32_t max_num_reorder_pics = 0;
  uint32_t max_latency_increase_plus1 = 0;
};

// Parses one whole SPS unit (header included) up to its ordering info;
// nullopt when it is 3 bytes or shorter, of another type, or ends first.
std::optional<HevcSpsOrdering> HevcSpsOrderingOf(ByteView nal);

// The unit with every triple's max_num_reorder_pics set to
// min(max_dec_pic_buffering_minus1, limit) and max_latency_increase_plus1 to
// 0; every bit after the ordering info is kept and emulation prevention is
// inserted again. nullopt when the unit does not parse.
std::optional<base::Bytes> HevcSetReorder(ByteView nal, uint32_t limit);

// HevcSetReorder(nal, 0) when the unit declares reordering or a latency
// limit, else the unit unchanged; nullopt when it does not parse.
std::optional<base::Bytes> HevcNoReorder(ByteView nal);

// "dpb %d reorder %d latency %d" of the first SPS of an Annex B access unit
// (trailing zero bytes removed), kUnparsableHevcSps when it does not parse,
// "no SPS" without one.
std::string SpsOrderingOf(ByteView au);

// The Annex B access unit with every SPS rewritten by HevcNoReorder, start
// codes kept; the input bytes when nothing changed. Units that do not parse
// stay as they are.
base::Bytes NoReorderAu(ByteView au);

}  // namespace tavrel::codec
