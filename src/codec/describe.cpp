#include "codec/describe.h"

#include <array>
#include <cstdio>

namespace tavrel::codec {
namespace {

// The first unit of each wanted type, in the order the types are listed.
template <size_t N>
std::optional<std::array<ByteView, N>> FirstUnits(ByteView au, int (*type_of)(uint8_t), std::array<int, N> types) {
  std::array<ByteView, N> found{};
  ForEachLengthPrefixed(au, [&](ByteView unit) {
    if (unit.empty()) return;
    for (size_t i = 0; i < N; ++i) {
      if (type_of(unit[0]) == types[i] && found[i].empty()) found[i] = unit;
    }
  });
  for (const ByteView& unit : found) {
    if (unit.empty()) return std::nullopt;
  }
  return found;
}

}  // namespace

std::optional<std::string> H264FmtpFromAccessUnit(ByteView au) {
  auto units = FirstUnits<2>(au, h264::Type, {h264::kSps, h264::kPps});
  if (!units) return std::nullopt;
  const ByteView sps = (*units)[0];
  // profile_idc, the constraint flags and level_idc follow the NAL header.
  if (sps.size() < 4) return std::nullopt;
  char profile[7];
  std::snprintf(profile, sizeof(profile), "%02x%02x%02x", sps[1], sps[2], sps[3]);
  return "packetization-mode=1;profile-level-id=" + std::string(profile) +
         ";sprop-parameter-sets=" + base::Base64Encode(sps) + "," + base::Base64Encode((*units)[1]);
}

std::optional<std::string> H265FmtpFromAccessUnit(ByteView au) {
  auto units = FirstUnits<3>(au, h265::Type, {h265::kVps, h265::kSps, h265::kPps});
  if (!units) return std::nullopt;
  return "sprop-vps=" + base::Base64Encode((*units)[0]) + ";sprop-sps=" + base::Base64Encode((*units)[1]) +
         ";sprop-pps=" + base::Base64Encode((*units)[2]);
}

}  // namespace tavrel::codec
