// What the decoder tells of an Annex B access unit without decoding it, for
// codecs named as streams name them ("H264", "H265").
#pragma once

#include <optional>
#include <string_view>

#include "codec/nal.h"
#include "codec/parameter_sets.h"

namespace tavrel::decode {

// The size from the unit's first SPS that parses (emulation prevention
// removed, H.264 cropping applied, H.265 as coded); nullopt without one, for
// a side of 0, or for any other codec name.
inline std::optional<codec::PictureSize> PictureSize(std::string_view codec_name, codec::ByteView au) {
  return codec::FrameSize(codec_name, au);
}

// codec::IsNonReference; any name but "H264" is taken as H.265.
inline bool IsNonReference(std::string_view codec_name, codec::ByteView au) {
  return codec::IsNonReference(codec_name == "H264" ? codec::Codec::kH264 : codec::Codec::kH265, au);
}

}  // namespace tavrel::decode
