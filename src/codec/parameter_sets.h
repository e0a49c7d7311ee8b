// Parsing of H.264 and H.265 parameter sets: the few fields the hub needs
// (identifiers and the picture size). Each parser takes one whole NAL unit,
// header included, and returns nullopt for anything it cannot read; none of
// them throws or reads outside its input.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "codec/nal.h"

namespace tavrel::codec {

struct H264Sps {
  uint8_t profile_idc = 0;
  uint8_t level_idc = 0;
  uint32_t id = 0;
  // The coded size less the cropping, each kept to 16 bits.
  uint16_t width = 0;
  uint16_t height = 0;
};

struct H265Sps {
  uint32_t vps_id = 0;
  uint32_t id = 0;
  uint8_t profile_idc = 0;
  uint8_t level_idc = 0;
  uint16_t width = 0;  // luma picture size as coded
  uint16_t height = 0;
};

struct H265Vps {
  uint32_t id = 0;
  uint32_t max_sub_layers = 0;
};

struct Pps {
  uint32_t id = 0;
  uint32_t sps_id = 0;
};

std::optional<H264Sps> ParseH264Sps(ByteView unit);
std::optional<Pps> ParseH264Pps(ByteView unit);
std::optional<H265Vps> ParseH265Vps(ByteView unit);
std::optional<H265Sps> ParseH265Sps(ByteView unit);
std::optional<Pps> ParseH265Pps(ByteView unit);

struct PictureSize {
  uint16_t width = 0;
  uint16_t height = 0;
  bool operator==(const PictureSize&) const = default;
};

// The picture size of an Annex B access unit, from its first sequence
// parameter set that parses (H.264 type 7, H.265 type 33); nullopt when there
// is none or a side is 0.
std::optional<PictureSize> AccessUnitPictureSize(Codec codec, ByteView annexb);
// The same for a frame whose codec is named as streams name it, "H264" or
// "H265"; nullopt for any other name.
std::optional<PictureSize> FrameSize(std::string_view codec_name, ByteView annexb);

}  // namespace tavrel::codec
