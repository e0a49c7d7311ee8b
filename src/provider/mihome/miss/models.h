// What some camera models do differently, in one table by exact model string.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavrel::provider::mihome::miss {

// Speaker packet codec ids.
inline constexpr uint32_t kCodecPcm16 = 1024;
inline constexpr uint32_t kCodecAlaw = 1027;
inline constexpr uint32_t kCodecOpus = 1032;

struct ModelQuirks {
  // Media starts with two raw ICAM commands instead of the JSON start.
  bool raw_start = false;
  // Packet times are the hub's receive time, not the camera's.
  bool receive_time = false;
  // The speaker packet codec: kCodecPcm16, kCodecOpus (two frames a
  // packet), or 0 for the usual A-law or Opus.
  uint32_t speaker_codec = 0;
  // The videoquality of "hd" (and of an empty subtype).
  std::string_view hd_quality = "2";
};

// The quirks of a model; the defaults for every model not in the table.
const ModelQuirks& QuirksOf(std::string_view model);

}  // namespace tavrel::provider::mihome::miss
