// Repairs of length-prefixed access units before they become frames: the
// parameter sets of the SDP format line put in front of pictures that need
// them, and H.265 aggregation units split into their inner units. All inputs
// are outside bytes; malformed ones are passed back unchanged (nullopt).
#pragma once

#include <optional>

#include "codec/nal.h"

namespace tavrel::codec {

// H.264 access units delivered whole: drops one leading SEI unit, then puts
// `params` (length-prefixed SPS and PPS) in front when the first unit is an
// IDR slice. nullopt when nothing changes.
std::optional<base::Bytes> RepairH264AccessUnit(ByteView au, ByteView params);

// H.265 access units delivered whole: puts `params` (length-prefixed VPS,
// SPS, PPS) in front when the first unit is an IDR or CRA picture (types 19
// to 21). nullopt when nothing changes.
std::optional<base::Bytes> RepairH265AccessUnit(ByteView au, ByteView params);

// H.265 access units from RTP: aggregation units (type 48) are replaced by
// their inner units, and `params` go in front of an IRAP picture (types 16
// to 21) that arrived without any parameter set. nullopt when nothing
// changes or when a unit length is 0, 1 or runs past the end.
std::optional<base::Bytes> H265Unpack(ByteView au, ByteView params);

}  // namespace tavrel::codec
