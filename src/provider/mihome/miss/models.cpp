#include "provider/mihome/miss/models.h"

#include <array>
#include <utility>

namespace tavrel::provider::mihome::miss {
namespace {

using Row = std::pair<std::string_view, ModelQuirks>;

const std::array<Row, 6> kModels{{
    {"isa.camera.df3", {.raw_start = true, .receive_time = true, .speaker_codec = kCodecPcm16}},
    {"isa.camera.isc5c1", {.raw_start = true, .receive_time = true, .speaker_codec = kCodecPcm16}},
    {"isa.camera.hlc6", {.speaker_codec = kCodecPcm16}},
    {"chuangmi.camera.72ac1", {.speaker_codec = kCodecOpus, .hd_quality = "3"}},
    {"chuangmi.camera.046c04", {.hd_quality = "3"}},
    {"loock.cateye.v02", {.receive_time = true}},
}};

const ModelQuirks kDefault{};

}  // namespace

const ModelQuirks& QuirksOf(std::string_view model) {
  for (const auto& [name, quirks] : kModels) {
    if (name == model) return quirks;
  }
  return kDefault;
}

}  // namespace tavrel::provider::mihome::miss
