// Parameter sets, SEI and access unit delimiters repeated inside one Annex B
// access unit. Many cameras (and RTP payloaders told to send their
// configuration with every key frame) put SPS and PPS, and often the same
// SEI, before each slice of a multi-slice picture. A decoder's parser takes
// each such unit after a slice as the start of the next picture, so one
// access unit comes out as several pictures. Dropping the repeats keeps the
// access unit one picture.
//
// Pure and allocation-free apart from growing `out`; the input is outside
// bytes and may be anything.
#pragma once

#include <cstddef>

#include "codec/nal.h"

namespace tavrel::codec {

// Appends `au` to `out` without the units that would split it, and returns
// how many were dropped. After the first picture (VCL) unit, delimiters
// (H.264 type 9, H.265 type 35) are dropped, and so are parameter sets and
// SEI (H.264 SEI 6, SPS 7 and PPS 8; H.265 VPS 32, SPS 33, PPS 34 and prefix
// SEI 39) whose bytes equal such a unit earlier in the unit: the first copy
// stays. One seen nowhere before is kept where it is, since a later slice
// may need it. A suffix SEI (H.265 type 40) belongs after the slices and
// splits nothing, so it is kept.
// Every kept unit is copied with its start code exactly as it came; bytes
// before the first start code are copied too.
size_t AppendWithoutRepeatedHeaders(Codec codec, ByteView au, base::Bytes& out);

}  // namespace tavrel::codec
